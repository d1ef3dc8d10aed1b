#include "server/Scheduler.h"

#include <chrono>
#include <ctime>
#include <string>

#include <unistd.h>

#include "server/Server.h"
#include "server/Service.h"
#include "server/Workers.h"

namespace server {

namespace {

// The first instant of the local hour on the given day (tm_mday may be out
// of range; it is normalised). A repeated hour (clocks turned back) counts
// from its first occurrence, so it is one slot; a skipped hour (clocks
// turned forward) begins at the first valid time after it.
int64_t HourStart(const std::tm& day, int mdayShift, int hour) {
  int64_t best = 0;
  for (int dst : {0, 1}) {
    std::tm t = day;
    t.tm_mday -= mdayShift;
    t.tm_hour = hour;
    t.tm_min = 0;
    t.tm_sec = 0;
    t.tm_isdst = dst;
    std::tm wanted = t;
    std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&at, &back);
    // mktime may move a time into the other offset; keep only real readings.
    std::tm norm = wanted;
    norm.tm_isdst = -1;
    std::mktime(&norm);
    if (back.tm_hour != hour || back.tm_mday != norm.tm_mday || back.tm_mon != norm.tm_mon) continue;
    if (best == 0 || at < best) best = at;
  }
  if (best != 0) return best;
  // The hour does not exist that day: the hour before it does, and the gap
  // ends an hour after that hour began.
  int64_t before = hour == 0 ? HourStart(day, mdayShift + 1, 23) : HourStart(day, mdayShift, hour - 1);
  return before == 0 ? 0 : before + 3600;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t LatestSlot(const Schedule& s, int64_t now) {
  int hour = s.method == 0 ? s.dayTime : s.weekTime;
  if (hour < 0 || hour > 23 || (s.method == 1 && (s.weekDay < 0 || s.weekDay > 6))) return 0;
  std::time_t t = static_cast<std::time_t>(now);
  std::tm today{};
  localtime_r(&t, &today);
  int daysBack = 0;
  if (s.method == 1) {
    int wanted = (s.weekDay + 1) % 7;  // tm_wday counts from Sunday
    daysBack = (today.tm_wday - wanted + 7) % 7;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    int64_t at = HourStart(today, daysBack, hour);
    if (at != 0 && at <= now) return at;
    daysBack += s.method == 1 ? 7 : 1;  // today's slot is still ahead
  }
  return 0;
}

int QueueDueRuns(Store& store, int64_t now, std::ostream* log, int64_t queuedAt, int64_t nowMs) {
  if (queuedAt == 0) queuedAt = now;
  int queued = 0;
  for (const auto& [id, schedule] : store.ActiveSchedules()) {
    int64_t slot = LatestSlot(schedule, now);
    if (slot == 0 || slot <= schedule.lastSlot) continue;
    // The slot counts as served even when a run of the service is still
    // under way: runs never pile up behind a slow one.
    bool ok = store.InTransaction([&] {
      store.SetScheduleSlot(id, slot);
      return Service::QueueMonitoring(store, id, queuedAt);
    });
    if (ok) ++queued;
    if (log) {
      *log << FormatLocal(queuedAt) << " monitoring of " << id << " for " << FormatLocal(slot)
           << (ok ? " queued" : " skipped: a run is under way") << " ("
           << (nowMs ? std::to_string(nowMs - slot * 1000) + " ms" : std::to_string(now - slot) + " s")
           << " after the slot)" << std::endl;
    }
  }
  return queued;
}

Scheduler::Scheduler(std::string database, std::string keyFile, int64_t clockOffset,
                     std::function<void()> runQueued, std::ostream* log, FatalHandler fatal)
    : database_(std::move(database)),
      keyFile_(std::move(keyFile)),
      clockOffset_(clockOffset),
      runQueued_(std::move(runQueued)),
      log_(log),
      fatal_(std::move(fatal)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  thread_ = std::thread([this] {
    try {
      Store store = RetryStore([&] { return Store(database_, keyFile_); });
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_) {
        lock.unlock();
        int64_t realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        int64_t real = realMs / 1000;
        // Served slots are recorded with their runs, so a second try after
        // a locked database queues nothing twice.
        int queued = RetryStore(
            [&] { return QueueDueRuns(store, real + clockOffset_, log_, real, realMs + clockOffset_ * 1000); });
        if (queued > 0 && runQueued_) runQueued_();
        lastLookMs_ = SteadyMs();
        lock.lock();
        // Slots are whole hours; looking every second keeps a run's start
        // within about a second of its slot.
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
      }
    } catch (const std::exception& e) {
      std::string why = std::string("the scheduler cannot go on: ") + e.what();
      if (log_) *log_ << why << std::endl;
      if (fatal_) {
        fatal_(why);
      } else {
        _exit(kExitFailure);
      }
    }
  });
}

int64_t Scheduler::LagMs() const {
  int64_t last = lastLookMs_;
  return last == 0 ? -1 : SteadyMs() - last;
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace server
