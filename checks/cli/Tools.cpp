// sorvane-check spf|dkim|dmarc: the evaluators on their own, for an
// administrator at a shell.
#include "checks/cli/Tools.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "checks/Dkim.h"
#include "checks/Dmarc.h"

#include "checks/Spf.h"
#include "checks/Validate.h"
#include "checks/cli/Options.h"
#include "checks/cli/Table.h"

namespace checks::cli {

namespace {

const char kUsage[] = R"(Usage: sorvane-check spf --ip ADDR --sender ADDRESS [--helo NAME] [options]

Evaluates the SPF policy (RFC 7208) of the sender's domain for a client
address, and prints the result, the term that decided it and every record
read. An empty --sender ("") checks the HELO identity, postmaster@NAME.

  --ip ADDR                  the client address (IPv4 or IPv6)
  --sender ADDRESS           the envelope sender (MAIL FROM)
  --helo NAME                the name the client gave in HELO/EHLO
  --resolver ADDR[:PORT]     DNS server to ask (default: the system's)
  --json                     the result as JSON
  --help                     this text

Exit status: 0 pass, 1 any other result, 2 usage.
)";

}  // namespace

// Runs in three steps: options, checks on the input, one call of CheckHost. Every early return but
// the one for --help gives 2, and no DNS object has been built by then.
int SpfCommand(int argc, char** argv) {
  static const option kOptions[] = {
      {"ip", required_argument, nullptr, 'i'},     {"sender", required_argument, nullptr, 's'},
      {"helo", required_argument, nullptr, 'h'},   {"resolver", required_argument, nullptr, 'r'},
      {"json", no_argument, nullptr, 'j'},         {"help", no_argument, nullptr, '?' + 256},
      {nullptr, 0, nullptr, 0},
  };
  std::string ipText, sender, helo, resolver;
  bool senderGiven = false, json = false;
  uint16_t port = 53;
  // getopt's position is global and may have been moved by an earlier scan, so it is set back to
  // the word after argv[0].
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'i': ipText = arg; break;
      // An empty sender is a valid request for the HELO identity, so whether the option was given
      // has to be kept apart from its value.
      case 's': sender = arg, senderGiven = true; break;
      case 'h': helo = arg; break;
      case 'j': json = true; break;
      case 'r': {
        if (!ParseResolver(arg, resolver, port)) {
          std::fprintf(stderr, "sorvane-check spf: --resolver takes ADDR[:PORT]: %s\n", arg.c_str());
          return 2;
        }
        break;
      }
      // The offset of 256 keeps help apart from the plain '?' of a getopt error, which goes to the
      // default case and returns 2 instead of 0.
      case '?' + 256: std::fputs(kUsage, stdout); return 0;
      default:
        std::fprintf(stderr, "sorvane-check spf: unknown option or missing value: %s\n", argv[optind - 1]);
        return 2;
    }
  }
  auto ip = Address::Parse(ipText);
  // Also covers an --ip that is missing or does not parse, as `ip` is empty for both.
  if (!ip || !senderGiven || (sender.empty() && helo.empty())) {
    std::fprintf(stderr, "sorvane-check spf: --ip and --sender are required (an empty sender needs --helo)\n");
    return 2;
  }
  if ((!sender.empty() && !MailAddress(sender)) || (!helo.empty() && !HostName(helo, false))) {
    std::fprintf(stderr, "sorvane-check spf: %s is not a %s\n", sender.empty() || MailAddress(sender) ? "--helo" : "--sender",
                 sender.empty() || MailAddress(sender) ? "host name" : "mail address");
    return 2;
  }
  // MailAddress has accepted a sender that is not empty, so an '@' is there to be found. Searching
  // from the right skips one inside a quoted local part.
  std::string domain = sender.empty() ? helo : sender.substr(sender.rfind('@') + 1);
  Resolver dns(resolver, port, std::chrono::seconds(5), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ResolverSpfDns spfDns(dns);
  SpfOutcome o = CheckHost(spfDns, *ip, domain, sender, helo);
  if (json) {
    std::string out = "{\n  \"result\": " + JsonString(SpfResultName(o.result)) +
                      ",\n  \"domain\": " + JsonString(domain) + ",\n  \"mechanism\": " + JsonString(o.mechanism) +
                      ",\n  \"decided_by\": " + JsonString(o.domain);
    if (!o.explanation.empty()) out += ",\n  \"explanation\": " + JsonString(o.explanation);
    if (!o.problem.empty()) out += ",\n  \"problem\": " + JsonString(o.problem);
    out += ",\n  \"lookups\": " + std::to_string(o.lookups) + ",\n  \"void_lookups\": " + std::to_string(o.voidLookups) +
           ",\n  \"chain\": [";
    for (size_t i = 0; i < o.chain.size(); ++i) {
      out += std::string(i ? "," : "") + "\n    {\"domain\": " + JsonString(o.chain[i].domain) +
             ", \"record\": " + JsonString(o.chain[i].record) + "}";
    }
    out += "\n  ]\n}\n";
    // fputs writes the text as it is; as a printf format, a '%' from an SPF record's macros would
    // be read as a conversion.
    std::fputs(out.c_str(), stdout);
  } else {
    std::printf("%s", SpfResultName(o.result));
    if (!o.mechanism.empty()) std::printf(" (%s in the record of %s)", o.mechanism.c_str(), o.domain.c_str());
    if (!o.problem.empty()) std::printf(": %s", o.problem.c_str());
    std::printf("\n");
    if (!o.explanation.empty()) std::printf("explanation: %s\n", o.explanation.c_str());
    // The chain is printed in the order CheckHost left it, one line per domain.
    for (const auto& s : o.chain) {
      std::printf("  %s: %s\n", s.domain.c_str(), s.record.empty() ? "(no SPF record)" : s.record.c_str());
    }
    std::printf("  %d DNS lookups counted, %d found nothing\n", o.lookups, o.voidLookups);
  }
  return o.result == SpfResult::Pass ? 0 : 1;
}

