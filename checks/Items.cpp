/*
 * Builds the results and gates that the checks hand to one another, and does the DNS work behind
 * them: resolving a host, confirming reverse names and finding the hosts that take a domain's
 * mail. An open gate lets a later step go ahead; a closed one holds either the item that failed or
 * a reason code, and Blocked turns it into the dependent item's result. Functions that fill in a
 * caller's result read its id first, so the caller must have set it. Make starts from an empty
 * result, so figures have to be added after it or carried across.
 */
#include "checks/Items.h"

#include <cstdio>
#include <ctime>
#include <random>

namespace checks {

ItemResult Make(ItemId id, Verdict v, std::string code, std::vector<std::string> args) {
  ItemResult r;
  r.id = id;
  r.verdict = v;
  r.code = std::move(code);
  r.args = std::move(args);
  return r;
}

// Keeps the worst finding, and the first among equals. A Warning "mx.cname" gives way to a Fail
// "mx.literal", but a later Fail "mx.unresolved" is dropped. Pass and NotRun both rank 0, so
// neither replaces anything.
void Finding::Keep(Verdict nv, std::string ncode, std::vector<std::string> nargs) {
  auto rank = [](Verdict x) { return x == Verdict::Fail ? 2 : x == Verdict::Warning ? 1 : 0; };
  if (rank(nv) <= rank(v)) return;
  v = nv;
  code = std::move(ncode);
  args = std::move(nargs);
}

// Overwrites only verdict, code and arguments; figures and transcript already in r stay, unlike
// with Make.
void Finding::Onto(ItemResult& r) const {
  r.verdict = v;
  r.code = code;
  r.args = args;
}

// The success code and arguments are used only if the finding is still Pass; otherwise they are
// ignored.
void Finding::Onto(ItemResult& r, std::string okCode, std::vector<std::string> okArgs) const {
  if (v != Verdict::Pass) return Onto(r);
  r.verdict = Verdict::Pass;
  r.code = std::move(okCode);
  r.args = std::move(okArgs);
}

void AddFigure(ItemResult& r, std::string name, std::string value) {
  r.figures.push_back({std::move(name), std::move(value)});
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// The target is left for the caller to fill in, as ResolveTarget does.
Gate Passed() {
  Gate g;
  g.ok = true;
  return g;
}

Gate FailedItem(ItemId id) {
  Gate g;
  g.item = ItemKey(id);
  return g;
}

Gate FailedWith(std::string code, std::vector<std::string> args) {
  Gate g;
  g.code = std::move(code);
  g.args = std::move(args);
  return g;
}

// Only a closed gate belongs here, since an open one would come out as Fail. A failed item or the
// deadline says nothing about this item, so both give NotRun; any other code is reported as this
// item's own failure.
ItemResult Blocked(ItemId id, const Gate& g) {
  if (!g.item.empty()) return Make(id, Verdict::NotRun, "dependency", {g.item});
  if (g.code == "deadline") return Make(id, Verdict::NotRun, "deadline");
  return Make(id, Verdict::Fail, g.code, g.args);
}

std::string NewToken() {
  // One generator per thread, so that runs side by side need no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  // When it was made (8 hex digits of the epoch), so that a message that
  // arrived after its run gave up can be told from one still awaited.
  char head[16];
  // The mask keeps the head at exactly 8 digits, which TokenTime relies on: 1694498816 becomes
  // "65000000". With the 16 random digits a token is 24 characters long.
  std::snprintf(head, sizeof head, "%08llx", static_cast<unsigned long long>(std::time(nullptr)) & 0xffffffffULL);
  std::string t = head;
  for (int i = 0; i < 16; ++i) t += hex[gen() & 15];
  return t;
}

std::time_t TokenTime(const std::string& token) {
  // Anything not shaped like a token gives 0. The check also means stoull below sees only hex
  // digits and cannot throw.
  if (token.size() != 24 || token.find_first_not_of("0123456789abcdef") != std::string::npos) return 0;
  return static_cast<std::time_t>(std::stoull(token.substr(0, 8), nullptr, 16));
}

namespace {

Gate DnsFailure(const std::string& name, DnsStatus st, const std::string& error) {
  switch (st) {
    case DnsStatus::Timeout: return FailedWith("dns.timeout", {name});
    case DnsStatus::Error: return FailedWith("dns.error", {name, error});
    // A name that does not exist and one without addresses end up here alike.
    default: return FailedWith("host.unresolved", {name});
  }
}

std::vector<std::string> Texts(const std::vector<Address>& a) {
  std::vector<std::string> v;
  for (const auto& x : a) v.push_back(x.text);
  return v;
}

}  // namespace

// Tries the ports in order and moves on only while attempt reports through never that it got no
// answer. With 587, 465 and 25 as defaults and 587 silent, an answer on 465 ends the loop, 25 is
// not tried and t is left at 465 with its TLS mode. The result is the last attempt's, but the
// transcript covers them all.
ItemResult FirstAnswering(const Context& ctx, Target& t, uint16_t set, const std::vector<uint16_t>& defaults,
                          const std::function<ItemResult(const Target&, bool* never)>& attempt) {
  ItemResult r;
  std::string transcript;
  for (uint16_t port : set ? std::vector<uint16_t>{set} : defaults) {
    t.port = port;
    t.implicitTls = ImplicitTlsPort(port);
    bool never = false;
    r = attempt(t, &never);
    transcript += r.transcript;
    if (!never || ctx.Expired()) break;
  }
  r.transcript = transcript;
  return r;
}

// Opens the gate only for addresses that Vet does not refuse. They travel in the target, so a
// later step can connect to these without resolving the name again. The item may be null when the
// caller reports the outcome itself.
Gate ResolveTarget(const Context& ctx, Resolver& dns, const std::string& host, uint16_t port,
                   ItemResult* item) {
  if (host.empty()) {
    Gate g = FailedWith("host.unresolved", {host});
    if (item) *item = Make(item->id, Verdict::Fail, g.code, g.args);
    return g;
  }
  auto ans = dns.LookupAddresses(host);
  Gate g;
  if (ans.status != DnsStatus::Ok) {
    g = DnsFailure(host, ans.status, ans.error);
  } else if (auto refusal = Vet(ans.records, ctx.allowed, ctx.own)) {
    g = FailedWith(refusal->code, {host, refusal->address.text});
  } else {
    g = Passed();
    g.target = Target{host, port, ans.records, ImplicitTlsPort(port)};
  }
  if (item) {
    ItemId id = item->id;
    *item = g.ok ? Make(id, Verdict::Pass, "host.ok", {host, Join(Texts(ans.records))})
                 : Make(id, Verdict::Fail, g.code, g.args);
    // Added on a refusal too, so the report shows what the name resolved to.
    for (const auto& a : ans.records) AddFigure(*item, "address", a.text);
  }
  return g;
}

// Each address needs a name that resolves back to that same address. The first address that fails
// decides the result and the rest are not looked up.
void CheckReverse(Resolver& dns, const std::vector<Address>& addrs, ItemResult& r) {
  std::vector<std::string> good;
  for (const auto& a : addrs) {
    auto ptr = dns.LookupPtr(a);
    if (ptr.status == DnsStatus::Timeout) {
      r = Make(r.id, Verdict::Fail, "dns.timeout", {a.text});
      return;
    }
    if (ptr.records.empty()) {
      r = Make(r.id, Verdict::Fail, "ptr.none", {a.text});
      return;
    }
    bool confirmed = false;
    for (const auto& name : ptr.records) {
      AddFigure(r, "ptr", a.text + " -> " + name);
      auto fwd = dns.LookupAddresses(name);
      for (const auto& back : fwd.records) confirmed = confirmed || back == a;
      // One confirmed name is enough; the address's other names are skipped.
      if (confirmed) {
        good.push_back(a.text + " -> " + name);
        break;
      }
    }
    if (!confirmed) {
      auto figures = r.figures;
      r = Make(r.id, Verdict::Fail, "ptr.mismatch", {a.text, Join(ptr.records)});
      r.figures = figures;
      return;
    }
  }
  auto figures = r.figures;
  r = Make(r.id, Verdict::Pass, "ptr.ok", {Join(good)});
  r.figures = figures;
}

namespace {

// An MX target written as an address ("10.0.0.1." or "1.2.3.4"): RFC 5321
// 5.1 wants a name, and senders treat it as one that does not resolve.
bool IsLiteral(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (Address::Parse(h)) return true;
  size_t dot = h.rfind('.');
  std::string last = dot == std::string::npos ? h : h.substr(dot + 1);
  // Also catches what does not parse as an address but ends in a number: "mail.25" has the last
  // label "25", and no top-level domain is all digits.
  return !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Finds the hosts that take the domain's mail. The gate is for delivery and the item for the
// report, and they can differ: a bad record fails the item while the remaining hosts keep the gate
// open.
MxInfo LookupMx(const Context& ctx, Resolver& dns, ItemResult* item) {
  MxInfo info;
  const std::string& domain = ctx.p.domain;
  auto ans = dns.LookupMx(domain);
  info.mx = ans.records;
  Finding f;
  f.code = "mx.ok";
  // References into f, so direct assignments and f.Keep act on the same finding.
  Verdict& v = f.v;
  std::string& code = f.code;
  std::vector<std::string>& args = f.args;
  std::vector<std::string> listed;
  // Called once on each way out, after info.hosts is final, because the figures are read from it.
  // Without an item it does nothing, which also saves the TXT lookup.
  auto finish = [&] {
    if (!item) return;
    ItemId id = item->id;
    *item = Make(id, v, code, args);
    for (const auto& l : listed) AddFigure(*item, "mx", l);
    for (const auto& [h, a] : info.hosts) {
      for (const auto& x : a) AddFigure(*item, "address", h + " " + x.text);
    }
    if (!info.hosts.empty()) {
      auto txt = dns.LookupTxt(domain);
      for (const auto& t : txt.records) {
        if (t.rfind("v=spf1", 0) == 0) AddFigure(*item, "spf", t);
      }
    }
  };
  // Only a domain that does not exist stops here. One that exists without MX records goes on to
  // the address fallback below.
  if (ans.status == DnsStatus::NotFound) {
    info.gate = FailedWith("mx.nxdomain", {domain});
    v = Verdict::Fail, code = "mx.nxdomain", args = {domain};
    finish();
    return info;
  }
  if (ans.status != DnsStatus::Ok && ans.status != DnsStatus::NoData) {
    info.gate = DnsFailure(domain, ans.status, ans.error);
    v = Verdict::Fail, code = info.gate.code, args = info.gate.args;
    finish();
    return info;
  }
  if (ans.records.empty()) {
    // No MX: mail goes to the domain's own address (RFC 5321 5.1).
    auto addrs = dns.LookupAddresses(domain);
    if (addrs.records.empty()) {
      info.gate = FailedWith("mx.none", {domain});
      v = Verdict::Fail, code = "mx.none", args = {domain};
    } else {
      info.implicit = true;
      info.hosts.emplace_back(domain, addrs.records);
      info.gate = Passed();
      v = Verdict::Warning, code = "mx.implicit", args = {domain};
    }
    finish();
    return info;
  }
  // A single record with the root as its host declares that the domain takes no mail (RFC 7505).
  // Among other records such an entry is merely skipped in the loop below.
  if (ans.records.size() == 1 && (ans.records[0].host.empty() || ans.records[0].host == ".")) {
    info.gate = FailedWith("mx.null", {domain});
    v = Verdict::Fail, code = "mx.null", args = {domain};
    finish();
    return info;
  }
  std::vector<std::string> unresolved;
  for (const auto& m : ans.records) {
    // Listed before any test, so the figures show the rejected records too.
    listed.push_back(std::to_string(m.preference) + " " + m.host);
    if (m.host.empty() || m.host == ".") continue;
    if (IsLiteral(m.host)) {
      f.Keep(Verdict::Fail, "mx.literal", {m.host});
      continue;
    }
    std::string name = m.host;
    auto alias = dns.LookupCname(m.host);
    if (!alias.records.empty()) {
      f.Keep(Verdict::Warning, "mx.cname", {m.host, alias.records.front()});
      name = alias.records.front();
    }
    auto addrs = dns.LookupAddresses(name);
    if (addrs.records.empty()) {
      unresolved.push_back(m.host);
    } else {
      // Stored under the name in the MX record even when the addresses came from its alias.
      info.hosts.emplace_back(m.host, addrs.records);
    }
  }
  if (!unresolved.empty()) f.Keep(Verdict::Fail, "mx.unresolved", {Join(unresolved)});
  if (code == "mx.ok") args = {domain, Join(listed)};
  // Depends on the hosts alone, so an open gate guarantees at least one; the delivery loop in
  // Flows counts on that. With two exchangers of which one does not resolve, the item fails with
  // "mx.unresolved" and the gate stays open for the other.
  info.gate = info.hosts.empty() ? FailedWith(code, args) : Passed();
  finish();
  return info;
}

}  // namespace checks
