/*
 * Sends test messages over SMTP, waits for them over POP3 and turns what happens into one result
 * per item. RunFlows starts a thread for each group asked for, and both work on one Flows object
 * on its stack. When both groups run, the internal message goes out once: the sending side passes
 * its outcome to the receiving side through two promises. Inside waits on these without a time
 * limit, so each way out of the sending side has to fulfil both. Gates from earlier checks decide
 * whether a step is tried or its items are reported through Blocked.
 */
#include "checks/Flows.h"

#include <cstdio>
#include <thread>

#include "checks/MailAuth.h"
#include "checks/Pop3.h"
#include "checks/ProbePoller.h"
#include "checks/Smtp.h"

namespace checks {

namespace {

std::string Seconds(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
  return buf;
}

// Rounds up, so a short wait is not shown as 0: 1500 ms gives (1500 + 999) / 1000 = 2, while 60000
// ms stays 60.
std::string WholeSeconds(std::chrono::milliseconds ms) { return std::to_string((ms.count() + 999) / 1000); }

// A temporary refusal of the envelope by the receiving server.
bool Greylisted(const ItemResult& r) {
  // The third argument is read as the server's reply: one starting with "450" counts, one starting
  // with "421" does not, since that code announces that the server is closing the connection. The
  // size and emptiness tests come first because they guard the indexing.
  return r.code == "server.rejected" && r.args.size() >= 3 && !r.args[2].empty() && r.args[2][0] == '4' &&
         r.args[2].rfind("421", 0) != 0;
}

// The verdict on a message waited for.
ItemResult Arrival(const Context& ctx, ItemId id, const std::string& address, const Awaited& a,
                   const PollOutcome& poll, const ItemResult& sent) {
  // The order of the cases matters. One poll can serve two messages, so a message that was found
  // passes even if the poll failed afterwards. The deadline is tested before "not_arrived", which
  // names the full delivery time-out and would be untrue of a wait cut short.
  ItemResult r;
  if (a.found) {
    r = Make(id, Verdict::Pass, "arrived", {address, Seconds(a.foundAt - a.sentAt)});
    AddFigure(r, "delivery_ms",
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(a.foundAt - a.sentAt).count()));
  } else if (!poll.code.empty()) {
    r = Make(id, Verdict::Fail, poll.code, poll.args);
  } else if (ctx.Expired()) {
    r = Make(id, Verdict::Fail, "deadline");
  } else {
    r = Make(id, Verdict::Fail, "not_arrived", {address, WholeSeconds(ctx.s.deliveryTimeout)});
  }
  AddFigure(r, "token", a.token);
  r.transcript = sent.transcript + poll.transcript;
  return r;
}

struct Flows {
  Runner& run;
  Context& ctx;
  std::shared_future<Gate> smtp, pop3;
  std::shared_future<MxInfo> mx;
  std::promise<Gate> internalPromise;  // the message sent to the test account by the sending group
  // The result behind internalPromise; Arrival puts its transcript in front of the poll's.
  std::promise<ItemResult> internalSent;

