/*
 * Turns DNS TXT records, an HTTPS policy file and SMTP greetings over IPv6 into three report
 * items. The parsers work on plain text and return a struct whose problem string names the first
 * thing found wrong; the item functions do the lookups and transfers and turn that string into a
 * reason code. For MTA-STS each step depends on the one before: the record must be valid before
 * the policy is fetched, and the policy must be valid before MX names are compared with it.
 * Failures collect in a Finding, while figures and transcript go straight into the result, so a
 * failed item still shows what was seen.
 */
#include "checks/Sts.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <set>

#include "checks/Transfer.h"

namespace checks {

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a byte above 0x7f must become
  // unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  // Text of blanks alone has no first non-blank character, so b is npos and substr would throw;
  // the empty string is returned instead.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Text from the domain's own servers, fit to be quoted in a report line.
std::string Quoted(std::string s, size_t max = 200) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::string out;
  for (char c : s.substr(0, max)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  // The length is measured after the closing line breaks are gone, so a line of exactly max
  // characters that ended in CRLF gets no "...".
  return s.size() > max ? out + "..." : out;
}

// Splits at semicolons and trims each piece, keeping empty pieces. "v=STSv1; id=7;" gives
// "v=STSv1", "id=7" and "". Even an empty record gives one empty field, so callers may use front()
// without a test.
std::vector<std::string> Fields(const std::string& record) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is <= so that a record ending in ';' yields its last, empty field; the break below
  // ends the loop once no semicolon is left.
  while (start <= record.size()) {
    size_t semi = record.find(';', start);
    out.push_back(Trim(record.substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// True for an empty string as well, so a caller that needs at least one character has to test for
// that itself.
bool AllAlnum(const std::string& s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Brings host names to one form for comparison: lower case and without the closing root dot, so
// "MX.Example.com." equals "mx.example.com".
std::string NoDot(std::string s) {
  s = Lower(std::move(s));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The one TXT record that begins with the version tag, split in fields;
// empty when there is none or something is wrong (said in problem).
template <class Record>
std::vector<std::string> TaggedRecord(const std::vector<std::string>& txt, const std::string& tag, Record& r) {
  for (const auto& t : txt) {
    // The prefix test is deliberately loose: "v=STSv1x" is counted here and refused by the exact
    // test of the first field below, which gives the reader a reason instead of "no record".
    if (t.rfind(tag, 0) != 0) continue;
    if (++r.count == 1) r.record = t;
  }
  // Without a match problem stays empty, so the callers tell "no record" from "bad record" by
  // count, not by the empty field list.
  if (r.count == 0) return {};
  if (r.count > 1) {
    r.problem = "more than one record begins with " + tag;
    return {};
  }
  auto fields = Fields(r.record);
  if (fields.front() != tag) {
    r.problem = "the record must begin with \"" + tag + ";\"";
    return {};
  }
  return fields;
}

}  // namespace

// The result is valid when count is 1 and problem is empty. On a bad field it returns at once,
// with record already filled so that the report can quote it.
StsRecord ReadStsRecord(const std::vector<std::string>& txt) {
  StsRecord r;
  auto fields = TaggedRecord(txt, "v=STSv1", r);
  if (fields.empty()) return r;
  // Field 0 is the version tag, already checked by TaggedRecord.
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f.empty()) continue;  // a trailing delimiter
    size_t eq = f.find('=');
    // eq == 0 catches "=abc", which has a value but no name.
    if (eq == std::string::npos || eq == 0) {
      r.problem = "a field without a value: " + Quoted(f);
      return r;
    }
    // Fields with other names are skipped, but they had to pass the name=value test above first.
    if (f.substr(0, eq) != "id") continue;
    std::string id = f.substr(eq + 1);
    if (id.empty() || id.size() > 32 || !AllAlnum(id)) {
      r.problem = "id must be 1 to 32 letters and digits: " + Quoted(id);
      return r;
    }
    r.id = id;
  }
  if (r.id.empty()) r.problem = "no id= field";
  return r;
}

// Reads the policy line by line and stops at the first malformed line or repeated field. Missing
// or unknown values are judged after the loop, because the fields may come in any order.
StsPolicy ParseStsPolicy(const std::string& body) {
  StsPolicy p;
  std::set<std::string> seen;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Advanced before the line is looked at, so that each continue below moves on to the next
    // line. A last line without a newline sets start to the end and finishes the loop.
    start = nl == std::string::npos ? body.size() : nl + 1;
    // Lines may end in CRLF or in LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Trim(line).empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      p.problem = "a line that is no \"key: value\" pair: " + Quoted(line);
      return p;
    }
    // Split at the first colon, so any later colon stays in the value.
    std::string key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    // mx is handled before the duplicate test since it may be repeated, one pattern a line.
    if (key == "mx") {
      p.mx.push_back(value);
      continue;
    }
    if (key != "version" && key != "mode" && key != "max_age") continue;  // extensions are ignored
    if (!seen.insert(key).second) {
      p.problem = key + " is given twice";
      return p;
    }
    if (key == "version") p.version = value;
    if (key == "mode") p.mode = value;
    if (key == "max_age") {
      // The tests run in this order so that stol sees nothing but one to ten digits; it would
      // throw on an empty or non-numeric value, and ten digits fit a 64-bit long.
      if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stol(value) > 31557600) {
        p.problem = "max_age must be a number of seconds from 0 to 31557600: " + Quoted(value);
        return p;
      }
      p.maxAge = std::stol(value);
    }
  }
  // Reports one problem, the first in this order. maxAge starts at -1, so a given max_age of 0 is
  // not mistaken for a missing one. A policy with mode none needs no mx line.
  if (p.version.empty()) {
    p.problem = "no version field";
  } else if (p.version != "STSv1") {
    p.problem = "version is " + Quoted(p.version) + ", not STSv1";
  } else if (p.mode.empty()) {
    p.problem = "no mode field";
  } else if (p.mode != "enforce" && p.mode != "testing" && p.mode != "none") {
    p.problem = "mode is " + Quoted(p.mode) + ", not enforce, testing or none";
  } else if (p.maxAge < 0) {
    p.problem = "no max_age field";
  } else if (p.mx.empty() && p.mode != "none") {
    p.problem = "no mx field";
  }
  return p;
}

