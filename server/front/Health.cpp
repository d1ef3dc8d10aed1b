#include "server/front/Health.h"

#include <cstdio>
#include <exception>
#include <set>

#include "server/Server.h"

namespace server {
namespace {

const double kBounds[] = {1, 5, 10, 30, 60, 120, 300};  // seconds; the last bucket is +Inf

// Label values come from this program's own words; anything else is cut to
// what the text format can hold without quoting trouble.
std::string Label(const std::string& v) {
  std::string out;
  for (char c : v.substr(0, 48)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out += c;
  }
  return out.empty() ? "none" : out;
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string OperationOf(const std::string& body) {
  static const std::set<std::string> known = {"register",     "check",        "monitor",
                                              "checkversion", "monitorinfor", "getnews"};
  std::string op;
  for (size_t start = 0; start <= body.size();) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    if (body.compare(start, 10, "Operation=") == 0) op = body.substr(start + 10, amp - start - 10);
    start = amp + 1;
  }
  if (op.empty()) return "none";
  return known.count(op) ? op : "other";
}

Health CheckHealth(const HealthSources& s) {
  Health h;
  try {
    s.pingStore();
    h.text += "store ok\n";
  } catch (const std::exception& e) {
    h.ok = false;
    h.text += std::string("store not answering: ") + e.what() + "\n";
  }
  // A process judges only the parts it runs (its roles).
  if (s.workers) {
    Workers::State w = s.workers();
    bool workersOk = w.alive == w.wanted && w.longestRun.count() <= s.runDeadlineMs + s.stuckSlackMs;
    h.ok = h.ok && workersOk;
    h.text += "workers " + std::to_string(w.alive) + " of " + std::to_string(w.wanted) + " alive";
    if (w.longestRun.count() > 0)
      h.text += ", longest run under way " + std::to_string(w.longestRun.count() / 1000) + " s";
    h.text += workersOk ? "\n" : " (unhealthy)\n";
  }
  if (s.schedulerLagMs) {
    int64_t lag = s.schedulerLagMs();
    bool schedulerOk = lag >= 0 && lag <= s.maxSchedulerLagMs;
    h.ok = h.ok && schedulerOk;
    h.text += lag < 0 ? "scheduler not started\n"
                      : "scheduler looked " + std::to_string(lag) + " ms ago" + (schedulerOk ? "\n" : " (unhealthy)\n");
  }
  return h;
}

FrontReply Observe(const FrontRequest& req, bool remoteAllowed, const HealthSources& sources, Metrics& metrics,
                   const std::function<Metrics::StoreCounts()>& counts) {
  if (!remoteAllowed && !IsLoopbackHost(req.client)) return FrontReply{403, "text/plain", "forbidden\n", ""};
  if (req.path == "/healthz") {
    Health h = CheckHealth(sources);
    return FrontReply{h.ok ? 200 : 503, "text/plain; charset=utf-8", h.text, ""};
  }
  return FrontReply{200, "text/plain; version=0.0.4; charset=utf-8", metrics.Text(counts(), sources), ""};
}

void Metrics::Request(const std::string& operation, const std::string& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_[{Label(operation), Label(result)}];
}

void Metrics::RunFinished(double seconds, bool done) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t i = 0;
  while (i < std::size(kBounds) && seconds > kBounds[i]) ++i;
  ++buckets_[i];
  durationSum_ += seconds;
  ++durationCount_;
  if (!done) ++runsFailed_;
}

std::string Metrics::Text(const StoreCounts& counts, const HealthSources& sources) {
  std::string out;
  Family(out, "sorvane_runs", "gauge", "Runs kept in the database, by state.");
  std::map<std::string, int64_t> byState = {{"queued", 0}, {"running", 0}, {"done", 0}, {"failed", 0}};
  for (const auto& [state, n] : counts.runs) byState[Label(state)] = n;
  for (const auto& [state, n] : byState) out += "sorvane_runs{state=\"" + state + "\"} " + std::to_string(n) + "\n";
  Family(out, "sorvane_queue_depth", "gauge", "Runs waiting for a worker.");
  out += "sorvane_queue_depth " + std::to_string(byState["queued"]) + "\n";
  Family(out, "sorvane_reports", "gauge", "Reports of kept runs by their place in the outbox.");
  std::map<std::string, int64_t> reports = {{"queued", 0}, {"sent", 0}, {"failed", 0}};
  for (const auto& [state, n] : counts.reports) reports[Label(state)] = n;
  for (const auto& [state, n] : reports)
    out += "sorvane_reports{state=\"" + state + "\"} " + std::to_string(n) + "\n";
  int64_t lag = sources.schedulerLagMs ? sources.schedulerLagMs() : -1;
  Family(out, "sorvane_scheduler_lag_seconds", "gauge", "Time since the scheduler last looked at the schedules.");
  out += "sorvane_scheduler_lag_seconds " + Number(lag < 0 ? 0 : lag / 1000.0) + "\n";
  Workers::State w = sources.workers ? sources.workers() : Workers::State{};
  Family(out, "sorvane_workers_alive", "gauge", "Worker threads alive.");
  out += "sorvane_workers_alive " + std::to_string(w.alive) + "\n";
  Family(out, "sorvane_workers_wanted", "gauge", "Worker threads configured.");
  out += "sorvane_workers_wanted " + std::to_string(w.wanted) + "\n";

  std::lock_guard<std::mutex> lock(mutex_);
  Family(out, "sorvane_run_duration_seconds", "histogram", "Time runs took, since the process started.");
  int64_t cumulative = 0;
  for (size_t i = 0; i < std::size(kBounds); ++i) {
    cumulative += buckets_[i];
    char le[16];
    std::snprintf(le, sizeof le, "%g", kBounds[i]);
    out += std::string("sorvane_run_duration_seconds_bucket{le=\"") + le + "\"} " + std::to_string(cumulative) + "\n";
  }
  cumulative += buckets_.back();
  out += "sorvane_run_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
  out += "sorvane_run_duration_seconds_sum " + Number(durationSum_) + "\n";
  out += "sorvane_run_duration_seconds_count " + std::to_string(durationCount_) + "\n";
  Family(out, "sorvane_runs_failed_total", "counter", "Runs that ended failed, since the process started.");
  out += "sorvane_runs_failed_total " + std::to_string(runsFailed_) + "\n";
  Family(out, "sorvane_requests_total", "counter", "Client requests by operation and result.");
  for (const auto& [key, n] : requests_)
    out += "sorvane_requests_total{operation=\"" + key.first + "\",result=\"" + key.second + "\"} " +
           std::to_string(n) + "\n";
  return out;
}

}  // namespace server