  void Send() {
    const Particulars& p = ctx.p;
    Gate g = smtp.get();
    if (!g.ok) {
      for (auto id : {ItemId::SendInternal, ItemId::SendExternal, ItemId::SendAuth, ItemId::SendPath})
        run.Item(id, [&] { return Blocked(id, g); });
      // The receiving side gets the same closed gate, so RecvInternal is reported with the cause
      // that stopped sending.
      internalSent.set_value({});
      return internalPromise.set_value(g);
    }
    // On the session the authentication check logged in, the two messages go
    // one after the other; otherwise side by side on sessions of their own.
    Transfer* session = g.session.get();
    // The task refers to g on this stack. The future is declared after g, and the destructor of a
    // future from std::async waits for its task, so g outlives the task even when an exception
    // leaves Send early.
    std::future<void> external;
    if (!session) external = std::async(std::launch::async, [&] { SendExternal(g.target, nullptr); });
    Gate inside;
    ItemResult sentResult;
    run.Item(ItemId::SendInternal, [&] {
      Message m{ctx.TestAddress(), ctx.TestAddress(), NewToken(), "internal"};
      // Taken before the transfer, so the delivery time includes the SMTP exchange.
      auto sentAt = Clock::now();
      sentResult = SendMessage(ctx, g.target, m, true, ItemId::SendInternal, session);
      // On failure the gate names the SendInternal item instead of repeating its code, so
      // RecvInternal becomes NotRun with a pointer to that item.
      inside = sentResult.verdict == Verdict::Pass ? Passed() : FailedItem(ItemId::SendInternal);
      inside.token = m.token;
      inside.sentAt = sentAt;
      return sentResult;
    });
    // No token means the lambda above did not reach the line that sets it, so there is no message
    // to wait for.
    if (inside.token.empty()) inside = FailedWith("deadline", {});
    // The session is free now that the internal transfer is over. The external one still gets a
    // thread of its own, so the promises below are fulfilled without waiting for it.
    if (session) external = std::async(std::launch::async, [&] { SendExternal(g.target, session); });
    internalSent.set_value(sentResult);
    internalPromise.set_value(inside);
    // Without the receiving group nobody reads the test account: take our
    // message out of it again (the verdict is already given).
    Gate box = pop3.get();
    // With the receiving group asked for, Recv waits for this token itself, so the mailbox is read
    // here only without it.
    if (!run.groups_.recv && inside.ok && box.ok && !box.target.host.empty()) {
      std::vector<Awaited> list{{inside.token, inside.sentAt}};
      AwaitMessages(ctx, {box.target, p.testUser, p.testPassword}, list, inside.sentAt + ctx.s.deliveryTimeout);
    }
    external.get();
  }

  // Carries three items in a row: SendExternal delivers to the probe mailbox, then SendAuth and
  // SendPath judge the text that arrived there. A null session is passed when the authentication
  // check left none open.
  void SendExternal(const Target& smtpHost, Transfer* session) {
    std::string arrived;  // the message as the probe received it
    ItemResult external = run.Item(ItemId::SendExternal, [&]() -> ItemResult {
      const Settings& s = ctx.s;
      // Checked before sending, as a message without a mailbox to look in could not be confirmed.
      if (s.probeAddress.empty() || s.probePop3Host.empty())
        return Make(ItemId::SendExternal, Verdict::Fail, "config.missing", {"probe mailbox"});
      Message m{ctx.TestAddress(), s.probeAddress, NewToken(), "external"};
      Awaited a{m.token, Clock::now()};
      ItemResult sent = SendMessage(ctx, smtpHost, m, true, ItemId::SendExternal, session);
      if (sent.verdict != Verdict::Pass) return sent;
      Resolver dns = NewResolver(ctx);
      // The null item keeps this lookup from reporting a result of its own; a failure becomes
      // SendExternal's.
      Gate probe = ResolveTarget(ctx, dns, s.probePop3Host, s.probePop3Port, nullptr);
      if (!probe.ok) return Make(ItemId::SendExternal, Verdict::Fail, probe.code, probe.args);
      // Must be set before the next line, which copies a into the list. From there on the outcome
      // is read from list[0], not from a.
      a.keep = run.Asked(ItemId::SendAuth);
      std::vector<Awaited> list{a};
      // The server's runs share one reader of the probe mailbox.
      PollOutcome poll = s.probePoller && s.probePoller->Serves(s)
                             ? s.probePoller->Await(ctx, probe.target, list, a.sentAt + s.deliveryTimeout)
                             : AwaitMessages(ctx, {probe.target, s.probeUser, s.probePassword}, list,
                                             a.sentAt + s.deliveryTimeout);
      arrived = list[0].message;
      return Arrival(ctx, ItemId::SendExternal, s.probeAddress, list[0], poll, sent);
    });
    // What the message that arrived says of the customer's mail system.
    if (external.verdict != Verdict::Pass || arrived.empty()) {
      // The two cases differ in verdict. After a failed delivery the gate names SendExternal and
      // both items are NotRun; a message that arrived without readable text gives
      // "transfer.error", which Blocked turns into Fail.
      Gate g = external.verdict == Verdict::Pass ? FailedWith("transfer.error", {ctx.s.probePop3Host, "the message could not be read"})
                                                  : FailedItem(ItemId::SendExternal);
      for (auto id : {ItemId::SendAuth, ItemId::SendPath}) run.Item(id, [&] { return Blocked(id, g); });
      return;
    }
    Resolver dns = NewResolver(ctx);
    run.Item(ItemId::SendAuth, [&] { return SendAuthItem(ctx, dns, arrived); });
    run.Item(ItemId::SendPath, [&] { return SendPathItem(ctx, dns, arrived); });
  }