// Compares without regard to case or a closing dot. "*.example.com" matches "mx1.example.com", but
// neither "example.com" nor "a.b.example.com".
bool MxPatternMatches(const std::string& pattern, const std::string& host) {
  std::string p = NoDot(pattern), h = NoDot(host);
  // Without a leading "*." the names must be equal; an empty pattern matches nothing, not even an
  // empty host.
  if (p.rfind("*.", 0) != 0) return !p.empty() && p == h;
  // A wildcard stands for exactly one leftmost label (RFC 8461 4.1).
  std::string suffix = p.substr(1);
  // The suffix keeps its dot, here ".example.com" with 12 characters. A host no longer than that
  // would leave no label for the wildcard, and the length test also keeps the subtraction from
  // wrapping.
  if (h.size() <= suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string label = h.substr(0, h.size() - suffix.size());
  return label.find('.') == std::string::npos;
}

// Follows the same course as ReadStsRecord, but its value is a comma-separated list. When an entry
// is refused, the addresses before it stay in rua and are still shown as figures.
TlsRptRecord ReadTlsRpt(const std::vector<std::string>& txt) {
  TlsRptRecord r;
  auto fields = TaggedRecord(txt, "v=TLSRPTv1", r);
  if (fields.empty()) return r;
  // Kept apart from r.rua, so that a second rua field is noticed by its presence and not by the
  // addresses collected.
  bool rua = false;
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f.empty()) continue;
    size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0) {
      r.problem = "a field without a value: " + Quoted(f);
      return r;
    }
    if (f.substr(0, eq) != "rua") continue;
    if (rua) {
      r.problem = "rua is given twice";
      return r;
    }
    rua = true;
    std::string list = f.substr(eq + 1);
    size_t start = 0;
    // An empty entry is examined too: "rua=" and a closing comma both lead to an empty address,
    // which is refused.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string uri = Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      // One past the end, since the loop condition lets start equal the size.
      start = comma == std::string::npos ? list.size() + 1 : comma + 1;
      bool ok = false;
      if (uri.rfind("mailto:", 0) == 0) {
        std::string addr = uri.substr(7);
        size_t at = addr.find('@');
        // Asks for exactly one '@' with text on both sides: "a@b" passes, while "@b", "a@" and
        // "a@b@c" do not.
        ok = at != std::string::npos && at > 0 && at + 1 < addr.size() && addr.find('@', at + 1) == std::string::npos &&
             addr.find_first_of(" \t<>") == std::string::npos;
      } else if (uri.rfind("https://", 0) == 0) {
        std::string rest = uri.substr(8);
        ok = !rest.empty() && rest[0] != '/' && rest.find_first_of(" \t<>") == std::string::npos;
      }
      if (!ok) {
        r.problem = "not a mailto: or https: address for reports: " + Quoted(uri);
        return r;
      }
      r.rua.push_back(uri);
    }
  }
  if (!rua) r.problem = "no rua= field";
  return r;
}

