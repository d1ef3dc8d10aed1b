/*
 * Judges whether mail's DNS data is protected by DNSSEC and whether the exchangers' certificates
 * match their TLSA records. Validator wraps a libunbound context that forwards to the configured
 * or system servers and validates against a trust anchor file; its Lookup sorts each answer into
 * Secure, Insecure, Bogus or Error. DnssecItem runs it over the domain and its exchangers, and
 * asks the plain Resolver only for the zone to name in a finding. DaneItem uses it for the MX and
 * TLSA records and then connects to each exchanger address to compare. Both collect problems in a
 * Finding and give up with NotRun once the context has expired.
 */
#include "checks/Dnssec.h"

#include <poll.h>
#include <sys/socket.h>
#include <unbound.h>

#include <fstream>
#include <sstream>

#include "checks/TlsProbe.h"

namespace checks {

namespace {

constexpr int kTypeA = 1, kTypeMx = 15, kTypeTlsa = 52, kClassIn = 1;

// The name servers of the system's resolver: with none, nothing is asked
// (unbound would otherwise go to the root servers itself).
std::vector<std::string> SystemServers() {
  std::vector<std::string> out;
  std::ifstream f("/etc/resolv.conf");
  std::string line;
  // Takes the first three usable entries. Lines with fewer than two words, other keywords and
  // addresses that do not parse are skipped; a missing file gives an empty list, which the
  // Validator's constructor reports.
  while (std::getline(f, line) && out.size() < 3) {
    std::istringstream in(line);
    std::string word, addr;
    if (in >> word >> addr && word == "nameserver" && Address::Parse(addr)) out.push_back(addr);
  }
  return out;
}

// Lives on the stack of Validator::Lookup and is filled by OnResult. The result then belongs to
// the receiver, who has to release it with ub_resolve_free.
struct Slot {
  bool done = false;
  int err = 0;
  ub_result* result = nullptr;
};

void OnResult(void* arg, int err, ub_result* result) {
  auto* s = static_cast<Slot*>(arg);
  s->done = true;
  s->err = err;
  s->result = result;
}

}  // namespace

// Each early return leaves ub_ null and a reason in initError_, which Ready() and Lookup depend
// on. All settings are made here because libunbound no longer accepts them after the first query.
Validator::Validator(const Context& ctx) : ctx_(ctx) {
  std::ifstream anchors(ctx.s.trustAnchorFile);
  if (ctx.s.trustAnchorFile.empty() || !anchors) {
    initError_ = "no trust anchor file" + (ctx.s.trustAnchorFile.empty() ? "" : " at " + ctx.s.trustAnchorFile);
    return;
  }
  std::vector<std::string> servers;
  if (!ctx.s.resolver.empty()) {
    servers.push_back(ctx.s.resolver);
  } else {
    servers = SystemServers();
  }
  if (servers.empty()) {
    initError_ = "no DNS server to forward to";
    return;
  }
  ub_ctx* u = ub_ctx_create();
  if (!u) {
    initError_ = "the validating resolver could not be made";
    return;
  }
  // Reports the step that failed and frees the context. The caller must return right after it,
  // since u is no longer valid.
  auto fail = [&](const std::string& what, int rc) {
    initError_ = what + ": " + ub_strerror(rc);
    ub_ctx_delete(u);
  };
  // A thread, not a forked process: the service runs many runs at once.
  int rc = ub_ctx_async(u, 1);
  if (rc != 0) {
    fail("async", rc);
    return;
  }
  // The lab's and many sites' resolvers are on loopback.
  if ((rc = ub_ctx_set_option(u, "do-not-query-localhost:", "no")) != 0) {
    fail("options", rc);
    return;
  }
  for (const auto& s : servers) {
    // libunbound takes a forwarder as address@port. The configured port goes only with the
    // configured resolver; servers from the system's file are asked on 53.
    std::string at = s + "@" + std::to_string(ctx.s.resolver.empty() ? 53 : ctx.s.resolverPort);
    if ((rc = ub_ctx_set_fwd(u, at.c_str())) != 0) {
      fail("forwarder " + at, rc);
      return;
    }
  }
  if ((rc = ub_ctx_add_ta_file(u, ctx.s.trustAnchorFile.c_str())) != 0) {
    fail("trust anchors " + ctx.s.trustAnchorFile, rc);
    return;
  }
  // unbound answers test. (RFC 6761) by itself; the other lookups ask the
  // configured server for it, and so must validation (test setups use it).
  if ((rc = ub_ctx_zone_add(u, "test.", "transparent")) != 0) {
    fail("local zones", rc);
    return;
  }
  // Last on purpose: the destructor then deletes only a context that passed every step, and one
  // freed by fail is not deleted twice.
  ub_ = u;
}

Validator::~Validator() {
  if (ub_) ub_ctx_delete(ub_);
}

Validated Validator::Lookup(const std::string& name, int type) {
  Validated out;
  if (!ub_) {
    out.why = initError_;
    return out;
  }
  Slot slot;
  int id = 0;
  // Only starts the query. OnResult runs later, from ub_process in the loop below, on this same
  // thread, so slot needs no lock.
  int rc = ub_resolve_async(ub_, name.c_str(), type, kClassIn, &slot, OnResult, &id);
  if (rc != 0) {
    out.why = ub_strerror(rc);
    return out;
  }
  auto until = Clock::now() + ctx_.Bound(ctx_.s.stepTimeout);
  while (!slot.done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{ub_fd(ub_), POLLIN, 0};
    // A poll that is interrupted or finds nothing simply goes round again; the time left is worked
    // out anew each time, so the limit holds.
    if (poll(&p, 1, static_cast<int>(left)) > 0) ub_process(ub_);
  }
  if (!slot.done) {
    // Needed before returning: slot is on this stack frame, and a late answer would otherwise be
    // written into it.
    ub_cancel(ub_, id);
    out.why = "no answer in time";
    return out;
  }
  if (slot.err != 0 || !slot.result) {
    out.why = ub_strerror(slot.err);
    return out;
  }
  ub_result* r = slot.result;
  out.haveData = r->havedata != 0;
  out.nxdomain = r->nxdomain != 0;
  // secure also covers a proven absence: a signed answer that the name or type does not exist is
  // Secure with haveData false. Callers therefore have to look at both.
  if (r->secure) {
    out.state = Validated::State::Secure;
  } else if (r->bogus) {
    out.state = Validated::State::Bogus;
    out.why = r->why_bogus ? r->why_bogus : "validation failed";
  } else if (r->rcode != 0 && r->rcode != 3) {
    // SERVFAIL and the like: no answer to judge.
    out.why = "the DNS server answered with error " + std::to_string(r->rcode);
  } else {
    out.state = Validated::State::Insecure;
  }
  // Record data is binary and may contain zero bytes, so the length is passed along. data ends
  // with a null pointer and is read only when there is data.
  for (int i = 0; r->havedata && r->data[i]; ++i) out.rdata.emplace_back(r->data[i], static_cast<size_t>(r->len[i]));
  // Everything taken from r, why_bogus included, has been copied into out by now.
  ub_resolve_free(r);
  return out;
}

namespace {

// Falls back to the name itself, so that a finding has something to show when no SOA was found.
std::string ZoneOf(Resolver& dns, const std::string& name) {
  std::string zone = dns.LookupZone(name);
  return zone.empty() ? name : zone;
}

// The names whose answers mail depends on: the domain and every exchanger.
std::vector<std::pair<std::string, int>> Names(const Context& ctx, const MxInfo& mx) {
  std::vector<std::pair<std::string, int>> out{{ctx.p.domain, kTypeMx}};
  for (const auto& [host, addrs] : mx.hosts) {
    // A host equal to the domain is already in the list with its MX query and would otherwise be
    // judged twice.
    if (host != ctx.p.domain) out.emplace_back(host, kTypeA);
  }
  return out;
}

}  // namespace

// An unsigned name gives a warning, while a bogus one or a failed lookup gives a failure, since
// validating senders cannot use such an answer. The loop goes on after a problem, so the figures
// cover each name.
ItemResult DnssecItem(const Context& ctx, Resolver& dns, Validator& v, const MxInfo& mx) {
  ItemResult r = Make(ItemId::DnsDnssec, Verdict::Pass, "");
  if (!v.Ready()) return Make(ItemId::DnsDnssec, Verdict::Fail, "dnssec.error", {ctx.p.domain, v.InitError()});
  Finding f;
  std::vector<std::string> secure;
  for (const auto& [name, type] : Names(ctx, mx)) {
    // What was not looked at was not shown to be right.
    if (ctx.Expired()) return Make(ItemId::DnsDnssec, Verdict::NotRun, "deadline");
    Validated a = v.Lookup(name, type);
    switch (a.state) {
      case Validated::State::Secure:
        secure.push_back(name);
        AddFigure(r, "dnssec", name + ": secure");
        break;
      case Validated::State::Insecure: {
        // This goes through the ordinary Resolver, at the cost of one or more further queries, and
        // only to tell the reader which zone needs attention.
        std::string zone = ZoneOf(dns, name);
        AddFigure(r, "dnssec", name + ": unsigned (zone " + zone + ")");
        f.Keep(Verdict::Warning, "dnssec.unsigned", {zone, name});
        break;
      }
      case Validated::State::Bogus: {
        std::string zone = ZoneOf(dns, name);
        AddFigure(r, "dnssec", name + ": bogus (zone " + zone + "): " + a.why);
        f.Keep(Verdict::Fail, "dnssec.bogus", {zone, a.why});
        break;
      }
      case Validated::State::Error:
        AddFigure(r, "dnssec", name + ": " + a.why);
        f.Keep(Verdict::Fail, "dnssec.error", {name, a.why});
        break;
    }
  }
  f.Onto(r, "dnssec.ok", {ctx.p.domain, Join(secure)});
  return r;
}

namespace {

// max counts bytes, not digits: a 32-byte digest with max 16 gives 32 digits and "...". The cast
// keeps bytes above 127 from becoming negative indexes.
std::string Hex(const std::string& bytes, size_t max) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += digits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  if (bytes.size() > max) out += "...";
  return out;
}

std::string Describe(const Tlsa& t) {
  return std::to_string(t.usage) + " " + std::to_string(t.selector) + " " + std::to_string(t.matching) + " " +
         Hex(t.data, 16);
}

// Needs at least one address in the target, as DaneItem provides. An IPv6 address is put in
// brackets so that its colons cannot be confused with the one before the port.
std::string Where(const Target& t) {
  const Address& a = t.addresses.front();
  return t.host + " " + (a.family == AF_INET6 ? "[" + a.text + "]" : a.text) + ":" + std::to_string(t.port);
}

}  // namespace

