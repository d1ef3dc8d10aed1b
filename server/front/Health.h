#pragma once
// /healthz and /metrics of the front, and the counters behind /metrics.
// Health is the store answering, every worker alive and none stuck on a run
// past its deadline, and the scheduler looking at the schedules in time.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/front/Front.h"
#include "server/jobs/Workers.h"

namespace server {

struct HealthSources {
  std::function<void()> pingStore;  // throws when the store does not answer
  std::function<Workers::State()> workers;
  std::function<int64_t()> schedulerLagMs;  // -1: not looked yet
  int64_t runDeadlineMs = 180000;
  int64_t stuckSlackMs = 60000;  // past the deadline before a worker counts as stuck
  int64_t maxSchedulerLagMs = 60000;
};

struct Health {
  bool ok = true;
  std::string text;  // one line per part: "store ok", "workers 1 of 2 alive", ...
};
Health CheckHealth(const HealthSources& sources);

// Counters of this process, shown with what the store holds.
class Metrics {
 public:
  // operation: one of the client's, else counted as "other"; result: the
  // reply's error key or message, else "ok".
  void Request(const std::string& operation, const std::string& result);
  void RunFinished(double seconds, bool done);

  struct StoreCounts {
    std::vector<std::pair<std::string, int64_t>> runs, reports;
  };
  // The Prometheus text format (version 0.0.4).
  std::string Text(const StoreCounts& counts, const HealthSources& sources);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, int64_t> requests_;
  std::vector<int64_t> buckets_ = std::vector<int64_t>(8, 0);
  double durationSum_ = 0;
  int64_t durationCount_ = 0, runsFailed_ = 0;
};

// Answers GET /healthz and /metrics; peers not on loopback get 403 unless
// allowed.
FrontReply Observe(const FrontRequest& req, bool remoteAllowed, const HealthSources& sources, Metrics& metrics,
                   const std::function<Metrics::StoreCounts()>& counts);

// The operation named in a request body, as the metrics count it.
std::string OperationOf(const std::string& body);

}  // namespace server
