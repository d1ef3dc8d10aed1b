#include "server/Workers.h"

#include <ctime>

#include "server/Text.h"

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

// The engine already writes "***" for secrets; this catches the password
// should any text still carry it (a server echoing it, an error message).
void Redact(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
}

void Redact(StoredReport& r, const std::string& secret) {
  Redact(r.subject, secret);
  Redact(r.body, secret);
  for (StoredItem& it : r.items) {
    Redact(it.reason, secret);
    Redact(it.advice, secret);
    Redact(it.transcript, secret);
  }
}

}  // namespace

std::string FormatLocal(int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Workers::Workers(WorkerOptions options) : options_(std::move(options)) {}

Workers::~Workers() { Stop(std::chrono::hours(1)); }

void Workers::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < options_.workers; ++i) {
    ++alive_;
    threads_.emplace_back([this, i] { Loop(i); });
  }
}

void Workers::Wake() { wake_.notify_all(); }

bool Workers::Stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    if (!idle_.wait_for(lock, grace, [&] { return alive_ == 0; })) {
      // Runs still under way: leave them; the next start marks them failed.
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
  *options_.log << FormatLocal(options_.clock()) << " " << line << std::endl;
}

void Workers::Loop(int index) {
  try {
    Store store(options_.database, options_.keyFile);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
      }
      std::optional<RunRow> run = store.ClaimRun(options_.clock());
      if (!run) {
        // Runs queued by another process (the admin command) are found by
        // looking again after a while.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
        continue;
      }
      Carry(store, *run);
    }
  } catch (const std::exception& e) {
    Log("worker " + std::to_string(index) + " stopped: " + e.what());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --alive_;
  idle_.notify_all();
}

void Workers::Carry(Store& store, const RunRow& run) {
  RunContext ctx;
  ctx.run = run;
  ctx.startedText = FormatLocal(run.startedAt);
  std::string id = "run " + std::to_string(run.id) + " (" + run.kind + " of " + run.serviceId + ")";
  Log(id + " started: " + GroupNames(run.groups));

  checks::RunResult result;
  std::string error, password;
  std::optional<ServiceRecord> rec = store.FindService(run.serviceId);
  if (!rec || rec->status != Status::Approved) {
    error = "the service is no longer approved";
  } else {
    ctx.service = *rec;
    const Particulars& p = rec->particulars;
    checks::Particulars cp;
    cp.domain = GbkToUtf8Lenient(p.domain);
    cp.smtpHost = GbkToUtf8Lenient(p.smtp);
    cp.pop3Host = GbkToUtf8Lenient(p.pop3);
    cp.testUser = GbkToUtf8Lenient(p.testUser);
    cp.testPassword = password = store.TestPassword(run.serviceId).value_or("");
    checks::Groups g{run.groups.dns, run.groups.smtp, run.groups.pop3, run.groups.send, run.groups.recv};
    try {
      result = options_.runner(cp, g, options_.settings);
    } catch (const std::exception& e) {
      error = std::string("the check engine failed: ") + e.what();
    }
  }
  int64_t finished = options_.clock();
  ctx.finishedText = FormatLocal(finished);
  StoredReport report;
  if (error.empty()) report = options_.composer(ctx, result);
  Redact(report, password);
  Redact(error, password);
  std::string verdict = error.empty() ? VerdictName(result.overall) : "";
  if (!store.FinishRun(run.id, error.empty() ? RunState::Done : RunState::Failed, verdict, error, finished, report,
                       error.empty() && run.kind == "monitor" ? ctx.finishedText : "")) {
    Log(id + " ended after it was marked failed; its result is dropped");
    return;
  }
  Log(id + (error.empty() ? " done: " + verdict : " failed: " + error));
  if (!error.empty()) return;

  std::string status = "not sent: no relay configured";
  if (options_.sender) {
    try {
      status = options_.sender(ctx, report);
    } catch (const std::exception& e) {
      status = std::string("not sent: ") + e.what();
    }
  }
  store.SetMailStatus(run.id, status);
  Log(id + " report " + status);
}

}  // namespace server
