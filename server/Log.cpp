#include "server/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace server {
namespace {

std::atomic<bool> debugOn{false};

// Lines are put together per thread, so that threads never mix their
// lines, and go out whole at a flush (std::endl) or when many are waiting:
// a reader that stops early (grep -q) costs no line its priority.
class LineFilter : public std::streambuf {
 public:
  LineFilter(int fd, char priority, bool journal) : fd_(fd), priority_(priority), journal_(journal) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& line = partial_[std::this_thread::get_id()];
    for (std::streamsize i = 0; i < n; ++i) {
      line.push_back(s[i]);
      if (s[i] == '\n') {
        Finish(line);
        line.clear();
      }
    }
    if (line.empty()) partial_.erase(std::this_thread::get_id());
    if (ready_.size() > 16384) WriteReady();
    return n;
  }

  int sync() override {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteReady();
    return 0;
  }

 private:
  void Finish(std::string& line) {
    char priority = priority_;
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
      priority = line[1];
      line.erase(0, 3);
    }
    if (priority == '7' && !debugOn.load()) return;
    if (journal_) ready_ += std::string("<") + priority + ">";
    ready_ += line;
  }

  void WriteReady() {
    for (size_t done = 0; done < ready_.size();) {
      ssize_t n = ::write(fd_, ready_.data() + done, ready_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ready_.clear();
  }

  int fd_;
  char priority_;
  bool journal_;
  std::mutex mutex_;
  std::map<std::thread::id, std::string> partial_;  // unfinished lines
  std::string ready_;                               // whole lines not yet written
};

}  // namespace

bool IsJournalStream(int fd, const char* journalStream) {
  if (!journalStream || !*journalStream) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  std::string want = journalStream;
  return want == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void InstallLogStreams() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  // Never freed: the streams flush once more after static objects are gone.
  static LineFilter* out = new LineFilter(STDOUT_FILENO, '6', IsJournalStream(STDOUT_FILENO, stream));
  static LineFilter* err = new LineFilter(STDERR_FILENO, '3', IsJournalStream(STDERR_FILENO, stream));
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

void SetLogDebug(bool on) { debugOn = on; }
bool LogDebug() { return debugOn; }

}  // namespace server