namespace {

// Used for the Timeout and Error statuses. Any other status goes on to the parsers, where an empty
// list of records means that nothing is published.
ItemResult DnsFailed(ItemId id, const std::string& name, const DnsAnswer<std::string>& a) {
  if (a.status == DnsStatus::Timeout) return Make(id, Verdict::Fail, "dns.timeout", {name});
  return Make(id, Verdict::Fail, "dns.error", {name, a.error});
}

// Finds a header whatever its case and returns the first match, cleaned for display, or "" when
// there is none. The colon is part of the search text, so "Location" does not match
// "Location-Foo:".
std::string HeaderLine(const Transfer& x, const char* name) {
  std::string want = Lower(name) + ":";
  for (const auto& l : x.ServerLines()) {
    if (Lower(l.substr(0, want.size())) == want) return Trim(Quoted(l.substr(want.size())));
  }
  return "";
}

std::string StatusLine(const Transfer& x) {
  for (const auto& l : x.ServerLines()) {
    if (l.rfind("HTTP/", 0) == 0) return Quoted(l);
  }
  return "";
}

// The policy at its URL: the body, or the finding that it cannot be had.
bool FetchPolicy(const Context& ctx, Resolver& dns, const std::string& host, const std::string& url,
                 ItemResult& r, Finding& f, std::string* body) {
  Gate g = ResolveTarget(ctx, dns, host, 443, nullptr);
  if (!g.ok) {
    // These codes have sentences of their own that fit the gate's args. Any other refusal is
    // reported as a policy that cannot be reached.
    if (g.code.rfind("target.", 0) == 0 || g.code.rfind("dns.", 0) == 0) {
      f.Keep(Verdict::Fail, g.code, g.args);
    } else {
      f.Keep(Verdict::Fail, "sts.unreachable", {host, url, "the host has no address record"});
    }
    return false;
  }
  for (const auto& a : g.target.addresses) AddFigure(r, "mta_sts_address", a.text);
  Transfer x(ctx, g.target, "https", ".well-known/mta-sts.txt", Tls::Required);
  // The ceiling must be set before Perform, which does the transfer.
  x.SetCeiling(kStsPolicyCeiling);
  CURLcode rc = x.Perform();
  // Added before the result is examined, so that failed transfers leave their log in the report
  // too.
  r.transcript += x.Log().Text();
  if (rc != CURLE_OK) {
    auto [code, args] = x.Explain(rc);
    if (code == "deadline") {
      f.Keep(Verdict::Fail, "deadline", {});
    } else if (code == "reply.too_long") {
      f.Keep(Verdict::Fail, "sts.too_large", {url, std::to_string(kStsPolicyCeiling)});
    } else if (code.rfind("tls.", 0) == 0 && code != "tls.failed") {
      // The specific tls.* codes are told as a certificate problem of the policy host. The general
      // tls.failed falls through to "unreachable", as it does not say that the certificate was at
      // fault.
      f.Keep(Verdict::Fail, "sts.certificate", {host, url, Quoted(x.Error())});
    } else {
      f.Keep(Verdict::Fail, "sts.unreachable", {host, url, Quoted(x.Error())});
    }
    return false;
  }
  long status = 0;
  curl_easy_getinfo(x.Handle(), CURLINFO_RESPONSE_CODE, &status);
  AddFigure(r, "mta_sts_reply", StatusLine(x));
  if (status != 200) {
    // Redirects are not followed (RFC 8461 3.3): a 3xx is a failure too.
    std::string location = HeaderLine(x, "Location");
    f.Keep(Verdict::Fail, "sts.http_status",
           {url, StatusLine(x), location.empty() ? "" : " (Location: " + location + ")"});
    return false;
  }
  char* type = nullptr;
  curl_easy_getinfo(x.Handle(), CURLINFO_CONTENT_TYPE, &type);
  // Parameters are cut off and case is ignored: "Text/Plain; charset=utf-8" becomes "text/plain".
  // curl gives a null pointer when there was no such header, which ends up as an empty type and is
  // refused. The pointer belongs to the curl handle, so the text is copied while x is alive.
  std::string media = Lower(Trim(std::string(type ? type : "").substr(0, std::string(type ? type : "").find(';'))));
  if (media != "text/plain") {
    f.Keep(Verdict::Fail, "sts.content_type", {url, media.empty() ? "-" : Quoted(media)});
    return false;
  }
  *body = x.Body();
  return true;
}

}  // namespace

