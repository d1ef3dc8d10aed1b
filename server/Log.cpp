#include "server/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace server {
namespace {

std::atomic<bool> debugOn{false};

// Whole lines go out in one write each, so that threads never mix their
// lines; each thread keeps its own unfinished line.
class LineFilter : public std::streambuf {
 public:
  LineFilter(int fd, int index, char priority, bool journal)
      : fd_(fd), index_(index), priority_(priority), journal_(journal) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    Pending& p = Mine();
    p.text.push_back(static_cast<char>(c));
    if (c == '\n') Emit(p, true);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Pending& p = Mine();
    for (std::streamsize i = 0; i < n; ++i) {
      p.text.push_back(s[i]);
      if (s[i] == '\n') Emit(p, true);
    }
    return n;
  }

  int sync() override {
    Pending& p = Mine();
    if (!p.text.empty()) Emit(p, false);
    return 0;
  }

 private:
  struct Pending {
    std::string text;
    bool midLine = false;  // a part of the line went out already (a flush)
    char priority = 0;
  };

  Pending& Mine() {
    thread_local Pending pending[2];
    return pending[index_];
  }

  void Emit(Pending& p, bool lineEnd) {
    std::string out;
    if (!p.midLine) {
      p.priority = priority_;
      if (p.text.size() >= 3 && p.text[0] == '<' && p.text[1] >= '0' && p.text[1] <= '7' && p.text[2] == '>') {
        p.priority = p.text[1];
        p.text.erase(0, 3);
      }
      if (journal_) out = std::string("<") + p.priority + ">";
    }
    bool keep = p.priority != '7' || debugOn.load();
    out += p.text;
    p.text.clear();
    p.midLine = !lineEnd;
    if (!keep) return;
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int fd_, index_;
  char priority_;
  bool journal_;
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
  static LineFilter* out = new LineFilter(STDOUT_FILENO, 0, '6', IsJournalStream(STDOUT_FILENO, stream));
  static LineFilter* err = new LineFilter(STDERR_FILENO, 1, '3', IsJournalStream(STDERR_FILENO, stream));
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

void SetLogDebug(bool on) { debugOn = on; }
bool LogDebug() { return debugOn; }

}  // namespace server
