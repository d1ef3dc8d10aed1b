#pragma once
// The engine's limit of connections per target address, held in the store
// so that it counts over every process on the database. A place is taken
// for at most a run's length: a process that dies leaves none behind for
// longer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "checks/HostLimiter.h"
#include "server/store/Pool.h"

namespace server {

// A name for this process's holdings in shared data ("host:pid:random").
std::string NewOwnerName();

class StoreHostLimiter : public checks::HostLimiter {
 public:
  StoreHostLimiter(const std::string& locator, const std::string& keyFile, int perAddress, int64_t holdSeconds);
  bool Acquire(const std::string& address, std::chrono::steady_clock::time_point until) override;
  void Release(const std::string& address) override;

 private:
  StorePool pool_;
  int limit_;
  int64_t holdSeconds_;
  std::string owner_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, std::vector<std::string>> held_;  // address: this process's places
  int64_t next_ = 0;
};

}  // namespace server