  // A message the receiving group waits for.
  struct Outgoing {
    // False means the item has already been reported, so Recv leaves it out of the wait.
    bool await = false;
    Awaited awaited;
    ItemResult sent;
  };

  void Shut(ItemId id, const Gate& g) { run.Item(id, [&] { return Blocked(id, g); }); }

  // From inside: the sending group's message to the test account, or one of our own.
  Outgoing Inside(const Gate& box) {
    const std::string address = ctx.TestAddress();
    Outgoing out;
    Gate inside;
    if (run.groups_.send) {
      // Blocks until Send, or the catch in RunFlows, fulfils the promise. A promise gives out its
      // future only once, so Inside may run only once for each Flows.
      inside = internalPromise.get_future().get();
      out.sent = internalSent.get_future().get();
    } else {
      Gate g = smtp.get();
      if (g.ok && box.ok && !ctx.Expired()) {
        Message m{address, address, NewToken(), "internal"};
        auto sentAt = Clock::now();
        out.sent = SendMessage(ctx, g.target, m, true, ItemId::RecvInternal, g.session.get());
        // No SendInternal item runs in this case, so the gate carries the code and arguments
        // themselves.
        inside = out.sent.verdict == Verdict::Pass ? Passed() : FailedWith(out.sent.code, out.sent.args);
        inside.token = m.token;
        inside.sentAt = sentAt;
      } else {
        inside = g.ok ? FailedWith("deadline", {}) : g;
      }
    }
    if (!inside.ok) {
      Shut(ItemId::RecvInternal, inside);
    } else if (!box.ok) {
      Shut(ItemId::RecvInternal, box);
    } else {
      out.await = true;
      out.awaited = {inside.token, inside.sentAt};
    }
    return out;
  }

  // From outside: unauthenticated, from the service's sender, to the first exchanger.
  Outgoing Outside(const Gate& box) {
    const Settings& s = ctx.s;
    Outgoing out;
    MxInfo info = mx.get();
    if (!info.gate.ok) {
      Shut(ItemId::RecvExternal, info.gate);
    } else if (!box.ok) {
      Shut(ItemId::RecvExternal, box);
    } else if (s.senderAddress.empty()) {
      run.Item(ItemId::RecvExternal,
               [&] { return Make(ItemId::RecvExternal, Verdict::Fail, "config.missing", {"sender address"}); });
    } else {
      // As another mail server would: the exchangers by preference, the next
      // only when one takes no connection.
      Message m{s.senderAddress, ctx.TestAddress(), NewToken(), "inbound"};
      // The item's time counts from started, while sentAt moves with each attempt, so the delivery
      // time counts from the attempt that was accepted.
      auto started = Clock::now(), sentAt = started;
      ItemResult r;
      std::string transcript;
      for (const auto& [host, addrs] : info.hosts) {
        Target t{host, s.mxPort, addrs};
        if (auto refusal = Vet(addrs, ctx.allowed, ctx.own)) {
          // Kept in r in case no later exchanger gives a result to replace it.
          r = Make(ItemId::RecvExternal, Verdict::Fail, refusal->code, {host, refusal->address.text});
          continue;
        }
        sentAt = Clock::now();
        r = SendMessage(ctx, t, m, false, ItemId::RecvExternal);
        transcript += r.transcript;
        if (Greylisted(r) && !ctx.Expired()) {
          // Greylisting: one more try after a bounded pause.
          std::this_thread::sleep_for(ctx.Bound(s.greylistRetry));
          sentAt = Clock::now();
          r = SendMessage(ctx, t, m, false, ItemId::RecvExternal);
          transcript += "* (tried again after " + WholeSeconds(s.greylistRetry) + " s)\n" + r.transcript;
          if (Greylisted(r)) {
            // Make builds a fresh result, so the figures are carried over by hand. The transcript
            // is already in the local string and is put back after the loop.
            auto figures = r.figures;
            r = Make(ItemId::RecvExternal, Verdict::Warning, "recv.greylisted", {host, r.args.back()});
            r.figures = figures;
          }
        }
        if (r.code != "connect.failed" && r.code != "connect.timeout") break;
      }
      r.transcript = transcript;
      // Anything but a pass is final, including the greylisting warning. A pass only means the
      // server took the message, so the verdict is left to the wait in Recv.
      if (r.verdict != Verdict::Pass) {
        run.Item(ItemId::RecvExternal, started, [&] { return r; });
      } else {
        out = {true, {m.token, sentAt}, r};
      }
    }
    return out;
  }