ItemResult MtaStsItem(const Context& ctx, Resolver& dns, const MxInfo& mx) {
  const ItemId id = ItemId::DnsMtaSts;
  const std::string& domain = ctx.p.domain;
  const std::string name = "_mta-sts." + domain;
  auto txt = dns.LookupTxt(name);
  // Both statuses end the item here, so a failed lookup is not reported as a domain without
  // MTA-STS.
  if (txt.status == DnsStatus::Timeout || txt.status == DnsStatus::Error) return DnsFailed(id, name, txt);
  StsRecord rec = ReadStsRecord(txt.records);
  if (rec.count == 0) return Make(id, Verdict::Warning, "sts.none", {domain});
  ItemResult r = Make(id, Verdict::Pass, "");
  AddFigure(r, "mta_sts_record", Quoted(rec.record));
  Finding f;
  if (!rec.problem.empty()) {
    f.Keep(Verdict::Fail, "sts.record_invalid", {name, rec.problem, domain});
  }
  const std::string host = "mta-sts." + domain;
  const std::string url = "https://" + host + "/.well-known/mta-sts.txt";
  AddFigure(r, "mta_sts_url", url);
  std::string body;
  StsPolicy p;
  // The test of f.v comes first, so an invalid record causes no connection to the policy host.
  if (f.v == Verdict::Pass && FetchPolicy(ctx, dns, host, url, r, f, &body)) {
    size_t shown = 0;
    // At most 20 lines are shown in the report; the parser below still gets the whole body.
    for (size_t start = 0; start < body.size() && shown < 20; ++shown) {
      size_t nl = body.find('\n', start);
      std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      AddFigure(r, "mta_sts_policy", Quoted(line));
      start = nl == std::string::npos ? body.size() : nl + 1;
    }
    p = ParseStsPolicy(body);
    if (!p.problem.empty()) f.Keep(Verdict::Fail, "sts.policy_invalid", {url, p.problem, domain});
  }
  if (f.v == Verdict::Pass) {
    AddFigure(r, "mta_sts_mode", p.mode);
    AddFigure(r, "mta_sts_max_age", std::to_string(p.maxAge));
    // Every MX host must match a pattern, or senders that enforce refuse it.
    std::vector<std::string> hosts, uncovered;
    for (const auto& m : mx.mx) {
      // A host of "." is the null MX, which names no server to cover.
      if (!m.host.empty() && m.host != ".") hosts.push_back(NoDot(m.host));
    }
    // When the MX records give no usable name, the hosts that mail would go to are compared
    // instead.
    if (hosts.empty()) {
      for (const auto& [h, a] : mx.hosts) hosts.push_back(NoDot(h));
    }
    for (const auto& h : hosts) {
      bool covered = false;
      for (const auto& pat : p.mx) covered = covered || MxPatternMatches(pat, h);
      if (!covered) uncovered.push_back(h);
    }
    std::vector<std::string> patterns;
    for (const auto& pat : p.mx) patterns.push_back(Quoted(pat, 100));
    // An uncovered host is judged before the mode warnings, so it fails a testing policy as well
    // as an enforcing one. With mode none the patterns do not matter.
    if (p.mode != "none" && !uncovered.empty()) {
      f.Keep(Verdict::Fail, "sts.mx_uncovered", {url, Join(uncovered), patterns.empty() ? "-" : Join(patterns)});
    } else if (p.mode == "none") {
      f.Keep(Verdict::Warning, "sts.mode_none", {domain, url});
    } else if (p.mode == "testing") {
      f.Keep(Verdict::Warning, "sts.testing", {domain, url});
    }
    // Reached with Pass by an enforce policy that covers each host; the modes testing and none
    // have left a warning by now.
    if (f.v == Verdict::Pass) {
      r.code = "sts.ok";
      r.args = {domain, rec.id, url, hosts.empty() ? "-" : Join(hosts), std::to_string(p.maxAge)};
      return r;
    }
  }
  f.Onto(r);
  return r;
}

