// Writes that the file system cannot complete: a file-size limit and a full
// disk. The write is refused with the program's message, the file keeps its
// bytes, writes made before stay, and no temporary file is left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "platform/IniFile.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

const char* const kFile = "./velmar.ini";
const std::string kRefusal = "Unable to write to ./velmar.ini";
constexpr int kSkipped = 77;

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Problems found in the child, one per line; empty when all went well.
class Findings {
 public:
  void Expect(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  // The write must be refused with the program's message and change no byte.
  void ExpectRefused(TIniFile& ini, const std::string& key, const std::string& value, const std::string& label) {
    const std::string before = ReadAll(kFile);
    try {
      ini.WriteString("system", key, value);
      Expect(false, label + ": write was not refused");
    } catch (const EIniFileException& e) {
      Expect(e.what() == kRefusal, label + ": message " + e.what());
    }
    Expect(ReadAll(kFile) == before, label + ": file changed");
    Expect(Entries(".").size() == 1 + others_, label + ": files left behind");
  }
  void ExpectWritten(TIniFile& ini, const std::string& key, const std::string& value, const std::string& label) {
    try {
      ini.WriteString("system", key, value);
      Expect(ini.ReadString("system", key, "") == value, label + ": value did not read back");
    } catch (const EIniFileException& e) {
      Expect(false, label + ": refused: " + e.what());
    }
  }
  // Files in the folder besides the settings file.
  void SetOtherEntries(std::size_t n) { others_ = n; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::size_t others_ = 0;
};

// Runs body in a child process; its findings come back through a pipe. A
// child that exits with kSkipped sends the reason for skipping instead.
struct ChildResult {
  bool skipped = false;
  std::string text;
};

ChildResult InChild(const std::function<int(std::string&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    int code = 0;
    try {
      code = body(text);
    } catch (const std::exception& e) {
      text += std::string("exception: ") + e.what() + "\n";
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  ChildResult result;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != kSkipped)) {
    result.text += "child ended with status " + std::to_string(status) + "\n";
  }
  result.skipped = WIFEXITED(status) && WEXITSTATUS(status) == kSkipped;
  return result;
}

struct LimitCase {
  const char* name;
  const char* key;  // "a" stands in the file already
};

class FileSizeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeLimit, LargeWriteIsRefusedAndEarlierWritesStay) {
  TempWorkDir dir;
  TIniFile ini(kFile);
  ini.WriteString("system", "a", "1");
  ini.WriteString("other", "b", "2");

  const ChildResult child = InChild([&](std::string& out) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      out = "setrlimit failed";
      return 1;
    }
    Findings f;
    f.SetOtherEntries(0);
    f.ExpectWritten(ini, "early", "kept", "small write under the limit");
    f.ExpectRefused(ini, GetParam().key, std::string(64 * 1024, 'v'), "large write");
    f.ExpectWritten(ini, "late", "ok", "small write after the refusal");
    out = f.Text();
    return 0;
  });
  EXPECT_EQ(child.text, "");

  EXPECT_EQ(ini.ReadString("system", "a", ""), "1");
  EXPECT_EQ(ini.ReadString("other", "b", ""), "2");
  EXPECT_EQ(ini.ReadString("system", "early", ""), "kept");
  EXPECT_EQ(ini.ReadString("system", "late", ""), "ok");
  EXPECT_EQ(ini.ReadString("system", "big", "none"), "none");
  EXPECT_EQ(dir.ReadFile("velmar.ini"), "[system]\r\na=1\r\nearly=kept\r\nlate=ok\r\n[other]\r\nb=2\r\n");
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"velmar.ini"});
}

INSTANTIATE_TEST_SUITE_P(Keys, FileSizeLimit,
                         ::testing::Values(LimitCase{"NewKey", "big"}, LimitCase{"KeyInPlace", "a"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A real full file system: a 64 KiB tmpfs in a mount namespace of the child.
// Needs the right to mount (root in CI); skipped where that is not granted.
TEST(FullDisk, WriteIsRefusedAndFileKeepsItsBytes) {
  TempWorkDir dir;
  dir.MakeDir("small");
  const std::string mountPoint = dir.Path() + "/small";

  const ChildResult child = InChild([&](std::string& out) {
    if (::unshare(CLONE_NEWNS) != 0) {
      out = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return kSkipped;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sorvane-test", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
      out = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
      return kSkipped;
    }
    if (::chdir(mountPoint.c_str()) != 0) {
      out = "chdir failed";
      return 1;
    }
    Findings f;
    TIniFile ini(kFile);
    f.ExpectWritten(ini, "a", "1", "first write");
    f.ExpectWritten(ini, "b", "2", "second write");

    // Fill the disk to the last block.
    const int filler = ::open("filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    off_t filled = 0;
    for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;) filled += n;
    f.Expect(errno == ENOSPC && filled > 0, "disk did not fill up");
    f.SetOtherEntries(1);
    f.ExpectRefused(ini, "c", "3", "small write on a full disk");
    f.ExpectRefused(ini, "a", "11", "in-place write on a full disk");

    // Room for a small file but not for a large one.
    f.Expect(::ftruncate(filler, filled - 16 * 1024) == 0, "ftruncate failed");
    ::close(filler);
    f.ExpectWritten(ini, "c", "3", "small write with room");
    f.ExpectRefused(ini, "d", std::string(40 * 1024, 'v'), "large write without room");
    f.Expect(ini.ReadString("system", "a", "") == "1" && ini.ReadString("system", "b", "") == "2" &&
                 ini.ReadString("system", "d", "none") == "none",
             "values after the refusals");
    f.Expect(ReadAll(kFile) == "[system]\r\na=1\r\nb=2\r\nc=3\r\n", "file bytes: " + ReadAll(kFile));
    out = f.Text();
    return 0;
  });
  if (child.skipped) GTEST_SKIP() << child.text;
  EXPECT_EQ(child.text, "");
}

}  // namespace