// For each exchanger the TLSA answer is sorted first: failed, bogus, absent, unsigned, or behind
// an unsigned MX. Only records that survive all of this are compared with the certificate, one
// connection per address. A problem at one host does not keep the others from being examined.
ItemResult DaneItem(const Context& ctx, Validator& v, const MxInfo& mx) {
  if (mx.hosts.empty()) return Make(ItemId::DnsDane, Verdict::NotRun, "dependency", {ItemKey(ItemId::DnsMx)});
  if (!v.Ready()) return Make(ItemId::DnsDane, Verdict::Fail, "dnssec.error", {ctx.p.domain, v.InitError()});
  ItemResult r = Make(ItemId::DnsDane, Verdict::Pass, "");
  Finding f;
  bool published = false;
  // RFC 7672 2.2.1: behind an MX record that is not signed, senders use no
  // TLSA record (an attacker could have named the host).
  const bool mxUnsigned = v.Lookup(ctx.p.domain, kTypeMx).state == Validated::State::Insecure;
  std::vector<std::string> matched;
  for (const auto& [host, addrs] : mx.hosts) {
    // Running out of time returns a fresh result, so figures and findings gathered so far are
    // dropped rather than shown as a complete check.
    if (ctx.Expired()) return Make(ItemId::DnsDane, Verdict::NotRun, "deadline");
    const std::string name = "_25._tcp." + host;
    Validated a = v.Lookup(name, kTypeTlsa);
    if (a.state == Validated::State::Error) {
      AddFigure(r, "dane", name + ": " + a.why);
      f.Keep(Verdict::Fail, "dnssec.error", {name, a.why});
      continue;
    }
    if (a.state == Validated::State::Bogus) {
      AddFigure(r, "dane", name + ": bogus: " + a.why);
      f.Keep(Verdict::Fail, "dane.bogus", {host, a.why});
      continue;
    }
    // Publishing no TLSA records is not a problem: it leaves a figure but no finding. If this
    // holds for every host, published stays false and the result is dane.none.
    if (!a.haveData) {
      AddFigure(r, "dane", name + ": no TLSA records");
      continue;
    }
    published = true;
    if (a.state == Validated::State::Insecure) {
      // RFC 7672 2.2: only validated TLSA records mean anything.
      AddFigure(r, "dane", name + ": TLSA records in an unsigned zone, not used");
      f.Keep(Verdict::Warning, "dane.insecure", {host});
      continue;
    }
    if (mxUnsigned) {
      AddFigure(r, "dane", name + ": TLSA records behind the unsigned MX records of " + ctx.p.domain + ", not used");
      f.Keep(Verdict::Warning, "dane.mx_unsigned", {ctx.p.domain, host});
      continue;
    }
    std::vector<Tlsa> usable;
    std::vector<std::string> all;
    for (const auto& rd : a.rdata) {
      // A usable record has three one-byte fields and at least one byte of data. A SHA-256 record
      // such as 3 1 1 is 35 bytes long: 3 plus a digest of 32.
      if (rd.size() < 4) continue;
      Tlsa t{static_cast<unsigned char>(rd[0]), static_cast<unsigned char>(rd[1]), static_cast<unsigned char>(rd[2]),
             rd.substr(3)};
      all.push_back(Describe(t));
      AddFigure(r, "tlsa", name + " " + Describe(t));
      // PKIX-TA and PKIX-EE (0, 1) do not apply to SMTP (RFC 7672 3.1.3).
      if (t.usage == 2 || t.usage == 3) usable.push_back(t);
    }
    // Records exist, but senders would ignore them all, so the warning lists what was found and no
    // connection is made.
    if (usable.empty()) {
      f.Keep(Verdict::Warning, "dane.unusable", {host, Join(all)});
      continue;
    }
    bool hostMatched = false;
    for (const auto& addr : addrs) {
      if (ctx.Expired()) return Make(ItemId::DnsDane, Verdict::NotRun, "deadline");
      // A non-empty answer from Vet is an objection to the address, which is then not connected
      // to.
      if (Vet({addr}, ctx.allowed, ctx.own)) continue;  // the security check names it
      Target t{host, ctx.s.mxPort, {addr}};
      DaneOutcome o = DaneHandshake(ctx, t, usable);
      if (!o.connected) {
        AddFigure(r, "dane", Where(t) + ": no TLS session (" + (o.detail.empty() ? "no connection" : o.detail) + ")");
        continue;
      }
      if (!o.matched) {
        AddFigure(r, "dane", Where(t) + ": no match (" + o.detail + ")");
        // A mismatch is a failure even if another address of the same host matches, because
        // senders may pick either one.
        f.Keep(Verdict::Fail, "dane.mismatch", {Where(t), o.detail});
        continue;
      }
      AddFigure(r, "dane", Where(t) + ": " + o.detail);
      hostMatched = true;
    }
    if (hostMatched) matched.push_back(host);
    // With a single usable record there is no overlap when the key changes: a new key that the
    // record does not cover fails until the new record has reached the senders' caches.
    if (usable.size() == 1) f.Keep(Verdict::Warning, "dane.single", {host});
  }
  // Findings take precedence over the two good outcomes, so dane.none and dane.ok are set only
  // when nothing was reported.
  if (f.v != Verdict::Pass) {
    f.Onto(r);
  } else if (!published) {
    r.code = "dane.none";
  } else {
    r.code = "dane.ok";
    r.args = {Join(matched)};
  }
  return r;
}

}  // namespace checks
