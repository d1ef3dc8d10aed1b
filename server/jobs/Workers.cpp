#include "server/jobs/Workers.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "server/Log.h"
#include "server/jobs/HostSlots.h"
#include "server/report/Mailer.h"
#include "server/jobs/Retry.h"
#include "server/Server.h"
#include "server/report/Text.h"

namespace server {
namespace {

const char* VerdictName(checks::Verdict v) {
  switch (v) {
    case checks::Verdict::Pass: return "pass";
    case checks::Verdict::Warning: return "warning";
    case checks::Verdict::Fail: return "fail";
    case checks::Verdict::NotRun: break;
  }
  return "not_run";
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The engine already hides secrets as it writes a transcript; this is the
// second line, on transcripts only (report texts are the engine's own words
// and a short password may be an ordinary word). By position: what follows
// AUTH's mechanism, the argument of PASS and APOP, and every client line
// while an AUTH exchange is under way. Then the password's literal forms:
// as sent, and base64 alone and inside AUTH PLAIN's "\0user\0password".
std::string RedactTranscript(const std::string& text, const std::string& user, const std::string& password) {
  if (password.empty()) return text;
  std::string out;
  bool inAuth = false;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    std::string cr = !line.empty() && line.back() == '\r' ? "\r" : "";
    if (!cr.empty()) line.pop_back();
    if (line.rfind("C: ", 0) == 0) {
      std::string command = line.substr(3);
      std::string word = Upper(command.substr(0, command.find(' ')));
      if (word == "AUTH") {
        size_t mech = command.find(' ');
        size_t arg = mech == std::string::npos ? std::string::npos : command.find(' ', mech + 1);
        if (arg != std::string::npos) line = "C: " + command.substr(0, arg) + " ***";
        inAuth = true;
      } else if (word == "PASS" || word == "APOP") {
        line = "C: " + word + " ***";
      } else if (inAuth) {
        line = "C: ***";
      }
    } else if (line.rfind("S: ", 0) == 0 && inAuth && line.rfind("S: 334", 0) != 0 && line.rfind("S: +", 0) != 0) {
      inAuth = false;  // the server's verdict ends the exchange
    }
    out += line + cr + (nl == std::string::npos ? "" : "\n");
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  const std::string forms[] = {Base64(std::string(1, '\0') + user + std::string(1, '\0') + password),
                               Base64(user + std::string(1, '\0') + user + std::string(1, '\0') + password),
                               Base64(password), password};
  for (const std::string& secret : forms) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

std::string FormatLocal(int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Workers::Workers(WorkerOptions options)
    : options_(std::move(options)),
      pool_(std::make_unique<StorePool>(options_.database, options_.keyFile, options_.storeConnections)),
      owner_(NewOwnerName()) {}

Workers::~Workers() { Stop(std::chrono::hours(1)); }

void Workers::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  runSince_.assign(static_cast<size_t>(options_.workers), {});
  for (int i = 0; i < options_.workers; ++i) {
    ++alive_;
    threads_.emplace_back([this, i] { Loop(i); });
  }
  keeper_ = std::thread([this] { Keeper(); });
  dispatcher_ = std::thread([this] { Dispatch(); });
}

// Renews this process's leases, and gives back the runs of workers that
// died elsewhere (their leases ran out).
void Workers::Keeper() {
  try {
    std::unique_ptr<Store> opened = RetryStore([&] { return OpenStore(options_.database, options_.keyFile); });
    Store& store = *opened;
    auto every = std::chrono::seconds(std::max<int64_t>(1, options_.leaseSeconds / 3));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      int64_t now = options_.clock();
      RetryStore([&] { return store.RenewLeases(owner_, now + options_.leaseSeconds); });
      auto [again, failed] = RetryStore(
          [&] { return store.RecoverExpiredLeases(now, "its worker stopped twice during the run"); });
      if (again > 0) Log(std::to_string(again) + " run(s) of a worker that stopped queued again");
      if (failed > 0) Log(kLogWarning + std::to_string(failed) + " run(s) of a worker that stopped marked failed");
      if (again > 0) wake_.notify_all();
      lock.lock();
      wake_.wait_for(lock, every, [&] { return stopping_; });
    }
  } catch (const std::exception& e) {
    Fatal(std::string("the lease keeper cannot go on: ") + e.what());
  }
}

void Workers::Wake() { wake_.notify_all(); }

Workers::State Workers::Health() {
  std::lock_guard<std::mutex> lock(mutex_);
  State s;
  s.alive = alive_;
  s.wanted = options_.workers;
  auto now = std::chrono::steady_clock::now();
  for (const auto& since : runSince_) {
    if (since == std::chrono::steady_clock::time_point{}) continue;
    s.longestRun = std::max(s.longestRun, std::chrono::duration_cast<std::chrono::milliseconds>(now - since));
  }
  return s;
}

void Workers::Reconfigure(const checks::Settings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The connection limit is the process's, shared by runs under way.
  std::shared_ptr<checks::HostLimiter> limiter = options_.settings.hostLimiter;
  options_.settings = settings;
  if (!options_.settings.hostLimiter) options_.settings.hostLimiter = limiter;
}

bool Workers::Stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    work_.notify_all();
    bool idle = idle_.wait_for(lock, grace, [&] { return alive_ == 0; });
    lock.unlock();
    if (keeper_.joinable()) keeper_.join();
    if (dispatcher_.joinable()) dispatcher_.join();
    lock.lock();
    if (!idle) {
      // Runs still under way: leave them; their leases run out, and they
      // are queued again once.
      for (std::thread& t : threads_) t.detach();
      threads_.clear();
      return false;
    }
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  return true;
}

void Workers::Log(const std::string& line) {
  if (!options_.log) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A priority marker goes before the time stamp.
  bool marked = line.size() >= 3 && line[0] == '<' && line[2] == '>';
  *options_.log << (marked ? line.substr(0, 3) : "") << FormatLocal(options_.clock()) << " "
                << (marked ? line.substr(3) : line) << std::endl;
}

void Workers::Fatal(const std::string& why) {
  Log(kLogError + why);
  if (options_.fatal) {
    options_.fatal(why);
  } else {
    _exit(kExitFailure);
  }
}

template <class F>
auto Workers::Db(F&& work) {
  return RetryStore([&] { return pool_->With(work); });
}

// Takes runs from the store as workers fall idle and hands them over: one
// connection waits for work, however many runs are in flight.
void Workers::Dispatch() {
  try {
    std::unique_ptr<Store> opened = RetryStore([&] { return OpenStore(options_.database, options_.keyFile); });
    Store& store = *opened;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || alive_ - busy_ - static_cast<int>(handed_.size()) > 0; });
      if (stopping_) break;
      lock.unlock();
      std::optional<RunRow> run = RetryStore([&] {
        int64_t now = options_.clock();
        return store.TakeRun(now, owner_, now + options_.leaseSeconds);
      });
      if (run) {
        lock.lock();
        handed_.push_back(std::move(*run));
        work_.notify_one();
        continue;
      }
      // Runs queued by another process are announced where the store can
      // (PostgreSQL's notices), else found by looking again after a while.
      bool waited = RetryStore([&] { return store.WaitForRuns(1000); });
      lock.lock();
      if (!waited) wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    }
  } catch (const std::exception& e) {
    Fatal(std::string("the dispatcher cannot go on: ") + e.what());
  }
}

