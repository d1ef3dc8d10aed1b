#pragma once
// Daily log file: time-stamped lines, one file per day (and number) in the
// "logs" folder under the working directory. Logging never reports anything.

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class TLogFile {
 public:
  using Clock = std::function<std::time_t()>;

  TLogFile();
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  void SetPrefix(const std::string& prefix);
  void WriteLog(const std::string& message);

  // Tests set the clock; the default is the system's.
  static void SetClock(Clock clock);
  static std::time_t Now();

  // "yyyy-mm-dd hh:nn:ss:" + message + "\r\n" for local time t.
  static std::string BuildLine(std::time_t t, const std::string& message);
  // FLogDir + FPrefix + yyyymmdd + %.3d + ".Log"
  std::string FileNameOf(std::time_t day, int seq) const;

  int Handle() const { return FFileHandle; }

 private:
  void OpenLogFile();
  bool CheckNewDay(bool doSwitch);
  void ReopenForNewDay();
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  int OpenExisting(const std::string& name);
  int CreateNew(const std::string& name);

  std::mutex FLock;
  std::time_t FLogDate;
  int FSeq = 1;
  bool FNewDayPending = false;
  std::string FLogDir;
  std::string FPrefix;
  int FFileHandle = -1;
  bool FDailyFiles = true;
};

// The one log of the program; owned by the main window.
extern TLogFile* AppLog;
