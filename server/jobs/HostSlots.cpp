#include "server/jobs/HostSlots.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "server/jobs/Retry.h"

namespace server {

std::string NewOwnerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(getpid()) + ":" + NewServiceId().substr(2, 8);
}

StoreHostLimiter::StoreHostLimiter(const std::string& locator, const std::string& keyFile, int perAddress,
                                   int64_t holdSeconds)
    : pool_(locator, keyFile, 2),
      limit_(std::max(1, perAddress)),
      holdSeconds_(holdSeconds),
      owner_(NewOwnerName()) {}

bool StoreHostLimiter::Acquire(const std::string& address, std::chrono::steady_clock::time_point until) {
  std::chrono::milliseconds pause{20};
  for (int round = 0; round < 100000; ++round) {
    std::string holder;
    {
      // This process's own places are counted here first, without the store.
      std::unique_lock<std::mutex> lock(mutex_);
      if (!freed_.wait_until(lock, until, [&] { return static_cast<int>(held_[address].size()) < limit_; }))
        return false;
      holder = owner_ + ":" + std::to_string(++next_);
    }
    int64_t now = std::time(nullptr);
    bool taken = true;
    try {
      RetryLimits brief{std::chrono::seconds(2), std::chrono::seconds(1)};
      taken = RetryStore(
          [&] {
            return pool_.With([&](Store& s) { return s.TakeHostSlot(address, holder, limit_, now, now + holdSeconds_); });
          },
          brief);
    } catch (const StoreError&) {
      // The store is away: the limit holds within this process only, and
      // the run goes on rather than fail for a reason not the customer's.
      taken = true;
    }
    if (taken) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_[address].push_back(holder);
      return true;
    }
    if (std::chrono::steady_clock::now() + pause >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(500));
  }
  return false;
}

void StoreHostLimiter::Release(const std::string& address) {
  std::string holder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(address);
    if (it == held_.end() || it->second.empty()) return;
    holder = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) held_.erase(it);
  }
  freed_.notify_all();
  try {
    pool_.With([&](Store& s) {
      s.FreeHostSlot(holder);
      return 0;
    });
  } catch (const StoreError&) {
    // Left to run out at its time.
  }
}

}  // namespace server