void Workers::Loop(int index) {
  try {
    for (;;) {
      RunRow run;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A run handed over is carried out even when a stop has begun: it
        // was taken, and taking it counted as an attempt.
        work_.wait(lock, [&] { return stopping_ || !handed_.empty(); });
        if (handed_.empty()) break;
        run = std::move(handed_.front());
        handed_.pop_front();
        ++busy_;
        runSince_[static_cast<size_t>(index)] = std::chrono::steady_clock::now();
      }
      Carry(run);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        runSince_[static_cast<size_t>(index)] = {};
      }
      wake_.notify_all();
    }
  } catch (const std::exception& e) {
    Fatal("worker " + std::to_string(index) + " cannot go on: " + e.what());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --alive_;
  idle_.notify_all();
}

void Workers::Carry(const RunRow& run) {
  RunContext ctx;
  ctx.run = run;
  ctx.startedText = FormatLocal(run.startedAt);
  std::string id = "run " + std::to_string(run.id) + " (" + run.kind + " of " + run.serviceId +
                   (run.attempts > 1 ? ", attempt " + std::to_string(run.attempts) : "") + ")";
  Log(id + " started: " + GroupNames(run.groups));

  checks::RunResult result;
  std::string error, password, user;
  std::optional<ServiceRecord> rec = Db([&](Store& store) { return store.FindService(run.serviceId); });
  if (!rec || rec->status != Status::Approved) {
    error = "the service is no longer approved";
  } else {
    ctx.service = *rec;
    const Particulars& p = rec->particulars;
    checks::Particulars cp;
    cp.domain = GbkToUtf8Lenient(p.domain);
    cp.smtpHost = GbkToUtf8Lenient(p.smtp);
    cp.pop3Host = GbkToUtf8Lenient(p.pop3);
    cp.testUser = user = GbkToUtf8Lenient(p.testUser);
    try {
      cp.testPassword = password = Db([&](Store& store) { return store.TestPassword(run.serviceId); }).value_or("");
    } catch (const SealError& e) {
      // Not the customer's fault: no check runs with a password we cannot read.
      Log(std::string(kLogError) + "operator: " + e.what() + "; check storage.key_file");
      error = "the service's test password could not be read on the server (an operator has been told)";
    }
    checks::Groups g{run.groups.dns, run.groups.smtp, run.groups.pop3, run.groups.send, run.groups.recv};
    checks::Settings settings;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      settings = options_.settings;
    }
    if (error.empty()) {
      try {
        result = options_.runner(cp, g, settings);
      } catch (const std::exception& e) {
        error = std::string("the check engine failed: ") + e.what();
      }
    }
  }
  int64_t finished = options_.clock();
  ctx.finishedText = FormatLocal(finished);
  ctx.run.finishedAt = finished;
  StoredReport report;
  if (error.empty()) {
    // What the report compares with.
    ctx.certWarnDays = options_.settings.certWarnDays;
    Db([&](Store& store) {
      ctx.previous = store.PreviousRun(run.serviceId, run.groups, run.id);
      if (run.kind == "monitor") {
        ctx.history = store.RecentMonitoring(run.serviceId, run.id, kHistoryRuns - 1);
        ctx.changesOnly = store.ChangesOnly(run.serviceId);
        ctx.lastMailedMonitoring = store.LastMailedMonitoring(run.serviceId);
      }
    });
    report = options_.composer(ctx, result);
  }
  for (StoredItem& it : report.items) it.transcript = RedactTranscript(it.transcript, user, password);
  error = RedactTranscript(error, user, password);  // the engine's complaint goes to the log
  std::string verdict = error.empty() ? VerdictName(result.overall) : "";
  bool stored = false;
  try {
    stored = Db([&](Store& store) {
      return store.InTransaction([&] {
        bool mail = options_.sender && !report.quiet;
        bool done = store.FinishRun(run.id, error.empty() ? RunState::Done : RunState::Failed, verdict, error,
                                    finished, report, error.empty() && run.kind == "monitor" ? ctx.finishedText : "",
                                    mail, run.attempts);
        if (done && error.empty()) {
          store.SaveReportExtras(run.id, report);
          if (options_.sender && report.quiet) store.SetMailStatus(run.id, "not mailed: no change (changes only)");
        }
        return done;
      });
    });
  } catch (const StoreError& e) {
    // The result does not fit (a full disk): the run ends failed and says
    // why; should even that fail, the thread ends the process.
    error = std::string("its result could not be stored: ") + e.what();
    stored = Db([&](Store& store) {
      return store.FinishRun(run.id, RunState::Failed, "", error, finished, {}, "", false, run.attempts);
    });
  }
  if (!stored) {
    Log(id + " ended after it was given up; its result is dropped");
    return;
  }
  if (options_.finished) options_.finished(static_cast<double>(finished - run.startedAt), error.empty());
  Log(id + (error.empty() ? " done: " + verdict : " failed: " + error) +
      (error.empty() && options_.sender ? (report.quiet ? "; no change, not mailed" : "; report queued") : ""));
  if (error.empty() && options_.mailQueued) options_.mailQueued();
}

}  // namespace server