ItemResult TlsRptItem(const Context& ctx, Resolver& dns) {
  const ItemId id = ItemId::DnsTlsRpt;
  const std::string& domain = ctx.p.domain;
  const std::string name = "_smtp._tls." + domain;
  auto txt = dns.LookupTxt(name);
  if (txt.status == DnsStatus::Timeout || txt.status == DnsStatus::Error) return DnsFailed(id, name, txt);
  TlsRptRecord rec = ReadTlsRpt(txt.records);
  if (rec.count == 0) return Make(id, Verdict::Warning, "tlsrpt.none", {domain});
  // Once the count is 1 or more, problem alone decides between pass and fail.
  ItemResult r = rec.problem.empty() ? Make(id, Verdict::Pass, "tlsrpt.ok", {name, Join(rec.rua)})
                                     : Make(id, Verdict::Fail, "tlsrpt.invalid", {name, rec.problem, domain});
  AddFigure(r, "tls_rpt", Quoted(rec.record));
  for (const auto& u : rec.rua) AddFigure(r, "tls_rpt_rua", Quoted(u));
  return r;
}

namespace {

// An IPv4 address written in IPv6 form reaches no IPv6 host.
bool Mapped4(const Address& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The prefix is ten zero bytes and two of 0xff; the last four bytes hold the IPv4 address.
  return a.family == AF_INET6 && std::memcmp(a.bytes, prefix, 12) == 0;
}

}  // namespace

// Talks SMTP to every IPv6 address of the MX hosts, one connection for each. A host without such
// an address leads to a warning, while an address that does not answer is a failure.
ItemResult SmtpIpv6Item(const Context& ctx, const MxInfo& mx) {
  const ItemId id = ItemId::SmtpIpv6;
  // Without hosts there is nothing to test: the item is blocked by the gate of the MX step, or by
  // mx.none if that gate was open.
  if (mx.hosts.empty()) return Blocked(id, mx.gate.ok ? FailedWith("mx.none", {ctx.p.domain}) : mx.gate);
  ItemResult r = Make(id, Verdict::Pass, "");
  Finding f;
  std::vector<std::string> without, judged;
  const std::string port = std::to_string(ctx.s.mxPort);
  for (const auto& [host, addrs] : mx.hosts) {
    bool any = false;
    for (const auto& a : addrs) {
      if (a.family != AF_INET6 || Mapped4(a)) continue;
      any = true;
      if (ctx.Expired()) break;
      const std::string where = host + " [" + a.text + "]:" + port;
      // Vetted one address at a time, so a refused address does not keep the host's others from
      // being tested.
      if (auto refusal = Vet({a}, ctx.allowed, ctx.own)) {
        AddFigure(r, "ipv6", where + ": not connected (" + refusal->code + ")");
        f.Keep(Verdict::Fail, refusal->code, {host, a.text});
        continue;
      }
      // The target holds this single address; with the full list the transfer could succeed
      // through another address and hide a dead one.
      Transfer x(ctx, Target{host, ctx.s.mxPort, {a}}, "smtp", ctx.s.heloName, Tls::None);
      // Makes curl send NOOP as its command, so the session carries no sender, recipient or
      // message.
      curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, "NOOP");
      CURLcode rc = x.Perform();
      r.transcript += "* --- " + where + "\n" + x.Log().Text();
      std::string greeting = x.ServerLines().empty() ? "" : Quoted(x.ServerLines().front());
      if (rc == CURLE_OK) {
        AddFigure(r, "ipv6", where + ": " + greeting);
        judged.push_back(where);
        continue;
      }
      auto [code, args] = x.Explain(rc);
      if (code == "deadline") {
        f.Keep(Verdict::Fail, "deadline", {});
        continue;
      }
      // The server's own last reply tells more than curl's error text, which is the fallback when
      // the server said nothing.
      std::string why = !x.Log().LastReply().empty() ? Quoted(x.Log().LastReply()) : Quoted(x.Error());
      AddFigure(r, "ipv6", where + ": " + why);
      f.Keep(Verdict::Fail, "ipv6.no_smtp", {host, a.text, port, why});
    }
    if (!any) without.push_back(host);
  }
  if (!without.empty()) f.Keep(Verdict::Warning, "ipv6.none", {Join(without)});
  f.Onto(r, "ipv6.ok", {Join(judged)});
  return r;
}

}  // namespace checks
