#include "server/jobs/Outbox.h"

#include <unistd.h>

#include <algorithm>

#include "server/Log.h"
#include "server/Server.h"
#include "server/report/Text.h"

namespace server {

Outbox::Outbox(OutboxOptions options) : options_(std::move(options)) {}

Outbox::~Outbox() { Stop(); }

void Outbox::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void Outbox::Wake() { wake_.notify_all(); }

void Outbox::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Outbox::Log(const std::string& line) {
  if (!options_.log) return;
  // A priority marker goes before the time stamp.
  bool marked = line.size() >= 3 && line[0] == '<' && line[2] == '>';
  *options_.log << (marked ? line.substr(0, 3) : "") << FormatLocal(options_.clock()) << " "
                << (marked ? line.substr(3) : line) << std::endl;
}

void Outbox::Loop() {
  try {
    std::unique_ptr<Store> opened = RetryStore([&] { return OpenStore(options_.database, options_.keyFile); });
    Store& store = *opened;
    std::unique_lock<std::mutex> lock(mutex_);
    bool leading = false;
    while (!stopping_) {
      lock.unlock();
      // One sender over shared data, so that no report goes out twice; the
      // others stand by and take over when its connection goes.
      bool lead = RetryStore([&] { return store.TryLead("outbox"); });
      if (lead != leading) Log(lead ? "outbox sending" : "outbox standing by: another process sends");
      leading = lead;
      std::optional<RunRow> due;
      if (lead) due = RetryStore([&] { return store.NextMail(options_.clock()); });
      if (due) Deliver(store, *due);
      lock.lock();
      // Reports queued by another process (resend) are found by looking
      // again after a while.
      if (!due) wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    }
  } catch (const std::exception& e) {
    std::string why = std::string("the outbox cannot go on: ") + e.what();
    Log(kLogError + why);
    if (options_.fatal) {
      options_.fatal(why);
    } else {
      _exit(kExitFailure);
    }
  }
}

void Outbox::Deliver(Store& store, const RunRow& run) {
  RunContext ctx;
  ctx.run = run;
  ctx.service = RetryStore([&] { return store.FindService(run.serviceId); }).value_or(ServiceRecord{});
  ctx.service.particulars.email = run.mailTo;  // as the service was when the run ended
  ctx.startedText = FormatLocal(run.startedAt);
  ctx.finishedText = FormatLocal(run.finishedAt);
  StoredReport report = RetryStore([&] {
    StoredReport r = store.Report(run.id).value_or(StoredReport{});
    store.LoadReportExtras(run.id, r);
    return r;
  });
  std::string what = "run " + std::to_string(run.id) + " report";
  int attempt = run.mailAttempts + 1;
  try {
    std::string status = options_.sender(ctx, report);
    RetryStore([&] { store.MailSent(run.id, status, options_.clock()); });
    Log(what + " " + status);
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    std::string reason = OneLine(e.what());
    int64_t next = 0;
    if (attempt < options_.maxAttempts) {
      int64_t delay = options_.retrySeconds << std::min(attempt - 1, 20);
      next = options_.clock() + std::min<int64_t>(delay, 3600);
    }
    RetryStore([&] { store.MailFailed(run.id, reason, next); });
    Log(std::string(next ? kLogWarning : kLogError) + what + " not sent (attempt " + std::to_string(attempt) +
        "): " + reason +
        (next ? "; next try at " + FormatLocal(next) : "; given up"));
  }
}

}  // namespace server
