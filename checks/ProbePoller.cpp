#include "checks/ProbePoller.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <sstream>

namespace checks {

struct ProbePoller::Waiter {
  Target target;
  std::vector<Awaited>* awaited;  // the run's own, written under mu_ while it waits
  Clock::time_point until;        // its last look at the mailbox is due then
  Clock::time_point hard;         // it stops waiting for the thread then
  bool inRound = false;           // it was there when the round under way began
  bool retried = false;           // a failed login is tried once more
  bool read = false;              // a session read the mailbox to the end for it
  bool done = false;
  std::string first, last;        // the first sessions it relied on, and the last
  PollOutcome out;
};

struct ProbePoller::Round {
  Target target;                        // the newest waiter's: vetted by its run
  std::map<std::string, bool> tokens;   // every token still awaited: keep the whole message?
  Clock::time_point started, deadline;
};

ProbePoller::ProbePoller(const Settings& s) : s_(s) {
  // The thread takes no signal: whoever made the poller may not have blocked
  // them yet (the server's one signal thread waits for them).
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ProbePoller::~ProbePoller() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cancel_ = true;
  wake_.notify_all();
  settled_.notify_all();
  thread_.join();
}

bool ProbePoller::Serves(const Settings& s) const {
  return s.probePop3Host == s_.probePop3Host && s.probePop3Port == s_.probePop3Port && s.probeUser == s_.probeUser &&
         s.probePassword == s_.probePassword && s.caFile == s_.caFile && s.connectTimeout == s_.connectTimeout &&
         s.stepTimeout == s_.stepTimeout && s.pollInterval == s_.pollInterval && s.maxReplyBytes == s_.maxReplyBytes;
}

PollOutcome ProbePoller::Await(const Context& ctx, const Target& t, std::vector<Awaited>& awaited,
                               Clock::time_point until) {
  Waiter w;
  w.target = t;
  w.awaited = &awaited;
  w.until = std::min(until, ctx.deadline);
  // Past its last look, a session that hangs is not waited for long.
  w.hard = std::min(w.until + s_.pollInterval + s_.connectTimeout + s_.stepTimeout, ctx.deadline);
  if (std::all_of(awaited.begin(), awaited.end(), [](const Awaited& a) { return a.found; })) return {};
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return {};
  waiters_.push_back(&w);
  arrived_ = true;
  wake_.notify_one();
  settled_.wait_until(lock, w.hard, [&] { return w.done || stopping_; });
  if (!w.done) {
    waiters_.remove(&w);
    w.out.transcript = w.first + (w.last.empty() ? "" : "* ...\n" + w.last);
  }
  return w.out;
}

void ProbePoller::Loop() {
  // As AwaitMessages keeps them for one run: pauses grow from the poll
  // interval to at most 10 s, from the start again when a run comes; never
  // two logins closer than the poll interval, whoever waits.
  const auto interval = std::chrono::duration_cast<Clock::duration>(s_.pollInterval);
  const auto longest = std::max<Clock::duration>(interval, std::chrono::seconds(10));
  auto pause = interval;
  std::optional<Clock::time_point> last;  // when the last session ended
  Clock::time_point next{};
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (waiters_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !waiters_.empty(); });
      continue;
    }
    if (arrived_) {
      arrived_ = false;
      pause = interval;
      if (last) next = *last + interval;
    }
    Clock::time_point at = last ? next : Clock::now();
    // A waiter's last look is due at its own end.
    for (const Waiter* w : waiters_) at = std::min(at, w->until);
    if (last) at = std::max(at, *last + interval);
    if (Clock::now() < at) {
      wake_.wait_until(lock, at, [&] { return stopping_ || arrived_; });
      continue;
    }
    Round round;
    round.started = Clock::now();
    round.deadline = round.started;
    for (Waiter* w : waiters_) {
      w->inRound = true;
      round.deadline = std::max(round.deadline, w->hard);
      for (const Awaited& a : *w->awaited) {
        if (!a.found) round.tokens[a.token] = round.tokens[a.token] || a.keep;
      }
    }
    round.target = waiters_.back()->target;
    lock.unlock();
    Session session = Read(round);
    lock.lock();
    last = Clock::now();
    next = *last + pause;
    Settle(session, round, pause);
    pause = std::min<Clock::duration>(pause * 3 / 2, longest);
  }
}

