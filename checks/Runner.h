#pragma once
// The bookkeeping of one run: which items were asked for, their results as
// they finish (reported to the progress callback one at a time).

#include <array>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>

#include "checks/Items.h"

namespace checks {

constexpr size_t kItemCount = static_cast<size_t>(ItemId::DnsDane) + 1;

class Runner {
 public:
  Runner(Context& ctx, const Groups& g, const Progress& progress) : ctx_(ctx), groups_(g), progress_(progress) {}

  bool Asked(ItemId id) const {
    switch (GroupOf(id)) {
      case Group::Dns: return groups_.dns;
      case Group::Smtp: return groups_.smtp;
      case Group::Pop3: return groups_.pop3;
      case Group::Send: return groups_.send;
      case Group::Recv: return groups_.recv;
    }
    return false;
  }

  // Records an item's result; `started` gives its elapsed time.
  void Finish(ItemResult r, Clock::time_point started) {
    if (!Asked(r.id)) return;
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = results_[static_cast<size_t>(r.id)];
    if (slot) return;
    slot = r;
    if (progress_) progress_(r);
  }

  // Runs an item unless the deadline has passed; gives its result to Finish.
  template <class F>
  ItemResult Item(ItemId id, F&& f) {
    return Item(id, Clock::now(), std::forward<F>(f));
  }
  template <class F>
  ItemResult Item(ItemId id, Clock::time_point started, F&& f) {
    ItemResult r = ctx_.Expired() ? Make(id, Verdict::NotRun, "deadline") : f();
    r.id = id;
    Finish(r, started);
    return r;
  }

  std::vector<ItemResult> Results() {
    std::vector<ItemResult> out;
    for (size_t i = 0; i < kItemCount; ++i) {
      auto id = static_cast<ItemId>(i);
      if (!Asked(id)) continue;
      out.push_back(results_[i] ? *results_[i] : Make(id, Verdict::NotRun, "deadline"));
    }
    return out;
  }

  Context& ctx_;
  Groups groups_;
  const Progress& progress_;
  std::mutex mu_;
  std::array<std::optional<ItemResult>, kItemCount> results_;
};

inline Resolver NewResolver(const Context& ctx) {
  return Resolver(ctx.s.resolver, ctx.s.resolverPort, ctx.Bound(ctx.s.stepTimeout), ctx.deadline);
}

// A gate from an item's result: shut by that item when it was asked for,
// by its failure otherwise.
inline Gate GateOf(const Runner& run, const ItemResult& r) {
  if (r.verdict == Verdict::Pass || r.verdict == Verdict::Warning) return Passed();
  if (run.Asked(r.id)) return FailedItem(r.id);
  return FailedWith(r.code, r.args);
}

// A gate for what a task could not finish: it threw, which no step should.
template <class T>
T Broken() {
  T t{};
  if constexpr (std::is_same_v<T, Gate>) {
    t = FailedWith("transfer.error", {"", "internal error"});
  } else {
    t.gate = FailedWith("transfer.error", {"", "internal error"});
  }
  return t;
}

// Runs `f`; should it throw, the promise still gets `fallback`, so that no
// dependent item waits for ever.
template <class T, class F>
auto Guarded(std::promise<T>& p, T fallback, F f) {
  return [&p, fallback = std::move(fallback), f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
      try {
        p.set_value(std::move(fallback));
      } catch (const std::future_error&) {
        // It had its value already.
      }
    }
  };
}

}  // namespace checks
