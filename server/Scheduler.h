#pragma once
// Monitoring on time: each switched-on schedule (daily at a full hour, or
// weekly on a day at a full hour, in the process's time zone) is owed a run
// at its latest slot once that slot is later than the last one served. A
// server that was down over several slots therefore runs once at start, not
// once per missed slot. The scheduler only inserts rows into the job table.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "server/Store.h"

namespace server {

// The latest slot of the schedule at or before now (seconds since the
// epoch), or 0 when the schedule names no valid time. WeekDay 0 is Monday.
int64_t LatestSlot(const Schedule& s, int64_t now);

// Queues the runs owed at now; returns how many were queued.
int QueueDueRuns(Store& store, int64_t now, std::ostream* log = nullptr);

class Scheduler {
 public:
  Scheduler(std::string database, std::string keyFile, std::function<int64_t()> clock,
            std::function<void()> runQueued, std::ostream* log);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  void Stop();

 private:
  std::string database_, keyFile_;
  std::function<int64_t()> clock_;
  std::function<void()> runQueued_;
  std::ostream* log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace server
