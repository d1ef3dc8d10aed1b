/*
 * Appends time-stamped lines to a file chosen by local day and number, which this object holds
 * under an exclusive flock while it is open. WriteLog drives everything: it opens the file if
 * there is none, moves to a new one when the day has changed, then writes the line. FLogDate, FSeq
 * and FFileHandle carry the state between calls, and a handle of -1 means no file is open. FLock
 * is not recursive, so the helpers that take it must be called before WriteLog takes it itself.
 */
#include "log/uLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

TLogFile* AppLog = nullptr;

namespace {

constexpr int kMaxSeq = 999;

// Built on first use, so it is ready even for a caller that runs during static initialisation. An
// empty function means the system clock.
TLogFile::Clock& ClockRef() {
  static TLogFile::Clock clock;
  return clock;
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  // A time that cannot be converted gives an all-zero tm, which BuildLine prints as "1900-01-00
  // 00:00:00:".
  if (!localtime_r(&t, &tm)) tm = std::tm{};
  return tm;
}

std::string DayText(std::time_t t) {
  const std::tm tm = LocalTm(t);
  char buf[32];
  // The year as long long: tm_year + 1900 overflows int for the farthest times.
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d", static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return buf;
}

bool FileExists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string CurrentDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) return buf;
  return std::string();
}

// The file is ours alone while it is open; a file another process holds
// counts as one that cannot be opened.
int LockExclusive(int fd) {
  // Passes a failed open() straight through, so callers can nest the two calls.
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // LOCK_NB makes a lock held elsewhere fail at once instead of blocking the program. The
  // descriptor is closed here, so the caller has nothing to release.
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The working directory is taken once, so a later chdir does not move the log.
TLogFile::TLogFile() : FLogDate(Now()), FLogDir(CurrentDir() + "/logs/") {}

TLogFile::~TLogFile() {
  Lock();
  // Closing the descriptor also gives up the flock on the file.
  if (FFileHandle != -1) ::close(FFileHandle);
  FFileHandle = -1;
  Unlock();
}

void TLogFile::SetPrefix(const std::string& prefix) { FPrefix = prefix; }

void TLogFile::SetClock(Clock clock) { ClockRef() = std::move(clock); }

std::time_t TLogFile::Now() {
  const Clock& clock = ClockRef();
  return clock ? clock() : std::time(nullptr);
}

std::string TLogFile::BuildLine(std::time_t t, const std::string& message) {
  const std::tm tm = LocalTm(t);
  char stamp[64];
  // Four-digit years give 20 characters; the buffer leaves room for the ten-digit years a 64-bit
  // time can reach.
  std::snprintf(stamp, sizeof stamp, "%04lld-%02d-%02d %02d:%02d:%02d:",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line += message;
  line += "\r\n";
  return line;
}

std::string TLogFile::FileNameOf(std::time_t day, int seq) const {
  char number[16];
  // At least three digits: with prefix "app", 5 March 2024 and seq 7 the name ends in
  // "app20240305007.Log".
  std::snprintf(number, sizeof number, "%.3d", seq);
  return FLogDir + FPrefix + DayText(day) + number + ".Log";
}

int TLogFile::OpenExisting(const std::string& name) {
  return LockExclusive(::open(name.c_str(), O_RDWR | O_CLOEXEC));
}

int TLogFile::CreateNew(const std::string& name) {
  // Not O_TRUNC: the file is emptied only once it is ours.
  int fd = LockExclusive(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

void TLogFile::OpenLogFile() {
  Lock();
  try {
    if (FFileHandle != -1) ::close(FFileHandle);
    FFileHandle = -1;
    FSeq = 1;
    if (!FileExists(FileNameOf(FLogDate, FSeq))) {
      FFileHandle = CreateNew(FileNameOf(FLogDate, FSeq));
    } else {
      // Continues the last file of the unbroken run from 1: with 001, 002 and 004 present it opens
      // 002.
      int last = FSeq;
      while (last < kMaxSeq && FileExists(FileNameOf(FLogDate, last + 1))) ++last;
      FFileHandle = OpenExisting(FileNameOf(FLogDate, last));
    }
    if (FFileHandle != -1) ::lseek(FFileHandle, 0, SEEK_END);
  } catch (...) {
  }
  Unlock();
}

bool TLogFile::CheckNewDay(bool doSwitch) {
  const std::time_t now = Now();
  // Compares calendar days for inequality, so a clock set back to an earlier day counts as a
  // change too.
  if (DayText(FLogDate) == DayText(now)) return false;
  if (doSwitch) {
    FSeq = 1;
    FLogDate = now;
    FNewDayPending = true;
    ReopenForNewDay();
  }
  return true;
}

void TLogFile::ReopenForNewDay() {
  if (!FNewDayPending) return;
  Lock();
  // Looked at again under the lock, since another thread may have done the switch while this one
  // waited.
  if (!FNewDayPending) {
    Unlock();
    return;
  }
  FNewDayPending = false;
  try {
    if (FFileHandle != -1) ::close(FFileHandle);
    FFileHandle = -1;
    if (!FileExists(FileNameOf(FLogDate, FSeq))) {
      FFileHandle = CreateNew(FileNameOf(FLogDate, FSeq));
    } else {
      // Unlike OpenLogFile this takes the first free number: with 001 and 002 present it creates
      // 003. Once all numbers up to 999 are taken, it appends to 999.
      int free = FSeq;
      while (free <= kMaxSeq && FileExists(FileNameOf(FLogDate, free))) ++free;
      FFileHandle = free > kMaxSeq ? OpenExisting(FileNameOf(FLogDate, kMaxSeq)) : CreateNew(FileNameOf(FLogDate, free));
    }
    if (FFileHandle != -1) ::lseek(FFileHandle, 0, SEEK_END);
  } catch (...) {
  }
  Unlock();
}

void TLogFile::WriteLog(const std::string& message) {
  // A failed open leaves -1, so the next message tries again.
  if (FFileHandle == -1) OpenLogFile();
  if (FDailyFiles) CheckNewDay(true);
  Lock();
  // Lock and Unlock are paired by hand; an exception passing through here would leave the mutex
  // locked, so it is swallowed.
  try {
    const std::string line = BuildLine(Now(), message);
    if (FFileHandle != -1) {
      ::lseek(FFileHandle, 0, SEEK_END);
      const ssize_t written = ::write(FFileHandle, line.data(), line.size());
      (void)written;  // a failed or short write goes unnoticed
    }
  } catch (...) {
  }
  Unlock();
}
