#include "server/jobs/Scheduler.h"

#include <chrono>
#include <ctime>
#include <string>

#include <unistd.h>

#include "server/Server.h"
#include "server/front/Service.h"
#include "server/jobs/Workers.h"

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

int64_t NextSlot(const Schedule& s, int64_t after) {
  int hour = s.method == 0 ? s.dayTime : s.weekTime;
  if (hour < 0 || hour > 23 || (s.method == 1 && (s.weekDay < 0 || s.weekDay > 6))) return 0;
  std::time_t t = static_cast<std::time_t>(after);
  std::tm day{};
  localtime_r(&t, &day);
  int wanted = (s.weekDay + 1) % 7;  // tm_wday counts from Sunday
  // A weekly slot is at most 7 days on; a day of a skipped hour still has one.
  for (int ahead = 0; ahead <= 8; ++ahead) {
    if (s.method == 1 && (day.tm_wday + ahead) % 7 != wanted) continue;
    int64_t at = HourStart(day, -ahead, hour);
    if (at > after) return at;
  }
  return 0;
}

int64_t SpreadOffset(const std::string& serviceId, int64_t spread) {
  if (spread <= 1) return 0;
  // FNV-1a: the same offset in every process and after every restart.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : serviceId) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h % static_cast<uint64_t>(spread));
}

namespace {

std::tuple<int, int, int, int64_t> SlotKey(const Schedule& s, int64_t at) {
  return {s.method, s.method == 0 ? s.dayTime : s.weekTime, s.method == 0 ? 0 : s.weekDay, at};
}

}  // namespace

int64_t SlotCache::Latest(const Schedule& s, int64_t now) {
  auto [it, fresh] = latest_.try_emplace(SlotKey(s, now), 0);
  if (fresh) it->second = LatestSlot(s, now);
  return it->second;
}

int64_t SlotCache::Next(const Schedule& s, int64_t after) {
  auto [it, fresh] = next_.try_emplace(SlotKey(s, after), 0);
  if (fresh) it->second = NextSlot(s, after);
  return it->second;
}

const std::string& SlotCache::Local(int64_t epoch) {
  auto [it, fresh] = local_.try_emplace(epoch);
  if (fresh) it->second = FormatLocal(epoch);
  return it->second;
}

ScheduleStep DecideDue(const DueSchedule& due, int64_t now, int64_t spread, SlotCache* cache) {
  const Schedule& s = due.schedule;
  ScheduleStep step{due.serviceId, s.lastSlot, -1, false};
  // Approval makes it due again (the store sees to it).
  if (!due.approved || s.enable != 1) return step;
  int64_t offset = SpreadOffset(due.serviceId, spread);
  int64_t slot = cache ? cache->Latest(s, now) : LatestSlot(s, now);
  if (slot != 0 && slot > s.lastSlot) {
    if (now >= slot + offset) {
      // The slot counts as served even when a run of the service is still
      // under way: runs never pile up behind a slow one.
      step.lastSlot = slot;
      step.queue = true;
    } else {
      step.nextDue = slot + offset;
      return step;
    }
  }
  int64_t after = step.lastSlot > slot ? step.lastSlot : slot;
  int64_t next = cache ? cache->Next(s, after) : NextSlot(s, after);
  step.nextDue = next == 0 ? -1 : next + offset;
  return step;
}

int QueueDueRuns(Store& store, int64_t now, std::ostream* log, int64_t queuedAt, const SchedulerOptions& options,
                 const std::function<void()>& batchQueued) {
  if (queuedAt == 0) queuedAt = now;
  int64_t shift = now - queuedAt;  // the schedule's clock ahead of the real one
  int queued = 0, seen = 0;
  SlotCache cache;
  int batch = options.batch > 0 ? options.batch : 500;
  while (seen < options.maxPerTick) {
    std::vector<DueSchedule> due = store.DueSchedules(now, batch);
    if (due.empty()) break;
    std::vector<ScheduleStep> steps;
    steps.reserve(due.size());
    for (const DueSchedule& d : due) steps.push_back(DecideDue(d, now, options.spread, &cache));
    // Served slots are recorded with their runs, so a second try after a
    // locked database queues nothing twice.
    std::vector<int64_t> runs = store.ApplyScheduleSteps(steps, queuedAt);
    int64_t committedMs = (options.clockMs ? options.clockMs()
                                           : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) +
                          shift * 1000;
    int queuedHere = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].queue) continue;
      bool ok = runs[i] != 0;
      if (ok) ++queuedHere;
      if (log) {
        int64_t dueAt = steps[i].lastSlot + SpreadOffset(steps[i].serviceId, options.spread);
        *log << cache.Local(queuedAt) << " monitoring of " << steps[i].serviceId << " for "
             << cache.Local(steps[i].lastSlot) << (ok ? " queued" : " skipped: a run is under way") << " ("
             << committedMs - dueAt * 1000 << " ms after its time)" << '\n';
      }
    }
    if (log) log->flush();
    queued += queuedHere;
    if (queuedHere > 0 && batchQueued) batchQueued();
    seen += static_cast<int>(due.size());
    if (static_cast<int>(due.size()) < batch) break;
  }
  return queued;
}

Scheduler::Scheduler(std::string database, std::string keyFile, int64_t clockOffset,
                     std::function<void()> runQueued, std::ostream* log, FatalHandler fatal,
                     SchedulerOptions options)
    : database_(std::move(database)),
      keyFile_(std::move(keyFile)),
      clockOffset_(clockOffset),
      runQueued_(std::move(runQueued)),
      log_(log),
      fatal_(std::move(fatal)),
      options_(options) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  thread_ = std::thread([this] {
    try {
      std::unique_ptr<Store> opened = RetryStore([&] { return OpenStore(database_, keyFile_); });
    Store& store = *opened;
      std::unique_lock<std::mutex> lock(mutex_);
      bool leading = false;
      while (!stopping_) {
        lock.unlock();
        // One scheduler at a time over shared data; the others stand by and
        // take over when the leader's connection goes.
        bool lead = RetryStore([&] { return store.TryLead("scheduler"); });
        if (lead != leading && log_)
          *log_ << FormatLocal(std::time(nullptr)) << " scheduler "
                << (lead ? "leading" : "standing by: another process schedules") << std::endl;
        leading = lead;
        if (lead) {
          int64_t real = std::time(nullptr);
          RetryStore([&] {
            return QueueDueRuns(store, real + clockOffset_, log_, real, options_, [&] {
              if (runQueued_) runQueued_();
            });
          });
        }
        lastLookMs_ = SteadyMs();
        lock.lock();
        // Slots are whole hours; looking every second keeps a run's start
        // within about a second of its time. A standby looks less often.
        wake_.wait_for(lock, std::chrono::seconds(lead ? 1 : 3), [&] { return stopping_; });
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
