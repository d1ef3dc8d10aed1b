// One run: the groups asked for, each in a thread of its own where it does
// not wait for another; dependent items wait on gates (futures).
#include <array>
#include <future>
#include <mutex>
#include <optional>

#include "checks/Flows.h"
#include "checks/Runner.h"
#include "checks/Pop3.h"
#include "checks/Smtp.h"
#include "checks/Transfer.h"
#include "checks/Validate.h"

namespace checks {


namespace {

// Every asked item refused for the field, before any lookup or connection.
RunResult Refused(const InputError& e, const Groups& groups, const Progress& progress) {
  RunResult result;
  result.started = result.finished = std::chrono::system_clock::now();
  result.overall = Verdict::Fail;
  const bool asked[] = {groups.dns, groups.smtp, groups.pop3, groups.send, groups.recv};
  for (size_t i = 0; i < kItemCount; ++i) {
    auto id = static_cast<ItemId>(i);
    if (asked[static_cast<int>(GroupOf(id))]) result.items.push_back(Make(id, Verdict::Fail, e.code, {e.field}));
  }
  for (const auto& r : result.items) {
    if (progress) progress(r);
  }
  return result;
}

}  // namespace

RunResult Run(const Particulars& given, const Groups& groups, const Settings& settings, const Progress& progress) {
  if (auto bad = CheckParticulars(given)) return Refused(*bad, groups, progress);
  const Particulars p = Normalised(given);
  CurlGlobalInit();
  RunResult result;
  result.started = std::chrono::system_clock::now();
  Context ctx{p, settings, Clock::now() + settings.runDeadline, AllowedNets(settings), OwnAddresses()};
  Runner run(ctx, groups, progress);
  const bool needSmtp = groups.smtp || groups.send || groups.recv;
  // Sending alone still reads the test account, to take its message out again.
  const bool needPop3 = groups.pop3 || groups.recv || groups.send;

  // DNS: the MX records (also what receiving from outside aims at), then reverse resolution.
  std::promise<MxInfo> mxPromise;
  std::shared_future<MxInfo> mxFuture = mxPromise.get_future().share();
  auto dnsTask = std::async(std::launch::async, Guarded(mxPromise, Broken<MxInfo>(), [&] {
    if (!groups.dns && !groups.recv) return mxPromise.set_value({});
    Resolver dns = NewResolver(ctx);
    MxInfo info;
    info.gate = FailedWith("deadline", {});
    run.Item(ItemId::DnsMx, [&] {
      ItemResult r = Make(ItemId::DnsMx, Verdict::Fail, "");
      info = LookupMx(ctx, dns, &r);
      return r;
    });
    if (groups.dns) {
      info.gate = info.gate.ok ? Passed() : FailedItem(ItemId::DnsMx);
    } else if (!info.hosts.empty()) {
      info.gate = Passed();  // an exchanger that resolves is enough to deliver to
    }
    mxPromise.set_value(info);
    if (!groups.dns) return;
    run.Item(ItemId::DnsReverse, [&] {
      if (info.hosts.empty()) return Make(ItemId::DnsReverse, Verdict::NotRun, "dependency", {ItemKey(ItemId::DnsMx)});
      std::vector<Address> addrs;
      for (const auto& [h, a] : info.hosts) addrs.insert(addrs.end(), a.begin(), a.end());
      ItemResult r = Make(ItemId::DnsReverse, Verdict::Fail, "");
      CheckReverse(dns, addrs, r);
      return r;
    });
  }));

  // SMTP: resolution, connection, then authentication, reverse check and security side by side.
  std::promise<Gate> smtpPromise;  // open: authenticated sending may go ahead
  std::shared_future<Gate> smtpGate = smtpPromise.get_future().share();
  auto smtpTask = std::async(std::launch::async, Guarded(smtpPromise, Broken<Gate>(), [&] {
    if (!needSmtp) return smtpPromise.set_value(Passed());
    Resolver dns = NewResolver(ctx);
    Gate resolved;
    run.Item(ItemId::SmtpResolve, [&] {
      ItemResult r = Make(ItemId::SmtpResolve, Verdict::Fail, "");
      resolved = ResolveTarget(ctx, dns, p.smtpHost, settings.smtpPort, &r);
      return r;
    });
    if (!resolved.ok && groups.smtp) resolved = FailedItem(ItemId::SmtpResolve);
    if (!groups.smtp) return smtpPromise.set_value(resolved);
    auto deps = [&](ItemId id, const Gate& g) { run.Item(id, [&] { return Blocked(id, g); }); };
    if (!resolved.ok) {
      for (auto id : {ItemId::SmtpConnect, ItemId::SmtpAuth, ItemId::SmtpReverse, ItemId::SmtpSecurity}) deps(id, resolved);
      return smtpPromise.set_value(resolved);
    }
    auto reverse = std::async(std::launch::async, [&] {
      Resolver dns2 = NewResolver(ctx);
      run.Item(ItemId::SmtpReverse, [&] {
        ItemResult r = Make(ItemId::SmtpReverse, Verdict::Fail, "");
        CheckReverse(dns2, resolved.target.addresses, r);
        return r;
      });
    });
    ItemResult connect = run.Item(ItemId::SmtpConnect, [&] { return SmtpConnect(ctx, resolved.target); });
    if (connect.verdict != Verdict::Pass) {
      Gate shut = connect.code == "deadline" ? FailedWith("deadline", {}) : FailedItem(ItemId::SmtpConnect);
      deps(ItemId::SmtpAuth, shut);
      deps(ItemId::SmtpSecurity, shut);
      return smtpPromise.set_value(shut);
    }
    auto security = std::async(std::launch::async, [&] {
      run.Item(ItemId::SmtpSecurity, [&] { return SmtpSecurity(ctx, resolved.target); });
    });
    std::shared_ptr<Transfer> session;
    ItemResult auth = run.Item(ItemId::SmtpAuth, [&] { return SmtpAuth(ctx, resolved.target, &session); });
    Gate g = GateOf(run, auth);
    g.target = resolved.target;
    g.session = session;
    smtpPromise.set_value(g);
  }));

  // POP3: resolution and login.
  std::promise<Gate> pop3Promise;
  std::shared_future<Gate> pop3Gate = pop3Promise.get_future().share();
  auto pop3Task = std::async(std::launch::async, Guarded(pop3Promise, Broken<Gate>(), [&] {
    if (!needPop3) return pop3Promise.set_value(Passed());
    Resolver dns = NewResolver(ctx);
    Gate resolved;
    run.Item(ItemId::Pop3Resolve, [&] {
      ItemResult r = Make(ItemId::Pop3Resolve, Verdict::Fail, "");
      resolved = ResolveTarget(ctx, dns, p.pop3Host, settings.pop3Port, &r);
      return r;
    });
    if (!resolved.ok) {
      if (groups.pop3) resolved = FailedItem(ItemId::Pop3Resolve);
      run.Item(ItemId::Pop3Connect, [&] { return Blocked(ItemId::Pop3Connect, resolved); });
      return pop3Promise.set_value(resolved);
    }
    if (!groups.pop3) return pop3Promise.set_value(resolved);
    ItemResult login = run.Item(ItemId::Pop3Connect, [&] {
      return Pop3Login(ctx, resolved.target, p.testUser, p.testPassword, ItemId::Pop3Connect);
    });
    Gate g = GateOf(run, login);
    g.target = resolved.target;
    pop3Promise.set_value(g);
  }));

  RunFlows(run, smtpGate, pop3Gate, mxFuture);

  dnsTask.get();
  smtpTask.get();
  pop3Task.get();

  result.items = run.Results();
  result.overall = Verdict::Pass;
  for (const auto& r : result.items) {
    result.incomplete = result.incomplete || r.code == "deadline";
    if (r.verdict == Verdict::Fail) result.overall = Verdict::Fail;
    else if (r.verdict == Verdict::Warning && result.overall == Verdict::Pass) result.overall = Verdict::Warning;
  }
  // What was not finished was not shown to be right.
  if (result.incomplete && result.overall == Verdict::Pass) result.overall = Verdict::Warning;
  result.finished = std::chrono::system_clock::now();
  return result;
}

}  // namespace checks
