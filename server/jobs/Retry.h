#pragma once
// Store calls of the workers, the scheduler and the outbox, tried again with
// back-off while the database is busy (a backup, an administrator's command,
// a long read) or the disk fails. The waiting is bounded: what still fails
// after it is thrown to the caller, whose thread then ends the process.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "server/store/Store.h"

namespace server {

struct RetryLimits {
  std::chrono::milliseconds contention{std::chrono::minutes(2)};  // the database is locked
  std::chrono::milliseconds storage{std::chrono::seconds(3)};     // full disk, I/O error
};

// A thread that cannot go on: logs why and ends the process non-zero, so
// that its supervisor (systemd) starts it again. Tests put their own here.
using FatalHandler = std::function<void(const std::string& why)>;

template <class F>
auto RetryStore(F&& work, const RetryLimits& limits = {}) {
  auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds delay{50};
  for (;;) {
    try {
      return work();
    } catch (const StoreError& e) {
      if (!e.Contention() && !e.Storage()) throw;
      auto limit = e.Contention() ? limits.contention : limits.storage;
      if (std::chrono::steady_clock::now() - start + delay > limit) throw;
      std::this_thread::sleep_for(delay);
      delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(2));
    }
  }
}

}  // namespace server
