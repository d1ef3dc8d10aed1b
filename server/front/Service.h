#pragma once
// What the server answers to one request of the client: the operations
// "register", "check", "monitor", "checkversion", "monitorinfor" and
// "getnews", with their state kept in a Store. A check only queues a run;
// workers carry it out.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/Store.h"

namespace server {

class Form;

// Reply lines in order, each ended by CR LF: "key=value" pairs, and for
// news the text lines that follow the "News" pair as they are.
struct Reply {
  struct Line {
    std::string key, value;
    bool raw = false;  // a text line: key holds the whole line
  };
  std::vector<Line> lines;

  void Add(std::string key, std::string value) { lines.push_back({std::move(key), std::move(value), false}); }
  void AddRaw(std::string line) { lines.push_back({std::move(line), {}, true}); }
  std::string Get(std::string_view key) const;  // empty when absent
  std::string Text() const;
};

// What the previous administrator is told when an approved service's
// targets change (mailed by the server).
struct OwnerNotice {
  std::string serviceId;
  std::string to;         // the previous administrator's mailbox (as sent, GBK)
  std::string domain;     // the previous mail domain
  std::string newDomain;  // the domain now applied for
};

struct ServiceOptions {
  // Every application is approved as it comes in (for trial runs).
  bool approveAll = false;
  int runsPerHour = 0;  // checks a service may ask for in an hour (0: no limit)
  // Seconds since the epoch, for the run queue and the schedule.
  std::function<int64_t()> epochClock;
  int64_t scheduleOffset = 0;  // the schedule's clock ahead of epochClock (trials)
  // Told after a run was queued (wakes the workers).
  std::function<void()> runQueued;
  // Applications ("register") one client address may make in an hour (0: no limit).
  int applicationsPerHour = 0;
  // Told when an approved service's targets changed; the notice goes out
  // after the change is stored.
  std::function<void(const OwnerNotice&)> tellPreviousOwner;
};

// Local time as "yyyy-mm-dd hh:mm:ss".
std::string LocalTimeNow();

class Service {
 public:
  using Clock = std::function<std::string()>;

  Service(Store& store, ServiceOptions options, Clock clock = LocalTimeNow);

  // Answers one raw request body from a client address. Database failures
  // propagate as StoreError.
  Reply Handle(std::string_view body, const std::string& client = "");

  // Settings read again (a reload): approval and the hourly limits.
  void Reconfigure(bool approveAll, int runsPerHour, int applicationsPerHour);

  // Queues a monitoring run of every group for an approved service; false
  // when there is no such service or one of its runs is queued or running.
  static bool QueueMonitoring(Store& store, const std::string& id, int64_t now);

 private:
  Reply Register(const Form& form, const std::string& client);
  bool ApplicationAllowed(const std::string& client);
  Reply Check(const Form& form);
  Reply Monitor(const Form& form);
  Reply CheckVersion();
  Reply MonitorInfor(const Form& form);
  Reply GetNews();
  int64_t Epoch() const;

  Store& store_;
  ServiceOptions options_;
  Clock clock_;
  // Times of the last hour's applications per client address.
  std::map<std::string, std::deque<int64_t>> applications_;
  int64_t lastPrune_ = 0;
};

}  // namespace server