void ProbePoller::Settle(const Session& session, const Round& round, const Clock::duration& pause) {
  const auto now = Clock::now();
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it;
    if (!w.inRound) {
      ++it;
      continue;
    }
    w.inRound = false;
    if (!session.loggedIn) {
      if (!w.retried && session.code != "auth.no_tls" && now + pause < w.until) {
        w.retried = true;
        w.first += session.transcript + "* (the login is tried once more)\n";
        ++it;
        continue;
      }
      w.out.code = session.code;
      w.out.args = session.args;
      w.out.transcript = w.first + session.transcript;
    } else {
      bool all = true;
      for (Awaited& a : *w.awaited) {
        auto f = a.found ? session.found.end() : session.found.find(a.token);
        if (f != session.found.end()) {
          a.found = true;
          a.foundAt = f->second.at;
          if (a.keep) a.message = f->second.message;
        }
        all = all && a.found;
      }
      if (!w.read) {
        w.first += session.transcript;
        w.read = true;
      } else {
        w.last = session.transcript;
      }
      // Not all there, and this was its last look: its wait is over.
      if (!all && round.started < w.until) {
        ++it;
        continue;
      }
      w.out.transcript = w.first + (w.last.empty() ? "" : "* ...\n" + w.last);
    }
    w.done = true;
    it = waiters_.erase(it);
  }
  settled_.notify_all();
}

ProbePoller::Session ProbePoller::Read(const Round& round) {
  Session out;
  Context ctx{none_, s_, round.deadline, {}, {}, &cancel_};
  Transfer x(ctx, round.target, "pop3", "", Tls::Required);
  x.Login(s_.probeUser, s_.probePassword);
  CURLcode rc = pop3::Simple(x, "STAT");
  if (rc != CURLE_OK) {
    std::tie(out.code, out.args) = pop3::LoginFailure(x, rc);
    out.transcript = x.Log().Text();
    return out;
  }
  out.loggedIn = true;
  long count = 0;
  try {
    count = std::stol(pop3::SecondWord(x.Log().LastReply()));
  } catch (...) {
    count = 0;
  }
  // One listing of unique ids: a message read in an earlier round is known
  // by its id, as new tokens may have been registered since. UIDL and TOP are
  // optional in POP3: without them the newest messages are read every round.
  std::map<long, std::string> uids;
  if (uidl_ && count > 0) {
    rc = pop3::Multiline(x, "UIDL");
    if (rc == CURLE_OK) {
      std::istringstream lines(x.Body());
      long n = 0;
      std::string uid;
      while (lines >> n >> uid) uids[n] = uid;
      std::map<std::string, std::string> kept;
      for (const auto& [n, id] : uids) {
        if (auto it = seen_.find(id); it != seen_.end()) kept.insert(*it);
      }
      seen_.swap(kept);
    } else if (x.Log().LastReply().rfind("-ERR", 0) == 0 || x.Explain(rc).first == "reply.too_long") {
      uidl_ = false;
      seen_.clear();
    } else {
      out.transcript = x.Log().Text();
      return out;
    }
  }
  for (long i = count; i > 0 && i > count - pop3::kNewest && !ctx.Expired(); --i) {
    const std::string n = std::to_string(i);
    const auto id = uids.find(i);
    std::string token, whole;
    auto known = id == uids.end() ? seen_.end() : seen_.find(id->second);
    if (known != seen_.end()) {
      token = known->second;
    } else {
      rc = pop3::Multiline(x, top_ ? "TOP " + n + " 0" : "RETR " + n);
      if (rc != CURLE_OK && top_ && x.Log().LastReply().rfind("-ERR", 0) == 0) {
        top_ = false;
        rc = pop3::Multiline(x, "RETR " + n);
      }
      if (rc != CURLE_OK) break;
      token = pop3::TokenOf(x.Body());
      if (!top_) whole = x.Body();
      if (id != uids.end()) seen_[id->second] = token;
    }
    auto wanted = token.empty() ? round.tokens.end() : round.tokens.find(token);
    const bool ours = wanted != round.tokens.end() && !out.found.count(token);
    if (ours) {
      Found f{Clock::now(), {}};
      if (wanted->second) {
        if (whole.empty() && pop3::Multiline(x, "RETR " + n) == CURLE_OK) whole = x.Body();
        f.message = whole;
      }
      out.found.emplace(token, std::move(f));
    }
    // Ours, or one a run gave up on long ago; nothing else is touched.
    if (ours || pop3::Late(token)) pop3::Simple(x, "DELE " + n);
  }
  out.transcript = x.Log().Text();
  // The session ends (QUIT, deletions take effect) as `x` goes.
  return out;
}

}  // namespace checks
