#pragma once
// Upkeep beside the service: old runs deleted every hour (retention) with
// their space given back, and systemd told that the service is ready, is
// reloading, is stopping, and, while it is healthy, that it lives (the
// watchdog), through the datagram protocol of NOTIFY_SOCKET.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "server/jobs/Retry.h"

namespace server {

// Sends one sd_notify message ("READY=1", "WATCHDOG=1", ...) when
// NOTIFY_SOCKET is set; false when not set or not sent.
bool Notify(const std::string& state);

// The watchdog's interval from WATCHDOG_USEC when meant for this process;
// 0 when there is none.
int64_t WatchdogMicroseconds();

struct UpkeepOptions {
  std::string database, keyFile;
  int retentionDays = 90;  // 0: kept for ever
  std::function<bool()> healthy;
  std::function<int64_t()> clock;  // seconds since the epoch
  std::ostream* log = nullptr;
};

class Upkeep {
 public:
  explicit Upkeep(UpkeepOptions options);
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  void Start();
  void Stop();
  void SetRetention(int days) { retentionDays_ = days; }

 private:
  void Prune();

  UpkeepOptions options_;
  std::atomic<int> retentionDays_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace server
