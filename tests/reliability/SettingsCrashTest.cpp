// The settings file under a writer that is killed at any moment: every kill
// leaves either the file before or the file after the write in progress,
// never a torn one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/IniFile.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 8;
constexpr int kTrials = 200;
const char* const kFile = "./velmar.ini";

std::string KeyName(int i) { return "key" + std::to_string(i); }

// Tagged with its round and key; the length changes from round to round so a
// file cut short or mixed from two writes cannot pass for a complete one.
std::string ValueOf(int round, int key) {
  return "r" + std::to_string(round) + "k" + std::to_string(key) + ":" +
         std::string(500 + 300 * (round % 3), static_cast<char>('a' + round % 26));
}

// The whole file after `writes` single-key writes, round by round.
std::string FileAfter(long writes) {
  std::string text = "; edited by hand\r\n[other]\r\nkeep=yes\r\n[system]\r\n";
  for (int i = 0; i < kKeys; ++i) {
    const long round = writes / kKeys + (i < writes % kKeys ? 1 : 0);
    text += KeyName(i) + "=" + ValueOf(static_cast<int>(round), i) + "\r\n";
  }
  return text + "[tail]\r\nlast=1\r\n";
}

struct Shared {
  std::atomic<int> started;
  std::atomic<long> writes;  // completed writes
};

std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "velmar.ini") names.push_back(name);
  }
  return names;
}

[[noreturn]] void WriteForever(Shared* shared) {
  TIniFile ini(kFile);
  shared->started.store(1);
  try {
    for (int round = 1;; ++round) {
      for (int i = 0; i < kKeys; ++i) {
        ini.WriteString("system", KeyName(i), ValueOf(round, i));
        shared->writes.fetch_add(1);
      }
    }
  } catch (...) {
  }
  ::_exit(3);
}

TEST(SettingsCrash, KilledWriterLeavesCompleteOldOrNewFile) {
  TempWorkDir dir;
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};

  // Kill moments spread over one round of writes on this disk.
  dir.WriteFile("velmar.ini", FileAfter(0));
  const auto t0 = Clock::now();
  {
    TIniFile ini(kFile);
    for (int i = 0; i < kKeys; ++i) ini.WriteString("system", KeyName(i), ValueOf(1, i));
  }
  const long roundUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  const long spanUs = std::clamp(roundUs * 3 / 2, 2000L, 150000L);

  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", kill span " + std::to_string(spanUs) + " us");
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay(0, spanUs);

  int trialsWithWrites = 0, trialsLeavingTemp = 0;
  std::size_t leftoversBefore = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    dir.WriteFile("velmar.ini", FileAfter(0));
    ASSERT_EQ(::chmod("velmar.ini", 0600), 0);
    shared->started.store(0);
    shared->writes.store(0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) WriteForever(shared);
    while (shared->started.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself, status " << status;

    // Counted writes, or one more when the kill came between the rename and the count.
    const long counted = shared->writes.load();
    const std::string now = dir.ReadFile("velmar.ini");
    ASSERT_TRUE(now == FileAfter(counted) || now == FileAfter(counted + 1))
        << "trial " << trial << ": file after " << counted << " writes is " << now.size() << " bytes, neither state";
    TIniFile ini(kFile);
    for (int i = 0; i < kKeys; ++i) ASSERT_NE(ini.ReadString("system", KeyName(i), ""), "");
    EXPECT_EQ(ini.ReadString("other", "keep", ""), "yes");

    trialsWithWrites += counted > 0 ? 1 : 0;
    const std::size_t leftovers = Leftovers(dir.Path()).size();
    trialsLeavingTemp += leftovers > leftoversBefore ? 1 : 0;
    leftoversBefore = leftovers;
  }
  EXPECT_GT(trialsWithWrites, kTrials / 10) << "the kills came before any write finished";

  // A kill between creating the temporary file and the rename leaves that
  // file behind: at most one per kill, hidden, owner-only, and harmless to
  // later reads and writes.
  const std::vector<std::string> leftovers = Leftovers(dir.Path());
  EXPECT_LE(leftovers.size(), static_cast<std::size_t>(kTrials));
  for (const std::string& name : leftovers) {
    EXPECT_EQ(name.rfind(".velmar.ini.", 0), 0u) << name;
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  TIniFile ini(kFile);
  ini.WriteString("system", "key0", "after");
  EXPECT_EQ(ini.ReadString("system", "key0", ""), "after");
  RecordProperty("trials_with_writes", trialsWithWrites);
  RecordProperty("trials_leaving_temp_file", trialsLeavingTemp);
  std::printf("%d of %d kills came after a completed write; %d left a temporary file (%zu in all)\n",
              trialsWithWrites, kTrials, trialsLeavingTemp, leftovers.size());
  ::munmap(mem, sizeof(Shared));
}

}  // namespace
