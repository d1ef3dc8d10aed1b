/*
 * Starts the mail lab once for a whole test program and gives the tests access to its settings and
 * mailboxes. The gtest environment runs the lab script in a new temporary folder, reads the
 * lab.env it leaves there and fills the one Lab object that Lab::Get hands out. Until that has
 * happened, and again after TearDown, Value and Dir throw. The mailbox methods work directly on
 * the Maildir folders below LAB_MAIL_DIR and share MailboxDir, which checks the address and finds
 * the folder.
 */
#include "tests/lab/Lab.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef SORVANE_SOURCE_DIR
#error "SORVANE_SOURCE_DIR must name the source tree (it holds tests/lab/lab)"
#endif

namespace fs = std::filesystem;

namespace lab {
namespace {

Lab& Instance() {
  static Lab lab;
  return lab;
}

std::string& SkipReasonStorage() {
  static std::string reason;
  return reason;
}

// Makes one shell word of any string. A single quote inside closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `lab ACTION DIR`, its output into `log`; returns the exit status (-1: no status).
int RunLabScript(const std::string& action, const std::string& dir, const fs::path& log) {
  const std::string script = std::string(SORVANE_SOURCE_DIR) + "/tests/lab/lab";
  // `action` goes in unquoted, so it must be a plain word. Input comes from /dev/null, so the
  // script cannot wait on the terminal.
  std::string command = Quoted(script) + " " + action + " " + Quoted(dir) + " >" + Quoted(log.string()) + " 2>&1 </dev/null";
  if (action == "start")
    // The lab stops by itself should this program die without TearDown; a lab
    // started by hand elsewhere gets two minutes to end before this one gives up.
    command = "LAB_OWNER_PID=" + std::to_string(getpid()) + " LAB_WAIT_FOR_ADDRESSES=120 " + command;
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::map<std::string, std::string> ReadEnvFile(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Only the first '=' separates, so A=b=c gives A the value b=c. Lines without one are passed
    // over, and a repeated key keeps its last value.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace

// dir_ tells TearDown whether there is a lab to stop. It stays empty when SetUp ends before the
// script runs and is cleared when the script says the lab cannot run. It stays set after a failed
// start, so that whatever did start is stopped.
class LabEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      SkipReasonStorage() = "the mail lab needs root (ports 25, 53 and 110, the mail user, mount namespaces)";
      GTEST_SKIP() << SkipReasonStorage();
    }
    char pattern[] = "/tmp/sorvane-lab-XXXXXX";
    if (mkdtemp(pattern) == nullptr) FAIL() << "cannot make a folder for the mail lab in /tmp";
    // The lab gets a new folder of its own; the script's output sits beside it.
    // The mail servers' users must pass through the temporary folder.
    root_ = pattern;
    // mkdtemp makes the folder for its owner alone; execute permission lets others pass through
    // without listing it.
    fs::permissions(root_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    dir_ = (fs::path(root_) / "lab").string();
    const fs::path log = fs::path(root_) / "start.out";
    const int status = RunLabScript("start", dir_, log);
    // Status 77 means that the lab cannot run on this machine: the tests are skipped with the
    // script's output as the reason. Any other status but 0 is a failure.
    if (status == 77) {
      SkipReasonStorage() = ReadFile(log);
      if (SkipReasonStorage().empty()) SkipReasonStorage() = "the mail lab cannot run here";
      std::error_code ignored;
      fs::remove_all(root_, ignored);
      dir_.clear();
      GTEST_SKIP() << SkipReasonStorage();
    }
    if (status != 0) FAIL() << "the mail lab did not start (status " << status << "):\n" << ReadFile(log)
                            << "its folder: " << dir_;
    Lab& lab = Instance();
    // The Lab object is filled only after a good start, and dir_ last, since a non-empty dir_ is
    // what marks the lab as running.
    lab.values_ = ReadEnvFile(fs::path(dir_) / "lab.env");
    if (lab.values_.empty()) FAIL() << "the mail lab started but wrote no lab.env in " << dir_;
    lab.dir_ = dir_;
  }

  void TearDown() override {
    if (dir_.empty()) return;
    Lab& lab = Instance();
    // Emptied before the script stops the lab, so that a late call throws instead of reading a lab
    // that is going away.
    lab.values_.clear();
    lab.dir_.clear();
    const fs::path log = fs::path(root_) / "stop.out";
    const int status = RunLabScript("stop", dir_, log);
    EXPECT_EQ(status, 0) << "the mail lab did not stop:\n" << ReadFile(log);
    // A failed run keeps the lab's configurations and logs for a look.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 || status != 0 ||
        std::getenv("SORVANE_KEEP_LAB") != nullptr) {
      std::cerr << "mail lab kept in " << dir_ << " (logs in " << dir_ << "/log)\n";
    } else {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
    dir_.clear();
  }

 private:
  std::string root_;  // the temporary folder: the lab's folder and the script's output
  std::string dir_;
};

const Lab& Lab::Get() { return Instance(); }

std::string Lab::Value(const std::string& key) const {
  if (dir_.empty()) throw std::runtime_error("the mail lab is not running (asked for " + key + ")");
  const auto it = values_.find(key);
  if (it == values_.end()) throw std::out_of_range("lab.env has no " + key);
  return it->second;
}

const std::string& Lab::Dir() const {
  if (dir_.empty()) throw std::runtime_error("the mail lab is not running");
  return dir_;
}

std::string Lab::MailboxDir(const std::string& address) const {
  const auto at = address.find('@');
  // Both sides of the '@' must have text. A slash is refused because the parts become folder
  // names: tester at good.test is looked up as good.test/tester.
  if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
      address.find('/') != std::string::npos)
    throw std::invalid_argument("not a mailbox address: " + address);
  const fs::path box = fs::path(Value("LAB_MAIL_DIR")) / address.substr(at + 1) / address.substr(0, at);
  if (!fs::is_directory(box)) throw std::invalid_argument("the lab has no mailbox " + address);
  return box.string();
}

std::vector<std::string> Lab::Messages(const std::string& address) const {
  const fs::path box = MailboxDir(address);
  std::vector<std::string> names;
  for (const char* sub : {"new", "cur"}) {
    // With the error code a missing subfolder simply yields no entries.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(box / sub, error))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Lab::ReadMessage(const std::string& address, const std::string& name) const {
  const fs::path box = MailboxDir(address);
  if (name.empty() || name.find('/') != std::string::npos) throw std::invalid_argument("not a message name: " + name);
  for (const char* sub : {"new", "cur"}) {
    const fs::path file = box / sub / name;
    if (fs::is_regular_file(file)) return ReadFile(file);
  }
  throw std::out_of_range("no message " + name + " in " + address);
}

void Lab::ClearMailbox(const std::string& address) const {
  const fs::path box = MailboxDir(address);
  // tmp is cleared too, though Messages does not list it: Maildir deliveries are written there
  // before they move to new.
  for (const char* sub : {"new", "cur", "tmp"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(box / sub, error))
      if (entry.is_regular_file()) fs::remove(entry.path(), error);
  }
}

std::vector<std::string> Lab::WaitForMessages(const std::string& address, std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto names = Messages(address);
    // The mailbox is read before the clock, so even a timeout of zero gets one look. After a
    // timeout the list can be shorter than `count`, so callers check its size.
    if (names.size() >= count || std::chrono::steady_clock::now() >= deadline) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

::testing::Environment* NewLabEnvironment() { return new LabEnvironment; }

const std::string& SkipReason() { return SkipReasonStorage(); }

}  // namespace lab
