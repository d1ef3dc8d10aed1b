#pragma once
// A bounded pool of workers that take queued runs from the job table, carry
// them out with the check engine, and store the result with its report in
// one transaction that also puts the report into the outbox. Each worker has its own connection to
// the database, so the job table is the only thing they share.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "checks/Engine.h"
#include "server/jobs/Retry.h"
#include "server/store/Pool.h"
#include "server/store/Store.h"

namespace server {

// The check engine's entry point; tests put their own in its place.
using Runner = std::function<checks::RunResult(const checks::Particulars&, const checks::Groups&,
                                               const checks::Settings&)>;

// What a report is made from.
struct RunContext {
  RunRow run;
  ServiceRecord service;
  std::string startedText, finishedText;  // "yyyy-mm-dd hh:mm:ss" in the server's zone
  // What the report compares with (Report.h): the previous run of the same
  // groups, the recent monitoring runs (oldest first), the service's choice.
  std::optional<PastRun> previous;
  std::vector<PastRun> history;
  bool changesOnly = false;
  int64_t lastMailedMonitoring = 0;
  int certWarnDays = 14;
};
using Composer = std::function<StoredReport(const RunContext&, const checks::RunResult&)>;
// Mails a finished report (the outbox calls it); returns the status kept
// with the run ("sent to ..."), or throws with the relay's complaint.
using Sender = std::function<std::string(const RunContext&, const StoredReport&)>;

struct WorkerOptions {
  int workers = 2;  // runs in flight: a thread each, mostly waiting on the network
  int storeConnections = 4;  // shared by the runs for their store calls
  std::string database, keyFile;
  // How long a run stays this process's without a renewal; its leases are
  // renewed a few times within it.
  int64_t leaseSeconds = 60;
  checks::Settings settings;
  Runner runner;
  Composer composer;
  Sender sender;  // empty: reports are kept, not mailed; set: they go to the outbox
  std::function<void()> mailQueued;  // wakes the outbox
  std::function<void(double seconds, bool done)> finished;  // a run ended (for metrics)
  std::function<int64_t()> clock;  // seconds since the epoch
  std::ostream* log = nullptr;
  FatalHandler fatal;  // empty: log and end the process
};

// Runs a monitoring report shows of each item, this one included.
inline constexpr int kHistoryRuns = 30;

// A transcript without the test account's secrets (by protocol position and
// in literal forms).
std::string RedactTranscript(const std::string& text, const std::string& user, const std::string& password);

// Local time of the process's zone as "yyyy-mm-dd hh:mm:ss".
std::string FormatLocal(int64_t epoch);

class Workers {
 public:
  explicit Workers(WorkerOptions options);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Start();
  void Wake();  // a run was queued
  // The engine's settings for runs that start from now on (a reload).
  void Reconfigure(const checks::Settings& settings);
  // For health: threads alive, threads wanted, and the longest time one
  // has spent on the run it carries (0: none busy).
  struct State {
    int alive = 0, wanted = 0;
    std::chrono::milliseconds longestRun{0};
  };
  State Health();
  // Stops taking runs and waits for those under way, at most grace; false
  // when some are still running (their rows stay "running").
  bool Stop(std::chrono::milliseconds grace);

 private:
  void Loop(int index);
  void Keeper();
  void Dispatch();
  void Carry(const RunRow& run);
  template <class F>
  auto Db(F&& work);
  void Fatal(const std::string& why);
  void Log(const std::string& line);

  WorkerOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_, work_;
  std::deque<RunRow> handed_;  // taken by the dispatcher, not yet by a worker
  bool stopping_ = false;
  int busy_ = 0, alive_ = 0;
  std::vector<std::chrono::steady_clock::time_point> runSince_;  // per thread; zero: idle
  std::vector<std::thread> threads_;
  std::thread keeper_, dispatcher_;
  std::unique_ptr<StorePool> pool_;
  std::string owner_;  // this process's name on the runs it holds
};

}  // namespace server