namespace {

const char kDkimUsage[] = R"(Usage: sorvane-check dkim FILE [--resolver ADDR[:PORT]] [--json]

Verifies every DKIM signature (RFC 6376) of the message in FILE ("-" for
standard input), fetching the keys from DNS, and prints for each its domain,
selector, algorithm, key size and result. Exit status: 0 when a signature
passed, 1 otherwise, 2 usage.
)";

const char kDmarcUsage[] = R"(Usage: sorvane-check dmarc DOMAIN [--resolver ADDR[:PORT]] [--json]

Shows the DMARC policy (RFC 7489) that applies to mail from DOMAIN: the
record at _dmarc.DOMAIN or at its organizational domain, its p=, sp=, pct=,
rua= and alignment modes. Exit status: 0 with a valid record, 1 without, 2
usage.
)";

// FILE or DOMAIN and the shared options; false: exit with *status.
bool ToolArgs(int argc, char** argv, const char* usage, std::string& what, std::string& resolver, uint16_t& port,
              bool& json, int* status) {
  // Shared by the dkim and dmarc commands, which differ only in the usage text and in what their
  // single operand means. When it returns false, `status` is set: 0 after --help, 2 after an
  // error. `json`, `resolver` and `port` keep the caller's values unless an option changes them.
  static const option kOptions[] = {
      {"resolver", required_argument, nullptr, 'r'},
      {"json", no_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    std::string arg = optarg ? optarg : "";
    if (c == 'h') {
      std::fputs(usage, stdout);
      *status = 0;
      return false;
    }
    if (c == 'j') {
      json = true;
    } else if (c != 'r' || !ParseResolver(arg, resolver, port)) {
      // Reached by an unknown option, by a missing value and by a --resolver that ParseResolver
      // refused; that function is only called when c is 'r'.
      std::fprintf(stderr, "sorvane-check: bad option or value: %s\n%s", argv[optind - 1], usage);
      *status = 2;
      return false;
    }
  }
  // Exactly one operand must be left. getopt_long has moved it behind the options, so "FILE
  // --json" and "--json FILE" both work. A lone "-" counts as an operand, which lets dkim use it
  // for standard input.
  if (optind + 1 != argc) {
    std::fputs(usage, stderr);
    *status = 2;
    return false;
  }
  what = argv[optind];
  return true;
}

}  // namespace

