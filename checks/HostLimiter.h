#pragma once
// At most so many connections to one address at a time, over every run that
// shares the limiter: a provider whose one MX serves thousands of customers
// is not met with thousands of connections. The server's limiter counts
// over every process on its database.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace checks {

class HostLimiter {
 public:
  virtual ~HostLimiter() = default;
  // Waits for a place for one more connection to address until `until`;
  // false when none came in time.
  virtual bool Acquire(const std::string& address, std::chrono::steady_clock::time_point until) = 0;
  virtual void Release(const std::string& address) = 0;
};

// The limit within one process.
class LocalHostLimiter : public HostLimiter {
 public:
  explicit LocalHostLimiter(int perAddress) : limit_(perAddress < 1 ? 1 : perAddress) {}
  bool Acquire(const std::string& address, std::chrono::steady_clock::time_point until) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!freed_.wait_until(lock, until, [&] { return open_[address] < limit_; })) return false;
    ++open_[address];
    return true;
  }
  void Release(const std::string& address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(address);
    if (it != open_.end() && --it->second <= 0) open_.erase(it);
    freed_.notify_all();
  }

 private:
  int limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, int> open_;
};

// One connection's place, given back when it ends.
class HostPermit {
 public:
  HostPermit(HostLimiter* limiter, std::string address, std::chrono::steady_clock::time_point until)
      : limiter_(limiter), address_(std::move(address)) {
    held_ = !limiter_ || limiter_->Acquire(address_, until);
  }
  ~HostPermit() {
    if (limiter_ && held_) limiter_->Release(address_);
  }
  HostPermit(const HostPermit&) = delete;
  HostPermit& operator=(const HostPermit&) = delete;
  explicit operator bool() const { return held_; }

 private:
  HostLimiter* limiter_;
  std::string address_;
  bool held_ = false;
};

}  // namespace checks
