#include "server/Scheduler.h"

#include <chrono>
#include <ctime>
#include <string>

#include "server/Service.h"
#include "server/Workers.h"

namespace server {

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
  // mktime normalises the day and takes daylight saving time into account.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::tm slot = today;
    slot.tm_mday -= daysBack;
    slot.tm_hour = hour;
    slot.tm_min = 0;
    slot.tm_sec = 0;
    slot.tm_isdst = -1;
    std::time_t at = std::mktime(&slot);
    if (at <= t) return static_cast<int64_t>(at);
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
                     std::function<void()> runQueued, std::ostream* log)
    : database_(std::move(database)),
      keyFile_(std::move(keyFile)),
      clockOffset_(clockOffset),
      runQueued_(std::move(runQueued)),
      log_(log) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  thread_ = std::thread([this] {
    try {
      Store store(database_, keyFile_);
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_) {
        lock.unlock();
        int64_t realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        int64_t real = realMs / 1000;
        if (QueueDueRuns(store, real + clockOffset_, log_, real, realMs + clockOffset_ * 1000) > 0 && runQueued_)
          runQueued_();
        lock.lock();
        // Slots are whole hours; looking every second keeps a run's start
        // within about a second of its slot.
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
      }
    } catch (const std::exception& e) {
      if (log_) *log_ << "scheduler stopped: " << e.what() << std::endl;
    }
  });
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
