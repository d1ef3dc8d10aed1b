/*
 * Judges whether an IP address may send mail for a domain by reading the SPF record in its TXT
 * answers. CheckHost normalises the address, domain and sender, then Eval::Host fetches the
 * record, parses all its terms and tests the mechanisms from left to right until one matches.
 * Matches calls Host again for include, and Host calls itself for redirect. These nested calls
 * share one Eval, so the lookup counters, the chain of records read and the outcome cover the
 * whole evaluation. Trouble is thrown as a Failure, which CheckHost turns into temperror or
 * permerror.
 */
#include "checks/Spf.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <optional>

namespace checks {

const char* SpfResultName(SpfResult r) {
  switch (r) {
    case SpfResult::None: return "none";
    case SpfResult::Neutral: return "neutral";
    case SpfResult::Pass: return "pass";
    case SpfResult::Fail: return "fail";
    case SpfResult::SoftFail: return "softfail";
    case SpfResult::TempError: return "temperror";
    case SpfResult::PermError: return "permerror";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new result is left out.
  return "none";
}

// Asks the resolver for a name's addresses and keeps those of one family. If the filter leaves
// nothing, Ok becomes NoData: a name with only AAAA records looks empty to a caller that wants
// AF_INET. Other statuses pass through unchanged, so callers can still tell a failed lookup from
// an empty one.
DnsAnswer<Address> ResolverSpfDns::Addresses(const std::string& name, int family) {
  DnsAnswer<Address> all = r_.LookupAddresses(name), out;
  out.status = all.status;
  out.error = all.error;
  for (const auto& a : all.records) {
    if (a.family == family) out.records.push_back(a);
  }
  if (out.status == DnsStatus::Ok && out.records.empty()) out.status = DnsStatus::NoData;
  return out;
}

std::vector<std::string> SpfRecords(const std::vector<std::string>& txt) {
  std::vector<std::string> out;
  for (const auto& t : txt) {
    // The character after the tag must be a space or the end, so "v=spf10 -all" is not taken for
    // an SPF record. The tag is compared without regard to case.
    if (t.size() >= 6 && strncasecmp(t.c_str(), "v=spf1", 6) == 0 && (t.size() == 6 || t[6] == ' ')) out.push_back(t);
  }
  return out;
}

namespace {

constexpr int kMaxLookups = 10;  // RFC 7208 4.6.4
// Two empty answers are tolerated; the third ends the evaluation in permerror.
constexpr int kMaxVoid = 2;
constexpr int kMaxNames = 10;    // MX and PTR names looked at

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Thrown to abandon the evaluation from any depth of include or redirect. CheckHost copies
// `result` and `why` into the outcome, while Explain catches it locally so that a bad explanation
// can't change the verdict.
struct Failure {
  SpfResult result;
  std::string why;
};

// One parsed term of a record.
struct Term {
  std::string text;      // as written
  char qualifier = '+';
  std::string name;      // mechanism or modifier name, lower case
  std::string arg;       // domain-spec or address, unexpanded
  bool hasArg = false;
  int cidr4 = 32, cidr6 = 128;
  bool modifier = false;
};

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

// "/24", "//64", "/24//64" at the end of `arg`, taken off it.
bool TakeCidr(std::string& arg, Term& t, bool dual) {
  // At most three digits reach stoi, so it can neither throw nor overflow. "0" is accepted, but a
  // leading zero as in "024" is refused, as is a number above `max`.
  auto number = [](const std::string& s, int max, int& out) {
    if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    if (s.size() > 1 && s[0] == '0') return false;
    out = std::stoi(s);
    return out <= max;
  };
  if (dual) {
    // The IPv6 part has to come off first. With "/24//64", 64 goes to cidr6 and "/24" remains for
    // the single-slash search below, which would otherwise find the last slash of the pair.
    size_t d6 = arg.find("//");
    if (d6 != std::string::npos) {
      if (!number(arg.substr(d6 + 2), 128, t.cidr6)) return false;
      arg.erase(d6);
    }
  }
  size_t d4 = arg.rfind('/');
  if (d4 != std::string::npos) {
    if (!number(arg.substr(d4 + 1), dual ? 32 : 128, t.cidr4)) return false;
    arg.erase(d4);
  }
  return true;
}

// Splits one space-free word into a Term, or returns nullopt for a syntax error, which Host
// reports as permerror. Macros in the argument are left as they are and expanded only when the
// term is evaluated.
std::optional<Term> Parse(const std::string& text) {
  Term t;
  t.text = text;
  size_t eq = text.find('=');
  size_t name = 0;
  while (name < text.size() && IsNameChar(text[name])) ++name;
  // A modifier is a name directly followed by "=". In "exists:%{i}=x" the run of name characters
  // stops at the colon, before the "=", so the word goes on to be read as a mechanism. Unknown
  // modifiers are accepted here and have no effect in Host, whereas an unknown mechanism is an
  // error.
  if (eq != std::string::npos && eq == name && eq > 0 && std::isalpha(static_cast<unsigned char>(text[0]))) {
    t.modifier = true;
    t.name = Lower(text.substr(0, eq));
    t.arg = text.substr(eq + 1);
    t.hasArg = true;
    return t;
  }
  size_t at = 0;
  if (!text.empty() && std::string("+-~?").find(text[0]) != std::string::npos) t.qualifier = text[at++];
  size_t end = at;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  t.name = Lower(text.substr(at, end - at));
  std::string rest = text.substr(end);
  static const char* kKnown[] = {"all", "include", "a", "mx", "ptr", "ip4", "ip6", "exists"};
  bool known = false;
  for (const char* k : kKnown) known = known || t.name == k;
  if (!known) return std::nullopt;
  // After the name may come ":" with an argument, "/" with a prefix length, or nothing. "a/24"
  // therefore keeps hasArg false, and Target falls back to the current domain.
  if (!rest.empty() && rest[0] == ':') {
    t.hasArg = true;
    rest.erase(0, 1);
    if (rest.empty()) return std::nullopt;
  } else if (!rest.empty() && rest[0] != '/') {
    return std::nullopt;
  }
  if (t.name == "all") {
    if (!rest.empty() || t.hasArg) return std::nullopt;
  } else if (t.name == "include" || t.name == "exists") {
    if (!t.hasArg) return std::nullopt;
  } else if (t.name == "a" || t.name == "mx") {
    if (!TakeCidr(rest, t, true)) return std::nullopt;
    // Catches "a:/24", where taking off the prefix length leaves no domain after the colon.
    if (t.hasArg && rest.empty()) return std::nullopt;
  } else if (t.name == "ip4" || t.name == "ip6") {
    if (!t.hasArg) return std::nullopt;
    // Without a prefix length the term names a single address. TakeCidr in its single mode writes
    // to cidr4 whatever the family, so a scratch Term receives the number before it is copied to
    // the right field: "ip6:2001:db8::/32" ends with cidr6 = 32.
    t.cidr4 = t.cidr6 = t.name == "ip4" ? 32 : 128;
    int cidr = t.cidr4;
    Term tmp;
    tmp.cidr4 = cidr;
    if (!TakeCidr(rest, tmp, false)) return std::nullopt;
    // The single mode allows up to 128 for the sake of ip6, so an ip4 prefix such as "/33" has to
    // be refused here.
    if (t.name == "ip4" && tmp.cidr4 > 32) return std::nullopt;
    (t.name == "ip4" ? t.cidr4 : t.cidr6) = tmp.cidr4;
    auto a = Address::Parse(rest);
    if (!a || a->family != (t.name == "ip4" ? AF_INET : AF_INET6)) return std::nullopt;
  }
  t.arg = rest;
  return t;
}

// Percent-encodes bytes other than letters, digits and "-._~", for macros written with an
// upper-case letter. Working on unsigned char keeps the shift and the table index in range for
// bytes above 127.
std::string UrlEscape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The IP as the "i" macro writes it: dotted quad, or dotted nibbles for IPv6.
std::string DottedIp(const Address& a) {
  if (a.family == AF_INET) return a.text;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Sixteen bytes give 32 nibbles, high one first, joined by 31 dots: 2001:db8::1 starts
  // "2.0.0.1.0.d.b.8" and ends in "0.1". The last byte gets no dot after it.
  for (int i = 0; i < 16; ++i) {
    out += kHex[a.bytes[i] >> 4];
    out += '.';
    out += kHex[a.bytes[i] & 15];
    if (i < 15) out += '.';
  }
  return out;
}

// The state of one CheckHost call. `dns` and `out` are references, so both must outlive it, and
// CheckHost fills the fields by position, so their order matters.
struct Eval {
  SpfDns& dns;
  Address ip;
  std::string sender, local, senderDomain, helo;
  SpfOutcome& out;
  std::string validated;  // the "p" macro, once computed

  // Called before the queries of a, mx, ptr, exists, include and redirect. Since the last two call
  // it before they recurse into Host, it is also what ends a loop: a record that includes its own
  // domain fails at the eleventh call.
  void Lookup() {
    if (++out.lookups > kMaxLookups) throw Failure{SpfResult::PermError, "more than 10 DNS lookups"};
  }
  template <class T>
  void Check(const DnsAnswer<T>& a, const std::string& name) {
    // A failed lookup is told apart from an empty one: the first gives temperror at once, the
    // second only adds to the void count. The count grows only when there are no records, because
    // && stops before the increment otherwise.
    if (a.status == DnsStatus::Timeout || a.status == DnsStatus::Error)
      throw Failure{SpfResult::TempError, "the lookup of " + name + " failed"};
    if (a.records.empty() && ++out.voidLookups > kMaxVoid)
      throw Failure{SpfResult::PermError, "more than 2 lookups found nothing"};
  }

  bool InNet(const Address& candidate, const Term& t) const {
    // Addresses of the other family never match, so an ip4 term is simply passed over for an IPv6
    // sender. The sender's family also selects the prefix: "a/24//64" uses 24 for IPv4 and 64 for
    // IPv6.
    if (candidate.family != ip.family) return false;
    Net n{candidate, ip.family == AF_INET ? t.cidr4 : t.cidr6};
    return n.Contains(ip);
  }

  // "p": a name of the IP whose addresses include the IP.
  std::string Validated(const std::string& domain) {
    auto ptr = dns.Ptr(ip);
    std::string any;
    int n = 0;
    for (const auto& name : ptr.records) {
      if (++n > kMaxNames) break;
      auto back = dns.Addresses(name, ip.family);
      for (const auto& a : back.records) {
        if (!(a == ip)) continue;
        std::string lname = Lower(name);
        // Prefers a confirmed name that equals the domain or lies under it. The dot check keeps
        // "badexample.com" from counting as part of "example.com". Failing that, the first
        // confirmed name of another domain is returned, or an empty string if there is none.
        if (lname == domain || (lname.size() > domain.size() && lname.compare(lname.size() - domain.size(), domain.size(), domain) == 0 &&
                                lname[lname.size() - domain.size() - 1] == '.'))
          return name;
        if (any.empty()) any = name;
      }
    }
    return any;
  }

  // Gives the raw value of a macro letter, in either case; Expand does the splitting, reversing
  // and escaping. The letters c, r and t are valid only in explanation text, so with `exp` false
  // they fall through to the permerror at the end.
  std::string Macro(char letter, const std::string& domain, bool exp) {
    switch (std::tolower(static_cast<unsigned char>(letter))) {
      case 's': return sender;
      case 'l': return local;
      case 'o': return senderDomain;
      case 'd': return domain;
      case 'i': return DottedIp(ip);
      case 'v': return ip.family == AF_INET ? "in-addr" : "ip6";
      case 'h': return helo;
      case 'p': {
        if (validated.empty()) {
          std::string v = Validated(domain);
          // "unknown" is stored too, so that an address without a confirmed name is not looked up
          // again for the next "p".
          validated = v.empty() ? "unknown" : v;
        }
        return validated;
      }
      case 'c':
        if (exp) return ip.text;
        break;
      case 'r':
        if (exp) return "unknown";
        break;
      case 't':
        if (exp) return std::to_string(static_cast<long long>(std::time(nullptr)));
        break;
    }
    throw Failure{SpfResult::PermError, std::string("bad macro letter '") + letter + "'"};
  }

  // RFC 7208 7: macro-string with %{...}, %%, %_ and %-.
  std::string Expand(const std::string& spec, const std::string& domain, bool exp) {
    std::string out;
    for (size_t i = 0; i < spec.size(); ++i) {
      char c = spec[i];
      if (c != '%') {
        out += c;
        continue;
      }
      if (++i >= spec.size()) throw Failure{SpfResult::PermError, "a lone % in " + spec};
      char n = spec[i];
      if (n == '%') {
        out += '%';
      } else if (n == '_') {
        out += ' ';
      } else if (n == '-') {
        out += "%20";
      } else if (n == '{') {
        size_t close = spec.find('}', i);
        if (close == std::string::npos || close == i + 1) throw Failure{SpfResult::PermError, "a bad macro in " + spec};
        std::string body = spec.substr(i + 1, close - i - 1);
        // Moves to the closing brace; the loop's own increment then steps past it.
        i = close;
        // The body reads as a letter, optional digits, an optional "r" and optional delimiters.
        // With local part "strong-bad", "%{l1r-}" splits at "-" into strong and bad, reverses them
        // to bad and strong, and keeps the last one: "strong".
        char letter = body[0];
        size_t k = 1;
        std::string digits;
        while (k < body.size() && std::isdigit(static_cast<unsigned char>(body[k]))) digits += body[k++];
        bool reverse = false;
        if (k < body.size() && std::tolower(static_cast<unsigned char>(body[k])) == 'r') {
          reverse = true;
          ++k;
        }
        std::string delims = body.substr(k);
        if (delims.find_first_not_of(".-+,/_=") != std::string::npos)
          throw Failure{SpfResult::PermError, "a bad macro in " + spec};
        if (delims.empty()) delims = ".";
        std::string value = Macro(letter, domain, exp);
        std::vector<std::string> parts;
        std::string cur;
        for (char v : value) {
          if (delims.find(v) != std::string::npos) {
            parts.push_back(cur);
            cur.clear();
          } else {
            cur += v;
          }
        }
        parts.push_back(cur);
        if (reverse) std::reverse(parts.begin(), parts.end());
        if (!digits.empty()) {
          // Only the first four digits are converted, so a long run of them cannot overflow.
          size_t keep = std::stoul(digits.substr(0, 4));
          if (keep == 0) throw Failure{SpfResult::PermError, "a bad macro in " + spec};
          // Drops parts from the left, after any reversal: "%{d2}" for mail.example.com gives
          // "example.com". Asking for more parts than there are keeps them all.
          if (keep < parts.size()) parts.erase(parts.begin(), parts.end() - static_cast<long>(keep));
        }
        std::string joined;
        // Parts are rejoined with dots whatever delimiter split them.
        for (size_t p = 0; p < parts.size(); ++p) joined += (p ? "." : "") + parts[p];
        out += std::isupper(static_cast<unsigned char>(letter)) ? UrlEscape(joined) : joined;
      } else {
        throw Failure{SpfResult::PermError, "a bad macro in " + spec};
      }
    }
    return out;
  }

  // A target name: expanded, at most 253 characters (left labels dropped).
  std::string Target(const Term& t, const std::string& domain) {
    if (!t.hasArg || t.arg.empty()) return domain;
    std::string name = Expand(t.arg, domain, false);
    if (!name.empty() && name.back() == '.') name.pop_back();
    // Drops one leading label at a time until the name fits, which keeps the parent domain at the
    // right-hand end. A name without a dot is left as it is, or the loop would not end.
    while (name.size() > 253) {
      size_t dot = name.find('.');
      if (dot == std::string::npos) break;
      name.erase(0, dot + 1);
    }
    return name;
  }

  // Tells whether one mechanism covers the sender's IP; the qualifier is applied later, by Host.
  // False means go on to the next term, whereas a throw ends the evaluation, or just the
  // explanation if raised there.
  bool Matches(const Term& t, const std::string& domain) {
    const std::string& m = t.name;
    if (m == "all") return true;
    if (m == "ip4" || m == "ip6") {
      auto a = Address::Parse(t.arg);
      return a && InNet(*a, t);
    }
    if (m == "a") {
      Lookup();
      std::string target = Target(t, domain);
      auto ans = dns.Addresses(target, ip.family);
      Check(ans, target);
      for (const auto& a : ans.records) {
        if (InNet(a, t)) return true;
      }
      return false;
    }
    if (m == "mx") {
      Lookup();
      std::string target = Target(t, domain);
      auto mx = dns.MxRecords(target);
      Check(mx, target);
      // Too many MX records is an error, unlike too many PTR names, where those beyond the tenth
      // are merely ignored.
      if (mx.records.size() > kMaxNames) throw Failure{SpfResult::PermError, target + " has more than 10 MX records"};
      for (const auto& x : mx.records) {
        // A lone "." is how a domain states that it takes no mail, so there is no host to look up.
        if (x.host.empty() || x.host == ".") continue;
        auto ans = dns.Addresses(x.host, ip.family);
        // A host whose addresses can't be read might have been the match, so the search stops with
        // temperror instead of moving on. Hosts earlier in the list have already had their chance
        // to match.
        if (ans.status == DnsStatus::Timeout || ans.status == DnsStatus::Error)
          throw Failure{SpfResult::TempError, "the lookup of " + x.host + " failed"};
        for (const auto& a : ans.records) {
          if (InNet(a, t)) return true;
        }
      }
      return false;
    }
    if (m == "ptr") {
      Lookup();
      std::string target = Lower(Target(t, domain));
      auto ptr = dns.Ptr(ip);
      // A failed reverse lookup counts as no match, not as temperror, so the terms after ptr still
      // get their turn.
      if (ptr.status == DnsStatus::Timeout || ptr.status == DnsStatus::Error) return false;
      int n = 0;
      for (const auto& name : ptr.records) {
        if (++n > kMaxNames) break;
        std::string lname = Lower(name);
        bool under = lname == target || (lname.size() > target.size() &&
                                         lname.compare(lname.size() - target.size(), target.size(), target) == 0 &&
                                         lname[lname.size() - target.size() - 1] == '.');
        if (!under) continue;
        // Whoever runs the reverse zone can put any name in it, so a name counts only if its own
        // addresses lead back to the IP.
        auto back = dns.Addresses(name, ip.family);
        for (const auto& a : back.records) {
          if (a == ip) return true;
        }
      }
      return false;
    }
    if (m == "exists") {
      Lookup();
      std::string target = Target(t, domain);
      // Asks for A records even when the sender is IPv6: only the presence of an answer matters,
      // not the address in it.
      auto ans = dns.Addresses(target, AF_INET);
      Check(ans, target);
      return !ans.records.empty();
    }
    if (m == "include") {
      Lookup();
      std::string target = Target(t, domain);
      // Only a pass of the included record is a match. Its "-all" yields Fail, which here means no
      // match, so the outer record carries on with its next term. Passing false keeps the inner
      // record's mechanism and exp= out of the outcome.
      SpfResult r = Host(target, false);
      switch (r) {
        case SpfResult::Pass: return true;
        case SpfResult::Fail:
        case SpfResult::SoftFail:
        case SpfResult::Neutral: return false;
        case SpfResult::TempError: throw Failure{SpfResult::TempError, "include:" + target + " gave temperror"};
        // Takes in None: including a domain without an SPF record is a permerror, although the
        // same finding for the domain first asked about is a plain None.
        default: throw Failure{SpfResult::PermError, "include:" + target + " has no usable SPF record"};
      }
    }
    return false;
  }

  static SpfResult Of(char q) {
    switch (q) {
      case '-': return SpfResult::Fail;
      case '~': return SpfResult::SoftFail;
      case '?': return SpfResult::Neutral;
      // Covers "+", which Parse also sets when no qualifier is written.
      default: return SpfResult::Pass;
    }
  }

  // check_host() for one domain; `top` tells whether its exp= counts.
  SpfResult Host(const std::string& domain, bool top) {
    auto txt = dns.Txt(domain);
    if (txt.status == DnsStatus::Timeout || txt.status == DnsStatus::Error)
      throw Failure{SpfResult::TempError, "the TXT lookup of " + domain + " failed"};
    auto records = SpfRecords(txt.records);
    // Recorded before the number of records is judged, so a domain that ends the evaluation still
    // shows in the chain. The text is left empty both for no record and for several.
    out.chain.push_back({domain, records.size() == 1 ? records[0] : ""});
    if (records.empty()) return SpfResult::None;
    if (records.size() > 1) throw Failure{SpfResult::PermError, domain + " has more than one SPF record"};
    // Every term is read before any is evaluated: a syntax error anywhere is permerror.
    std::vector<Term> terms;
    const Term* redirect = nullptr;
    const Term* exp = nullptr;
    std::string rec = records[0];
    // Skips "v=spf1", whose six characters SpfRecords has already checked.
    size_t pos = 6;
    while (pos < rec.size()) {
      while (pos < rec.size() && rec[pos] == ' ') ++pos;
      if (pos >= rec.size()) break;
      size_t end = rec.find(' ', pos);
      if (end == std::string::npos) end = rec.size();
      auto t = Parse(rec.substr(pos, end - pos));
      if (!t) throw Failure{SpfResult::PermError, "\"" + rec.substr(pos, end - pos) + "\" in the record of " + domain};
      terms.push_back(*t);
      pos = end;
    }
    // A separate pass, because `redirect` and `exp` point into `terms`: growing the vector could
    // move its elements and leave the pointers dangling.
    for (const auto& t : terms) {
      if (!t.modifier) continue;
      if (t.name == "redirect") {
        if (redirect) throw Failure{SpfResult::PermError, "two redirect= in the record of " + domain};
        redirect = &t;
      } else if (t.name == "exp") {
        if (exp) throw Failure{SpfResult::PermError, "two exp= in the record of " + domain};
        exp = &t;
      }
    }
    // The first match decides, so terms after it, such as those behind "all", are not evaluated
    // and cost no lookups.
    for (const auto& t : terms) {
      if (t.modifier) continue;
      if (Matches(t, domain)) {
        SpfResult r = Of(t.qualifier);
        if (top) {
          out.mechanism = t.text;
          out.domain = domain;
        }
        // Runs after the result is settled, and only for a fail of the top record or one reached
        // from it by redirect.
        if (r == SpfResult::Fail && top && exp) Explain(*exp, domain);
        return r;
      }
    }
    // Reached only when no mechanism matched, so a record with "all" never follows its redirect.
    // Unlike include, the target's result replaces this one, and `top` is handed on so that its
    // mechanism and exp= are reported.
    if (redirect) {
      Lookup();
      std::string target = Target(*redirect, domain);
      SpfResult r = Host(target, top);
      if (r == SpfResult::None) throw Failure{SpfResult::PermError, "redirect=" + target + " has no SPF record"};
      return r;
    }
    // Nothing matched and there is no redirect: the result is neutral, with `mechanism` and
    // `domain` left empty.
    return SpfResult::Neutral;
  }

  // exp=: a failure's explanation; any trouble leaves it empty.
  void Explain(const Term& t, const std::string& domain) {
    try {
      std::string target = Target(t, domain);
      auto txt = dns.Txt(target);
      // Several TXT records would leave it unclear which one to use, so anything but exactly one
      // gives no explanation.
      if (txt.records.size() != 1) return;
      out.explanation = Expand(txt.records[0], domain, true);
    } catch (const Failure&) {
      out.explanation.clear();
    }
  }
};

// Requires at least two labels of 1 to 63 characters and at most 253 in all. Which characters the
// labels hold is not checked.
bool ValidDomain(const std::string& d) {
  if (d.empty() || d.size() > 253 || d.find('.') == std::string::npos) return false;
  size_t start = 0;
  while (start <= d.size()) {
    size_t dot = d.find('.', start);
    if (dot == std::string::npos) dot = d.size();
    // An empty label is allowed only after a final dot: "a.b." passes, while "a..b" and ".a" do
    // not.
    if (dot == start) return dot == d.size() && dot > 0;  // a final dot only
    if (dot - start > 63) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

SpfOutcome CheckHost(SpfDns& dns, const Address& given, const std::string& domainIn, const std::string& senderIn,
                     const std::string& helo) {
  SpfOutcome out;
  Address ip = given;
  // An IPv4 address in IPv6 clothing is judged as IPv4 (RFC 7208 5).
  if (ip.family == AF_INET6) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, mapped, 12) == 0) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ip.bytes + 12, buf, sizeof buf);
      ip = *Address::Parse(buf);
    }
  }
  std::string domain = Lower(domainIn);
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::string sender = senderIn.empty() ? "postmaster@" + helo : senderIn;
  // The last "@" divides the address, since a quoted local part may contain one itself.
  size_t at = sender.rfind('@');
  std::string local = at == std::string::npos || at == 0 ? "postmaster" : sender.substr(0, at);
  std::string senderDomain = at == std::string::npos ? sender : sender.substr(at + 1);
  if (at == 0) sender = "postmaster" + sender;
  if (!ValidDomain(domain)) {
    out.result = SpfResult::None;
    out.problem = "\"" + domainIn + "\" is not a domain name";
    return out;
  }
  Eval e{dns, ip, sender, local, senderDomain, helo, out, ""};
  try {
    // The lookup counts and the chain gathered up to a Failure stay in `out`, since Eval writes to
    // it directly.
    out.result = e.Host(domain, true);
  } catch (const Failure& f) {
    out.result = f.result;
    out.problem = f.why;
    out.mechanism.clear();
  }
  return out;
}

}  // namespace checks
