#pragma once
// A few store connections shared by many runs: a run holds one only for the
// length of a store call, so the runs in flight are not bounded by what the
// database allows in connections.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/store/Store.h"

namespace server {

class StorePool {
 public:
  StorePool(std::string locator, std::string keyFile, int size)
      : locator_(std::move(locator)), keyFile_(std::move(keyFile)), size_(size < 1 ? 1 : size) {}
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // Runs work(store) on a connection of the pool, waiting for a free one.
  template <class F>
  auto With(F&& work) {
    struct Borrowed {
      StorePool& pool;
      std::unique_ptr<Store> store;
      ~Borrowed() { pool.Give(std::move(store)); }
    } b{*this, Take()};
    return work(*b.store);
  }

 private:
  std::unique_ptr<Store> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      std::unique_ptr<Store> s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
    ++open_;
    lock.unlock();
    try {
      return OpenStore(locator_, keyFile_);
    } catch (...) {
      lock.lock();
      --open_;
      free_.notify_one();
      throw;
    }
  }
  // A store stays usable after a call that threw (its transaction rolled
  // back; a lost connection is made again by the store itself).
  void Give(std::unique_ptr<Store> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(s));
    free_.notify_one();
  }

  std::string locator_, keyFile_;
  int size_;
  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<Store>> idle_;
  int open_ = 0;
};

}  // namespace server
