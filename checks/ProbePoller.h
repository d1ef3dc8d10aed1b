#pragma once
// One reader of the service's probe mailbox for all the runs of a process.
// Runs hand it the tokens they wait for and block; its one thread logs in
// only while somebody waits, at the pauses AwaitMessages would keep for the
// earliest waiter, and gives each run the messages carrying its tokens. So
// hundreds of runs in flight cost about one login a poll round, not one each.

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checks/Pop3.h"

namespace checks {

class ProbePoller {
 public:
  // The login (probeUser, probePassword) and the bounds of every session
  // (caFile, connectTimeout, stepTimeout, pollInterval, maxReplyBytes) are
  // taken from `s`; the host comes with each wait, vetted by its run.
  explicit ProbePoller(const Settings& s);
  // Stops the thread (a session under way is cut short) and waits for it.
  ~ProbePoller();
  ProbePoller(const ProbePoller&) = delete;
  ProbePoller& operator=(const ProbePoller&) = delete;

  // Whether this poller reads the mailbox, as `s` names it, with the same
  // bounds: a poller built from other settings must not serve the run.
  bool Serves(const Settings& s) const;

  // As AwaitMessages for the probe mailbox: blocks until every token of
  // `awaited` has arrived or `until` (at most the run's deadline) passes.
  // `t` is the probe's POP3 host as the run resolved and vetted it; a
  // session connects only to the addresses of the target it was given.
  PollOutcome Await(const Context& ctx, const Target& t, std::vector<Awaited>& awaited, Clock::time_point until);

 private:
  struct Waiter;
  struct Round;
  struct Found {
    Clock::time_point at;
    std::string message;
  };
  struct Session {
    bool loggedIn = false;
    std::string code;
    std::vector<std::string> args;
    std::string transcript;
    std::map<std::string, Found> found;  // by token
  };

  void Loop();
  Session Read(const Round& round);
  // Hands a session's findings to the waiters it was read for; ends the waits it answers.
  void Settle(const Session& session, const Round& round, const Clock::duration& pause);

  const Settings s_;
  const Particulars none_{};

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the thread: a new waiter, or the end
  std::condition_variable settled_;  // the waiters: a round has ended
  std::list<Waiter*> waiters_;
  bool arrived_ = false;             // a waiter came since the thread last looked
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};  // cuts a session short

  // The thread's own: what the server turned out to offer, what it has read.
  bool uidl_ = true, top_ = true;
  std::map<std::string, std::string> seen_;  // unique id -> token ("" for none)

  std::thread thread_;
};

}  // namespace checks
