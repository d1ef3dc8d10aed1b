#pragma once
// The outbox: reports that finished runs queued in the same transaction as
// their result, delivered by one sender thread. A failed attempt is tried
// again later (the delay doubles, up to an hour) until maxAttempts, then
// the report is "failed" with the relay's last complaint. Each state shows
// in the runs command; "resend RUN" queues a report again. A crash between
// an attempt and its record sends that report once more, never loses it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "server/jobs/Retry.h"
#include "server/jobs/Workers.h"

namespace server {

struct OutboxOptions {
  std::string database, keyFile;
  Sender sender;
  int64_t retrySeconds = 60;  // delay after the first failed attempt
  int maxAttempts = 8;
  std::function<int64_t()> clock;
  std::ostream* log = nullptr;
  FatalHandler fatal;  // empty: log and end the process
};

class Outbox {
 public:
  explicit Outbox(OutboxOptions options);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void Start();
  void Wake();  // a report was queued
  void Stop();

 private:
  void Loop();
  void Deliver(Store& store, const RunRow& run);
  void Log(const std::string& line);

  OutboxOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace server
