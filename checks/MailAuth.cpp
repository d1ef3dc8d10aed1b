/*
 * Judges mail authentication from two sources: what DNS says about a domain and its addresses, and
 * the text of a test message as it was received. The items for a message begin with ReadArrival,
 * which takes the sending address, HELO name and TLS version from the headers, and they fail at
 * once when it finds no address. Their findings go into one Finding, which keeps the worst, while
 * figures go straight into the ItemResult. Result then builds a new ItemResult, so the figures
 * have to be copied out before that call and put back after it.
 */
#include "checks/MailAuth.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

#include "checks/Dkim.h"
#include "checks/Dmarc.h"
#include "checks/Spf.h"

namespace checks {

namespace {

ItemResult Result(const Finding& f, ItemId id, std::string okCode, std::vector<std::string> okArgs) {
  return f.v == Verdict::Pass ? Make(id, Verdict::Pass, std::move(okCode), std::move(okArgs)) : Make(id, f.v, f.code, f.args);
}

// Without an '@', rfind gives npos and npos + 1 wraps to 0, so the whole string is taken as the
// domain.
std::string DomainOf(const std::string& address) { return address.substr(address.rfind('@') + 1); }

// The "all" term that ends a record ("-all", "~all", ...), following a
// redirect= through the chain of records read.
std::string AllTerm(const SpfOutcome& o) {
  for (const auto& step : o.chain) {
    std::string rec = step.record;
    for (char& c : rec) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = 0;
    while ((pos = rec.find("all", pos)) != std::string::npos) {
      // The letters "all" also occur inside names, so they count only as a whole term: after a
      // space, or after a qualifier that itself follows a space. In "v=spf1 include:all.example
      // -all" the hit at 15 follows a ':' and is passed over; the next one follows " -" and ends
      // the record, which gives "-all".
      bool startsTerm = pos == 0 || rec[pos - 1] == ' ' || (pos >= 1 && std::string("+-~?").find(rec[pos - 1]) != std::string::npos &&
                                                           (pos == 1 || rec[pos - 2] == ' '));
      bool endsTerm = pos + 3 == rec.size() || rec[pos + 3] == ' ';
      if (startsTerm && endsTerm) {
        char q = rec[pos - 1];
        // SPF reads a term without a qualifier as '+', so a bare "all" comes back as "+all" and
        // meets the caller's test for an open record.
        return std::string(1, std::string("+-~?").find(q) != std::string::npos ? q : '+') + "all";
      }
      pos += 3;
    }
    // Only a redirect= hands the decision to another record, so the search ends at the first
    // record that has neither an "all" term nor a redirect. The empty string then tells the caller
    // that no such term was found.
    if (rec.find("redirect=") == std::string::npos) break;
  }
  return "";
}

std::string ReversedName(const Address& a) {
  std::string out;
  if (a.family == AF_INET) {
    for (int i = 3; i >= 0; --i) out += std::to_string(a.bytes[i]) + ".";
  } else {
    static const char* kHex = "0123456789abcdef";
    // IPv6 is written nibble by nibble from the far end, low half first, so a last byte of 0x2f
    // starts the name with "f.2.". The 16 bytes make 32 labels.
    for (int i = 15; i >= 0; --i) {
      out += kHex[a.bytes[i] & 15];
      out += '.';
      out += kHex[a.bytes[i] >> 4];
      out += '.';
    }
  }
  return out;
}

// Forward-confirmed reverse DNS: the names of `a` that lead back to it.
std::vector<std::string> ConfirmedNames(Resolver& dns, const Address& a, std::vector<std::string>* all) {
  std::vector<std::string> good;
  auto ptr = dns.LookupPtr(a);
  if (all) *all = ptr.records;
  // Whoever runs the address block can put any name into a PTR record, so a name counts only when
  // its own addresses include `a`. The break keeps a name from being added twice.
  for (const auto& name : ptr.records) {
    auto back = dns.LookupAddresses(name);
    for (const auto& b : back.records) {
      if (b == a) {
        good.push_back(name);
        break;
      }
    }
  }
  return good;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ItemResult SpfRecordItem(const Context& ctx, Resolver& dns) {
  const std::string& domain = ctx.p.domain;
  auto txt = dns.LookupTxt(domain);
  // Tested before the records are counted: an empty list after a failed lookup would otherwise be
  // reported as spf.none, as if the domain had published nothing.
  if (txt.status == DnsStatus::Timeout || txt.status == DnsStatus::Error) {
    return Make(ItemId::DnsSpf, Verdict::Fail, "dns.timeout", {domain});
  }
  auto records = SpfRecords(txt.records);
  if (records.empty()) return Make(ItemId::DnsSpf, Verdict::Fail, "spf.none", {domain});
  // SPF allows one record per domain and makes several a permanent error, so none of them is
  // picked for judging. Past this line records[0] is the only record.
  if (records.size() > 1) return Make(ItemId::DnsSpf, Verdict::Fail, "spf.many", {domain, Join(records, " | ")});
  // Evaluated for an address no one sends from: every include and redirect
  // is read, the limits counted, and no connection is made.
  ResolverSpfDns spfDns(dns);
  SpfOutcome o = CheckHost(spfDns, *Address::Parse("192.0.2.1"), domain, "postmaster@" + domain, domain);
  ItemResult r;
  std::string all = AllTerm(o);
  // An evaluation error is tested first, because a record that cannot be evaluated protects
  // nothing, however strict its closing term is.
  if (o.result == SpfResult::PermError || o.result == SpfResult::TempError) {
    r = Make(ItemId::DnsSpf, Verdict::Fail, "spf.error", {domain, o.problem});
  } else if (all == "+all") {
    r = Make(ItemId::DnsSpf, Verdict::Fail, "spf.open", {domain, records[0]});
  } else if (all != "-all" && all != "~all") {
    // What reaches this branch is "?all" or no closing term found: neither tells receivers to
    // distrust an unlisted sender.
    r = Make(ItemId::DnsSpf, Verdict::Warning, "spf.weak", {domain, records[0]});
  } else {
    r = Make(ItemId::DnsSpf, Verdict::Pass, "spf.ok", {domain, records[0]});
  }
  AddFigure(r, "spf", records[0]);
  AddFigure(r, "spf_lookups", std::to_string(o.lookups));
  // Figures may share a name: each record read adds its own spf_chain entry, with "-" for a step
  // whose record is empty.
  for (const auto& s : o.chain) AddFigure(r, "spf_chain", s.domain + ": " + (s.record.empty() ? "-" : s.record));
  return r;
}

ItemResult DmarcRecordItem(const Context& ctx, Resolver& dns) {
  const std::string& domain = ctx.p.domain;
  DmarcPolicy p = LookupDmarc(dns, domain);
  ItemResult r;
  std::string rua;
  for (size_t i = 0; i < p.rua.size(); ++i) rua += (i ? "," : "") + p.rua[i];
  // `problem` has two meanings here, told apart by `found`: without a record it is a failed
  // lookup, with one it is a fault in the record. That is why both branches on a missing record
  // come before dmarc.invalid.
  if (!p.found && !p.problem.empty()) {
    r = Make(ItemId::DnsDmarc, Verdict::Fail, "dns.timeout", {"_dmarc." + domain});
  } else if (!p.found) {
    r = Make(ItemId::DnsDmarc, Verdict::Fail, "dmarc.none", {domain});
  } else if (!p.problem.empty()) {
    r = Make(ItemId::DnsDmarc, Verdict::Fail, "dmarc.invalid", {p.at, p.problem, domain});
  } else if (p.p == "none") {
    // Tested before pct, since a policy of none asks for no action whatever share it covers:
    // p=none with pct=50 is reported as weak, not as partial.
    r = Make(ItemId::DnsDmarc, Verdict::Warning, "dmarc.weak", {p.at, domain});
  } else if (p.pct < 100) {
    r = Make(ItemId::DnsDmarc, Verdict::Warning, "dmarc.partial", {p.at, std::to_string(p.pct), p.p});
  } else {
    r = Make(ItemId::DnsDmarc, Verdict::Pass, "dmarc.ok", {p.at, p.p, rua.empty() ? "-" : rua});
  }
  if (p.found) {
    AddFigure(r, "dmarc", p.at + ": " + p.record);
    AddFigure(r, "dmarc_policy", p.p);
    if (!rua.empty()) AddFigure(r, "dmarc_rua", rua);
  }
  return r;
}

Listing LookupBlocklist(Resolver& dns, const Address& a, const std::string& zone) {
  Listing l;
  const std::string name = ReversedName(a) + zone;
  auto ans = dns.LookupAddresses(name);
  // In a DNS blocklist a missing name is the good answer: the zone has no entry for the address.
  // Other statuses without records fall through to "refused", so a failed query is not counted as
  // clear.
  if (ans.status == DnsStatus::NotFound || ans.status == DnsStatus::NoData) {
    l.state = "clear";
    return l;
  }
  if (ans.records.empty()) {
    l.state = "refused";
    l.answer = DnsStatusText(ans.status);
    return l;
  }
  l.answer = ans.records.front().text;
  const Address& x = ans.records.front();
  // 127.0.0.2 and up mean "listed" (RFC 5782 2.1); 127.255.255.x and any
  // other answer say the zone did not serve this resolver.
  bool listed = x.family == AF_INET && x.bytes[0] == 127 && x.bytes[1] == 0 && x.bytes[2] == 0 && x.bytes[3] >= 2;
  l.state = listed ? "listed" : "refused";
  if (listed) {
    // The reason is optional. When the zone gives no TXT record, `reason` stays empty and
    // JudgeListings shows the address answered instead.
    auto txt = dns.LookupTxt(name);
    if (!txt.records.empty()) l.reason = txt.records.front();
  }
  return l;
}

namespace {

// Adds a figure for each zone, clear ones included, but keeps a finding only for "listed" and
// "refused". A listing fails the item and a refusal only warns, so a zone that does not serve this
// resolver cannot hide a listing found in another zone.
void JudgeListings(Resolver& dns, const Address& a, const std::string& label, const Settings& s, Finding& f,
                   ItemResult& r) {
  for (const auto& zone : s.blocklists) {
    Listing l = LookupBlocklist(dns, a, zone);
    AddFigure(r, "blocklist", label + " in " + zone + ": " + l.state + (l.answer.empty() ? "" : " (" + l.answer + ")"));
    if (l.state == "listed") f.Keep(Verdict::Fail, "blocklist.listed", {a.text, zone, l.reason.empty() ? l.answer : l.reason});
    if (l.state == "refused") f.Keep(Verdict::Warning, "blocklist.refused", {zone, l.answer});
  }
}

}  // namespace

ItemResult BlocklistItem(const Context& ctx, Resolver& dns, const MxInfo& mx) {
  if (ctx.s.blocklists.empty()) return Make(ItemId::DnsBlocklist, Verdict::NotRun, "config.missing", {"blocklist zones"});
  ItemResult r;
  Finding f;
  std::vector<std::string> checked;
  for (const auto& [host, addrs] : mx.hosts) {
    for (const auto& a : addrs) {
      JudgeListings(dns, a, host + " " + a.text, ctx.s, f, r);
      checked.push_back(a.text);
    }
  }
  // Result replaces `r` as a whole, so the figures JudgeListings collected are saved here and
  // restored below.
  auto figures = r.figures;
  r = Result(f, ItemId::DnsBlocklist, "blocklist.ok", {Join(checked), Join(ctx.s.blocklists)});
  r.figures = figures;
  return r;
}

Arrival ReadArrival(const std::string& message) {
  Arrival a;
  // The first Received: field, unfolded: the one the probe's server added.
  size_t at = 0;
  for (;;) {
    at = message.find("Received:", at);
    if (at == std::string::npos) return a;
    // Only a match at the start of a line is a field name. In "X-Received:" the character before
    // the match is '-', so the search moves on past it.
    if (at == 0 || message[at - 1] == '\n') break;
    at += 9;
  }
  size_t end = at;
  for (;;) {
    size_t nl = message.find('\n', end);
    // A line that begins with a space or tab continues the field, so the field ends at the first
    // newline followed by something else, or at the end of the message.
    if (nl == std::string::npos || nl + 1 >= message.size() || (message[nl + 1] != ' ' && message[nl + 1] != '\t')) {
      end = nl == std::string::npos ? message.size() : nl;
      break;
    }
    end = nl + 1;
  }
  std::string field;
  for (size_t i = at + 9; i < end; ++i) {
    char c = message[i];
    // Line breaks and tabs become spaces and runs of spaces shrink to one, so the searches below
    // can rely on single spaces wherever the field was folded.
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && !field.empty() && field.back() == ' ') continue;
    field += c;
  }
  size_t from = field.find("from ");
  if (from == std::string::npos) return a;
  size_t heloEnd = field.find(' ', from + 5);
  a.helo = field.substr(from + 5, heloEnd == std::string::npos ? std::string::npos : heloEnd - from - 5);
  size_t open = field.find('[', from), close = field.find(']', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) {
    std::string addr = field.substr(open + 1, close - open - 1);
    // Mail headers write IPv6 literals as [IPv6:2001:db8::1]; the prefix is not part of the
    // address and has to go before parsing.
    if (addr.rfind("IPv6:", 0) == 0) addr.erase(0, 5);
    if (Address::Parse(addr)) a.address = Address::Parse(addr)->text;
  }
  size_t using_ = field.find("(using ");
  if (using_ != std::string::npos) {
    size_t e = field.find(' ', using_ + 7);
    a.tls = field.substr(using_ + 7, e == std::string::npos ? std::string::npos : e - using_ - 7);
  }
  // `found` rests on the address alone, which is set only from text that parsed. The items below
  // rely on this when they dereference Address::Parse without a test; a missing TLS part just
  // leaves `tls` empty.
  a.found = !a.address.empty();
  size_t rp = message.find("Return-Path: <");
  if (rp != std::string::npos && (rp == 0 || message[rp - 1] == '\n')) {
    size_t close = message.find('>', rp);
    if (close != std::string::npos) a.returnPath = message.substr(rp + 14, close - rp - 14);
  }
  return a;
}

ItemResult SendAuthItem(const Context& ctx, Resolver& dns, const std::string& message) {
  Arrival arrival = ReadArrival(message);
  if (!arrival.found) return Make(ItemId::SendAuth, Verdict::Fail, "mailauth.no_received", {ctx.s.probeAddress});
  const Address ip = *Address::Parse(arrival.address);
  // From: is the test account; the envelope sender is what the probe's
  // server recorded (a mailing service may have rewritten it).
  const std::string from = ctx.TestAddress(), domain = DomainOf(from);
  const std::string sender = arrival.returnPath.empty() ? from : arrival.returnPath;
  const std::string senderDomain = DomainOf(sender);
  ItemResult r;
  Finding f;

  ResolverSpfDns spfDns(dns);
  SpfOutcome spf = CheckHost(spfDns, ip, senderDomain, sender, arrival.helo);
  const std::string spfName = SpfResultName(spf.result);
  AddFigure(r, "spf_result", spfName + (spf.mechanism.empty() ? "" : " (" + spf.mechanism + ")") + " for " + ip.text);
  // A clear fail and an evaluation error both fail the item. The remaining results, such as
  // softfail, neutral or none, do not reject the sender but do not vouch for it either, so they
  // only warn.
  switch (spf.result) {
    case SpfResult::Pass: break;
    case SpfResult::Fail: f.Keep(Verdict::Fail, "mailauth.spf_fail", {ip.text, senderDomain, spf.mechanism}); break;
    case SpfResult::PermError:
    case SpfResult::TempError: f.Keep(Verdict::Fail, "mailauth.spf_error", {senderDomain, spfName, spf.problem}); break;
    default: f.Keep(Verdict::Warning, "mailauth.spf_weak", {ip.text, senderDomain, spfName}); break;
  }

  DkimOutcome dkim = VerifyDkim(message, dns);
  std::vector<DkimResult> dkimResults;
  for (const auto& s : dkim.signatures) {
    AddFigure(r, "dkim", "d=" + s.domain + " s=" + s.selector + " " + s.algorithm + " " + std::to_string(s.keyBits) +
                             " bits: " + (s.pass ? "pass" : "fail" + (s.error.empty() ? "" : " (" + s.error + ")")));
    // Failed signatures are passed on too, so EvaluateDmarc sees the whole list. Each signature is
    // also judged by itself: one that fails makes the item fail even when another one passes.
    dkimResults.push_back({s.domain, s.pass});
    if (!s.pass) {
      f.Keep(Verdict::Fail, "mailauth.dkim_fail", {s.domain, s.selector, s.error});
    } else if (s.keyBits && s.keyBits < 1024) {
      f.Keep(Verdict::Fail, "mailauth.dkim_short", {s.domain, s.selector, std::to_string(s.keyBits)});
    } else if (s.keyBits && s.keyBits < 2048 && s.algorithm != "ed25519-sha256") {
      f.Keep(Verdict::Warning, "mailauth.dkim_weak", {s.domain, s.selector, std::to_string(s.keyBits)});
    }
  }
  if (dkim.signatures.empty()) f.Keep(Verdict::Warning, "mailauth.dkim_none", {domain});

  DmarcPolicy policy = LookupDmarc(dns, domain);
  // DMARC is about the From: domain, while SPF was checked for the envelope sender's domain. Both
  // are handed over, because an SPF pass helps only when the two domains align.
  DmarcVerdict dmarc = EvaluateDmarc(policy, domain, senderDomain, spf.result == SpfResult::Pass, dkimResults);
  AddFigure(r, "dmarc_result", !policy.found ? "none" : dmarc.pass ? "pass" : "fail (policy " + dmarc.applied + ")");
  if (policy.found && !dmarc.pass) {
    f.Keep(Verdict::Fail, "mailauth.dmarc_fail", {domain, dmarc.applied.empty() ? "none" : dmarc.applied});
  } else if (!policy.found) {
    f.Keep(Verdict::Warning, "mailauth.dmarc_none", {domain});
  }
  auto figures = r.figures;
  // The arguments for a pass are built before Result looks at the verdict, so an empty list needs
  // a stand-by value: front() on it would be undefined. "-" does not show up in a pass, as having
  // no signature has already kept a warning.
  std::string signer = dkim.signatures.empty() ? "-" : dkim.signatures.front().domain;
  r = Result(f, ItemId::SendAuth, "mailauth.ok", {ip.text, domain, signer});
  r.figures = figures;
  return r;
}

ItemResult SendPathItem(const Context& ctx, Resolver& dns, const std::string& message) {
  Arrival arrival = ReadArrival(message);
  if (!arrival.found) return Make(ItemId::SendPath, Verdict::Fail, "mailauth.no_received", {ctx.s.probeAddress});
  const Address ip = *Address::Parse(arrival.address);
  ItemResult r;
  Finding f;
  AddFigure(r, "sending_address", ip.text);
  AddFigure(r, "helo", arrival.helo);
  AddFigure(r, "tls", arrival.tls.empty() ? "none" : arrival.tls);
  std::vector<std::string> names;
  std::vector<std::string> good = ConfirmedNames(dns, ip, &names);
  for (const auto& n : names) AddFigure(r, "ptr", ip.text + " -> " + n);
  // `names` holds all PTR names and `good` the confirmed ones, so an address without a name is
  // told apart from one whose names do not lead back to it.
  if (names.empty()) {
    f.Keep(Verdict::Fail, "path.no_ptr", {ip.text});
  } else if (good.empty()) {
    f.Keep(Verdict::Fail, "path.ptr_mismatch", {ip.text, Join(names)});
  }
  // The HELO name should be a name of the sending address.
  bool heloOk = false;
  for (const auto& n : good) heloOk = heloOk || Lower(n) == Lower(arrival.helo);
  // The lookup is made only when no confirmed name matches. A server may greet with a name other
  // than its PTR name, and that is accepted as long as the name resolves to the sending address.
  if (!heloOk) {
    auto fwd = dns.LookupAddresses(arrival.helo);
    for (const auto& b : fwd.records) heloOk = heloOk || b == ip;
  }
  if (!heloOk) f.Keep(Verdict::Warning, "path.helo_mismatch", {arrival.helo, ip.text});
  if (arrival.tls.empty()) {
    f.Keep(Verdict::Warning, "path.no_tls", {ip.text});
  } else if (arrival.tls == "TLSv1" || arrival.tls == "TLSv1.1" || arrival.tls.rfind("SSL", 0) == 0) {
    f.Keep(Verdict::Warning, "path.old_tls", {ip.text, arrival.tls});
  }
  // With no zones configured this adds nothing and the rest of the item still counts, whereas
  // BlocklistItem reports NotRun.
  JudgeListings(dns, ip, ip.text, ctx.s, f, r);
  auto figures = r.figures;
  r = Result(f, ItemId::SendPath, "path.ok", {ip.text, good.empty() ? "-" : good.front(), arrival.tls});
  r.figures = figures;
  return r;
}

}  // namespace checks