  // Both messages go out side by side; then one reader waits for both.
  void Recv() {
    auto started = Clock::now();
    Gate box = pop3.get();
    auto outsideTask = std::async(std::launch::async, [&] { return Outside(box); });
    Outgoing in = Inside(box);
    Outgoing out = outsideTask.get();

    // The three vectors run in parallel: index i is the same message in each.
    std::vector<Awaited> awaited;
    std::vector<ItemId> ids;
    std::vector<ItemResult> sent;
    for (auto [o, id] : {std::pair{&in, ItemId::RecvInternal}, std::pair{&out, ItemId::RecvExternal}}) {
      if (!o->await) continue;
      awaited.push_back(o->awaited);
      ids.push_back(id);
      sent.push_back(o->sent);
    }
    if (awaited.empty()) return;
    // The time-out counts from the later message. If one left at 2 s and the other, after
    // greylisting, at 65 s, a 60 s time-out lets the single reader wait until 125 s.
    Clock::time_point last = awaited.front().sentAt;
    for (const auto& a : awaited) last = std::max(last, a.sentAt);
    PollOutcome poll = AwaitMessages(ctx, {box.target, ctx.p.testUser, ctx.p.testPassword}, awaited,
                                     last + ctx.s.deliveryTimeout);
    const std::string address = ctx.TestAddress();
    for (size_t i = 0; i < awaited.size(); ++i) {
      run.Item(ids[i], started, [&] { return Arrival(ctx, ids[i], address, awaited[i], poll, sent[i]); });
    }
  }
};

}  // namespace

// Returns when both groups have ended. Without the sending group the promises stay unfulfilled,
// which is fine because Inside then sends a message of its own.
void RunFlows(Runner& run, std::shared_future<Gate> smtp, std::shared_future<Gate> pop3,
              std::shared_future<MxInfo> mx) {
  Flows f{run, run.ctx_, smtp, pop3, mx, {}, {}};
  std::future<void> send, recv;
  if (run.groups_.send) {
    send = std::async(std::launch::async, [&] {
      try {
        f.Send();
      } catch (...) {
        // Whatever the sending group could not give, receiving must not wait for.
        try {
          // Send may have thrown after fulfilling one or both promises. A second set_value throws
          // future_error, so each has its own try, and a value already given stands.
          f.internalSent.set_value({});
        } catch (const std::future_error&) {
        }
        try {
          f.internalPromise.set_value(Broken<Gate>());
        } catch (const std::future_error&) {
        }
      }
    });
  }
  if (run.groups_.recv) recv = std::async(std::launch::async, [&] { f.Recv(); });
  if (send.valid()) send.get();
  // An exception from Recv comes out here, whereas one from Send ends in the catch above.
  if (recv.valid()) recv.get();
}

}  // namespace checks