// Reads the whole message into memory, verifies it with one VerifyDkim call and builds the output
// as one string, printed at the end. An unreadable file returns 2 like a usage error, so that 1
// keeps its meaning of no signature passed.
int DkimCommand(int argc, char** argv) {
  std::string file, resolver;
  uint16_t port = 53;
  bool json = false;
  int status = 0;
  if (!ToolArgs(argc, argv, kDkimUsage, file, resolver, port, json, &status)) return status;
  std::stringstream ss;
  if (file == "-") {
    ss << std::cin.rdbuf();
  } else {
    // Binary mode, because a DKIM signature covers the exact bytes and a translated line end would
    // change the hash.
    std::ifstream f(file, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "sorvane-check dkim: cannot read %s\n", file.c_str());
      return 2;
    }
    ss << f.rdbuf();
  }
  // Built only after the message has been read, so a slow standard input does not use up the 30
  // seconds.
  Resolver dns(resolver, port, std::chrono::seconds(5), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  DkimOutcome o = VerifyDkim(ss.str(), dns);
  bool any = false;
  std::string out = json ? "{\n  \"signatures\": [" : "";
  for (size_t i = 0; i < o.signatures.size(); ++i) {
    const auto& s = o.signatures[i];
    // One passing signature is enough for status 0, but the loop goes on so that each one is
    // listed.
    any = any || s.pass;
    if (json) {
      out += std::string(i ? "," : "") + "\n    {\"domain\": " + JsonString(s.domain) + ", \"selector\": " +
             JsonString(s.selector) + ", \"algorithm\": " + JsonString(s.algorithm) +
             ", \"key_bits\": " + std::to_string(s.keyBits) + ", \"result\": " + JsonString(s.pass ? "pass" : "fail") +
             (s.error.empty() ? "" : ", \"error\": " + JsonString(s.error)) + "}";
    } else {
      // The std::string in the middle is needed, as two C strings cannot be joined with +. A key
      // size of 0 is left out here, while the JSON writes the 0.
      out += (s.pass ? "pass" : "fail") + std::string("  d=") + s.domain + " s=" + s.selector + " " + s.algorithm +
             (s.keyBits ? " " + std::to_string(s.keyBits) + " bits" : "") + (s.error.empty() ? "" : ": " + s.error) +
             "\n";
    }
  }
  if (json) {
    // JSON reports a problem whether or not there are signatures; the text output below shows it
    // only when there are none, in place of "no DKIM signature".
    out += "\n  ]" + (o.problem.empty() ? std::string() : ",\n  \"problem\": " + JsonString(o.problem)) + "\n}\n";
  } else if (o.signatures.empty()) {
    out += o.problem.empty() ? "no DKIM signature\n" : o.problem + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return any ? 0 : 1;
}

// Looks the policy up once and prints it. The domain is checked before the Resolver is built, so a
// malformed name returns 2 without a query.
int DmarcCommand(int argc, char** argv) {
  std::string domain, resolver;
  uint16_t port = 53;
  bool json = false;
  int status = 0;
  if (!ToolArgs(argc, argv, kDmarcUsage, domain, resolver, port, json, &status)) return status;
  if (!HostName(domain, false)) {
    std::fprintf(stderr, "sorvane-check dmarc: not a domain name: %s\n", domain.c_str());
    return 2;
  }
  // From here on the name is in the form HostName returns, so the query, the output and the
  // comparison with OrganizationalDomain all use the same spelling.
  domain = *HostName(domain, false);
  Resolver dns(resolver, port, std::chrono::seconds(5), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  DmarcPolicy p = LookupDmarc(dns, domain);
  std::string rua;
  // Joined with commas into one string, which is also how the JSON gives it: a string, not an
  // array.
  for (size_t i = 0; i < p.rua.size(); ++i) rua += (i ? "," : "") + p.rua[i];
  if (json) {
    std::string out = "{\n  \"domain\": " + JsonString(domain) + ",\n  \"organizational_domain\": " +
                      JsonString(OrganizationalDomain(domain)) + ",\n  \"found\": " + (p.found ? "true" : "false");
    // The record's own fields are written only when one was found, so a reader should look at
    // "found" first. "problem" can appear in either case.
    if (p.found) {
      out += ",\n  \"at\": " + JsonString(p.at) + ",\n  \"record\": " + JsonString(p.record) + ",\n  \"p\": " +
             JsonString(p.p) + ",\n  \"sp\": " + JsonString(p.sp) + ",\n  \"pct\": " + std::to_string(p.pct) +
             ",\n  \"adkim\": " + JsonString(p.adkim) + ",\n  \"aspf\": " + JsonString(p.aspf) +
             ",\n  \"rua\": " + JsonString(rua);
    }
    if (!p.problem.empty()) out += ",\n  \"problem\": " + JsonString(p.problem);
    std::fputs((out + "\n}\n").c_str(), stdout);
  } else if (!p.found) {
    // The second name is added only when it differs: mail.example.org also mentions
    // _dmarc.example.org, while example.org names a single place. The temporary strings behind
    // c_str() live until printf returns.
    std::printf("no DMARC record at _dmarc.%s%s%s\n", domain.c_str(),
                OrganizationalDomain(domain) != domain ? (" nor at _dmarc." + OrganizationalDomain(domain)).c_str() : "",
                p.problem.empty() ? "" : (" (" + p.problem + ")").c_str());
  } else {
    std::printf("%s: %s\n", p.at.c_str(), p.record.c_str());
    if (!p.problem.empty()) std::printf("  problem: %s\n", p.problem.c_str());
    // An empty sp is shown with the value of p, so p=reject alone prints "p=reject sp=reject". The
    // JSON keeps the empty string, which shows that the record did not set it.
    std::printf("  p=%s sp=%s pct=%d adkim=%s aspf=%s rua=%s\n", p.p.c_str(), (p.sp.empty() ? p.p : p.sp).c_str(), p.pct,
                p.adkim.c_str(), p.aspf.c_str(), rua.empty() ? "(none)" : rua.c_str());
  }
  // A record that was found but has a problem gives 1, the same as no record.
  return p.found && p.problem.empty() ? 0 : 1;
}

}  // namespace checks::cli
