// One run: the groups asked for, each in a thread of its own where it does
// not wait for another; dependent items wait on gates (futures).
#include <array>
#include <future>
#include <mutex>
#include <optional>

#include "checks/Dnssec.h"
#include "checks/Flows.h"
#include "checks/MailAuth.h"
#include "checks/Runner.h"
#include "checks/Pop3.h"
#include "checks/Smtp.h"
#include "checks/Sts.h"
#include "checks/TlsProbe.h"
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
  if (!HostName(settings.heloName, false)) return Refused({"helo", "input.name"}, groups, progress);
  const Particulars p = Normalised(given);
  CurlGlobalInit();
  RunResult result;
  result.started = std::chrono::system_clock::now();
  Context ctx{p, settings, Clock::now() + settings.runDeadline, AllowedNets(settings), OwnAddresses()};
  Runner run(ctx, groups, progress);
  const bool needSmtp = groups.smtp || groups.send || groups.recv;
  // Sending alone still reads the test account, to take its message out again.
  const bool needPop3 = groups.pop3 || groups.recv || groups.send;

  // DNS: the MX records (also what receiving and the security check aim at), then reverse resolution.
  std::promise<MxInfo> mxPromise;
  std::shared_future<MxInfo> mxFuture = mxPromise.get_future().share();
  auto dnsTask = std::async(std::launch::async, Guarded(mxPromise, Broken<MxInfo>(), [&] {
    if (!groups.dns && !groups.recv && !groups.smtp) return mxPromise.set_value({});
    Resolver dns = NewResolver(ctx);
    MxInfo info;
    info.gate = FailedWith("deadline", {});
    ItemResult mxItem = run.Item(ItemId::DnsMx, [&] {
      ItemResult r = Make(ItemId::DnsMx, Verdict::Fail, "");
      info = LookupMx(ctx, dns, &r);
      return r;
    });
    // Receiving goes ahead while one exchanger resolves, whatever else the item found.
    if (info.hosts.empty() && groups.dns && mxItem.code != "deadline") info.gate = FailedItem(ItemId::DnsMx);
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
    run.Item(ItemId::DnsSpf, [&] { return SpfRecordItem(ctx, dns); });
    run.Item(ItemId::DnsDmarc, [&] { return DmarcRecordItem(ctx, dns); });
    run.Item(ItemId::DnsBlocklist, [&] { return BlocklistItem(ctx, dns, info); });
    run.Item(ItemId::DnsMtaSts, [&] { return MtaStsItem(ctx, dns, info); });
    run.Item(ItemId::DnsTlsRpt, [&] { return TlsRptItem(ctx, dns); });
    Validator validator(ctx);
    run.Item(ItemId::DnsDnssec, [&] { return DnssecItem(ctx, dns, validator, info); });
    run.Item(ItemId::DnsDane, [&] { return DaneItem(ctx, validator, info); });
  }));

  // IPv6 of the MX hosts: needs only their addresses, not the submission host.
  auto ipv6Task = std::async(std::launch::async, [&] {
    if (!groups.smtp) return;
    try {
      MxInfo mx = mxFuture.get();
      run.Item(ItemId::SmtpIpv6, [&] { return SmtpIpv6Item(ctx, mx); });
    } catch (...) {
      // Left out, the item reads as cut short: never a pass.
    }
  });

  // SMTP: resolution, the submission port, then authentication, reverse check and security side by side.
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
    auto deps = [&](ItemId id, const Gate& g) { run.Item(id, [&] { return Blocked(id, g); }); };
    if (!resolved.ok) {
      for (auto id : {ItemId::SmtpConnect, ItemId::SmtpAuth, ItemId::SmtpReverse, ItemId::SmtpSecurity, ItemId::SmtpTls})
        deps(id, resolved);
      return smtpPromise.set_value(resolved);
    }
    std::future<void> reverse;
    if (groups.smtp) {
      reverse = std::async(std::launch::async, [&] {
        Resolver dns2 = NewResolver(ctx);
        run.Item(ItemId::SmtpReverse, [&] {
          ItemResult r = Make(ItemId::SmtpReverse, Verdict::Fail, "");
          CheckReverse(dns2, resolved.target.addresses, r);
          return r;
        });
      });
    }
    // The submission port is found whether or not the SMTP group was asked:
    // sending needs it.
    Target submission = resolved.target;
    ItemResult connect = run.Item(ItemId::SmtpConnect, [&] { return SmtpConnect(ctx, submission); });
    if (connect.verdict != Verdict::Pass && connect.verdict != Verdict::Warning) {
      Gate shut = connect.code == "deadline" ? FailedWith("deadline", {})
                  : groups.smtp              ? FailedItem(ItemId::SmtpConnect)
                                             : FailedWith(connect.code, connect.args);
      deps(ItemId::SmtpAuth, shut);
      deps(ItemId::SmtpSecurity, shut);
      deps(ItemId::SmtpTls, shut);
      return smtpPromise.set_value(shut);
    }
    if (!groups.smtp) {
      Gate g = Passed();
      g.target = submission;
      return smtpPromise.set_value(g);
    }
    auto security = std::async(std::launch::async, [&] {
      MxInfo mx = mxFuture.get();
      run.Item(ItemId::SmtpSecurity, [&] { return SmtpSecurity(ctx, submission, mx); });
      run.Item(ItemId::SmtpTls, [&] { return SmtpTlsItem(ctx, submission, mx); });
    });
    std::shared_ptr<Transfer> session;
    ItemResult auth = run.Item(ItemId::SmtpAuth, [&] { return SmtpAuth(ctx, submission, &session); });
    Gate g = GateOf(run, auth);
    g.target = submission;
    g.session = session;
    smtpPromise.set_value(g);
  }));

  // POP3: resolution and login on the port found.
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
    Target box = resolved.target;
    ItemResult login = run.Item(ItemId::Pop3Connect, [&] {
      return Pop3Connect(ctx, box, p.testUser, p.testPassword, ItemId::Pop3Connect);
    });
    Gate g = GateOf(run, login);
    g.target = box;
    pop3Promise.set_value(g);
  }));

  RunFlows(run, smtpGate, pop3Gate, mxFuture);

  dnsTask.get();
  ipv6Task.get();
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
