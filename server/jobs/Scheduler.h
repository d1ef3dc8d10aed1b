#pragma once
// Monitoring on time: each switched-on schedule (daily at a full hour, or
// weekly on a day at a full hour, in the process's time zone) is owed a run
// at its latest slot once that slot is later than the last one served. A
// server that was down over several slots therefore runs once at start, not
// once per missed slot. The scheduler only inserts rows into the job table.
//
// Each schedule keeps its next due time in an index, so a tick reads only
// what is due. A service's run starts at a fixed point of its hour, the
// same for the service every time (its spread offset), so that the hour
// every customer chose by default is not one spike.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "server/jobs/Retry.h"
#include "server/store/Store.h"

namespace server {

// The latest slot of the schedule at or before now (seconds since the
// epoch), or 0 when the schedule names no valid time. WeekDay 0 is Monday.
int64_t LatestSlot(const Schedule& s, int64_t now);
// The first slot later than after, or 0 when the schedule names no valid time.
int64_t NextSlot(const Schedule& s, int64_t after);
// Seconds after its slot that a service's run is due, in [0, spread).
int64_t SpreadOffset(const std::string& serviceId, int64_t spread);
// Slots worked out once per tick: a wave is many schedules of few kinds,
// and each reading of the zone's clock costs.
class SlotCache {
 public:
  int64_t Latest(const Schedule& s, int64_t now);
  int64_t Next(const Schedule& s, int64_t after);
  const std::string& Local(int64_t epoch);  // FormatLocal

 private:
  std::map<std::tuple<int, int, int, int64_t>, int64_t> latest_, next_;
  std::map<int64_t, std::string> local_;
};

// What is to be done for one due schedule at now.
ScheduleStep DecideDue(const DueSchedule& due, int64_t now, int64_t spread, SlotCache* cache = nullptr);

struct SchedulerOptions {
  // Seconds of its hour over which the services' runs are spread (0: at the slot).
  int64_t spread = 0;
  // Due schedules handled per transaction, and at most this many per tick.
  int batch = 500;
  int maxPerTick = 200000;
  // The real time in milliseconds, when a batch is committed (empty: the
  // system's clock).
  std::function<int64_t()> clockMs;
};

// Queues the runs owed at now on the schedule's clock; the runs' rows carry
// queuedAt (the real time, when the schedule's clock is shifted for a trial).
// Returns how many were queued. Each queued run's lateness is logged from
// its own due time, taken when its batch is committed.
int QueueDueRuns(Store& store, int64_t now, std::ostream* log = nullptr, int64_t queuedAt = 0,
                 const SchedulerOptions& options = {}, const std::function<void()>& batchQueued = {});

class Scheduler {
 public:
  // clockOffset: seconds the schedule's clock is ahead of the real one.
  // fatal: called when the database stays unusable (empty: the process ends).
  Scheduler(std::string database, std::string keyFile, int64_t clockOffset, std::function<void()> runQueued,
            std::ostream* log, FatalHandler fatal = {}, SchedulerOptions options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  void Stop();
  // Milliseconds since the scheduler last looked at the schedules; -1
  // before it first did.
  int64_t LagMs() const;

 private:
  std::string database_, keyFile_;
  int64_t clockOffset_;
  std::function<void()> runQueued_;
  std::ostream* log_;
  FatalHandler fatal_;
  SchedulerOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<int64_t> lastLookMs_{0};  // steady clock
};

}  // namespace server
