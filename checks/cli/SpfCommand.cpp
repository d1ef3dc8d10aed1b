// sorvane-check spf: check_host() for one address, sender and HELO name,
// with the chain of records that gave the result.
#include "checks/cli/SpfCommand.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// Parses its own options, refuses bad input before a Resolver exists, runs CheckHost once and
// prints the outcome as JSON or text. Usage errors return 2 and go to stderr, so stdout holds
// nothing but a result or the help text.
int SpfCommand(int argc, char** argv) {
  // --help returns '?' + 256, which is 319: 'h' is taken by --helo, and a plain '?' is what
  // getopt_long returns for an error.
  static const option kOptions[] = {
      {"ip", required_argument, nullptr, 'i'},     {"sender", required_argument, nullptr, 's'},
      {"helo", required_argument, nullptr, 'h'},   {"resolver", required_argument, nullptr, 'r'},
      {"json", no_argument, nullptr, 'j'},         {"help", no_argument, nullptr, '?' + 256},
      {nullptr, 0, nullptr, 0},
  };
  std::string ipText, sender, helo, resolver;
  bool senderGiven = false, json = false;
  // Stays 53 unless --resolver names a port, because ParseResolver leaves it alone otherwise.
  uint16_t port = 53;
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'i': ipText = arg; break;
      // The flag tells --sender "" from a missing --sender; `sender` is empty in both cases.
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
      case '?' + 256: std::fputs(kUsage, stdout); return 0;
      default:
        std::fprintf(stderr, "sorvane-check spf: unknown option or missing value: %s\n", argv[optind - 1]);
        return 2;
    }
  }
  auto ip = Address::Parse(ipText);
  if (!ip || !senderGiven || (sender.empty() && helo.empty())) {
    std::fprintf(stderr, "sorvane-check spf: --ip and --sender are required (an empty sender needs --helo)\n");
    return 2;
  }
  if ((!sender.empty() && !MailAddress(sender)) || (!helo.empty() && !HostName(helo, false))) {
    // Finds out which of the two was refused. If the sender is empty or valid, the fault must be
    // in --helo; if both are bad, the sender is named.
    std::fprintf(stderr, "sorvane-check spf: %s is not a %s\n", sender.empty() || MailAddress(sender) ? "--helo" : "--sender",
                 sender.empty() || MailAddress(sender) ? "host name" : "mail address");
    return 2;
  }
  // The last '@' is the one before the domain, since a quoted local part may hold another:
  // "a@b"@example.org gives example.org. With an empty sender the HELO name is the domain checked.
  std::string domain = sender.empty() ? helo : sender.substr(sender.rfind('@') + 1);
  // The end point is counted on the steady clock, so setting the system time during the run does
  // not move it.
  Resolver dns(resolver, port, std::chrono::seconds(5), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ResolverSpfDns spfDns(dns);
  SpfOutcome o = CheckHost(spfDns, *ip, domain, sender, helo);
  if (json) {
    std::string out = "{\n  \"result\": " + JsonString(SpfResultName(o.result)) +
                      ",\n  \"domain\": " + JsonString(domain) + ",\n  \"mechanism\": " + JsonString(o.mechanism) +
                      ",\n  \"decided_by\": " + JsonString(o.domain);
    // "explanation" and "problem" are left out when empty, so a reader of the JSON must treat both
    // as optional.
    if (!o.explanation.empty()) out += ",\n  \"explanation\": " + JsonString(o.explanation);
    if (!o.problem.empty()) out += ",\n  \"problem\": " + JsonString(o.problem);
    out += ",\n  \"lookups\": " + std::to_string(o.lookups) + ",\n  \"void_lookups\": " + std::to_string(o.voidLookups) +
           ",\n  \"chain\": [";
    // The comma goes before each entry but the first, so one record or none still gives valid
    // JSON.
    for (size_t i = 0; i < o.chain.size(); ++i) {
      out += std::string(i ? "," : "") + "\n    {\"domain\": " + JsonString(o.chain[i].domain) +
             ", \"record\": " + JsonString(o.chain[i].record) + "}";
    }
    out += "\n  ]\n}\n";
    std::fputs(out.c_str(), stdout);
  } else {
    std::printf("%s", SpfResultName(o.result));
    if (!o.mechanism.empty()) std::printf(" (%s in the record of %s)", o.mechanism.c_str(), o.domain.c_str());
    if (!o.problem.empty()) std::printf(": %s", o.problem.c_str());
    std::printf("\n");
    if (!o.explanation.empty()) std::printf("explanation: %s\n", o.explanation.c_str());
    for (const auto& s : o.chain) {
      // A domain in the chain may have an empty record; text output says so in words, while JSON
      // keeps the empty string.
      std::printf("  %s: %s\n", s.domain.c_str(), s.record.empty() ? "(no SPF record)" : s.record.c_str());
    }
    std::printf("  %d DNS lookups counted, %d found nothing\n", o.lookups, o.voidLookups);
  }
  // Only Pass gives 0, so a script cannot tell a fail from a lookup error by the status; the
  // printed result does that.
  return o.result == SpfResult::Pass ? 0 : 1;
}

}  // namespace checks::cli
