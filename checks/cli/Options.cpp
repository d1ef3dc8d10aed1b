/*
 * Turns the command line of sorvane-check into an Options object and then fetches the passwords it
 * refers to. Parse runs getopt_long over one option table, checks numbers, group names and the
 * resolver as it meets them, fills in the host defaults and hands the particulars to
 * CheckParticulars. ReadSecrets has to come second, since it needs the groups, the user and the
 * file names that Parse stored. Both return false with a message in `error` and leave printing it
 * to the caller. ParseResolver is also used by the subcommands, which run their own loops over the
 * same global getopt state.
 */
#include "checks/cli/Options.h"

#include "checks/Targets.h"
#include "checks/Validate.h"

#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace checks::cli {

namespace {

// The values begin at 256, above any character code, so none can equal the '?' that getopt_long
// returns for an unknown option or a missing value. That '?' ends in the default case of Parse.
enum Opt {
  kDomain = 256, kSmtpHost, kPop3Host, kUser, kPasswordFile, kGroups, kResolver, kSmtpPort, kPop3Port, kHelo,
  kSender, kProbeAddress, kProbeHost, kProbePort, kProbeUser, kProbePasswordFile, kRelayTest, kCaFile, kTrustAnchor,
  kCertWarnDays, kConnectTimeout, kStepTimeout, kDeliveryTimeout, kPollInterval, kDeadline, kMaxReply,
  kAllow, kJson, kQuiet, kColor, kNoColor, kLang, kHelp, kPasswordArgument, kMxPort, kGreylistRetry, kBlocklist,
};

// The last column is what getopt_long returns and Parse switches on; the null before it makes
// getopt_long return the value instead of storing it through a pointer. An option added here also
// needs a case in Parse, or it is reported as unknown, and a line in Usage. The row of zeros tells
// getopt_long where the table ends.
const option kOptions[] = {
    {"domain", required_argument, nullptr, kDomain},
    {"smtp-host", required_argument, nullptr, kSmtpHost},
    {"pop3-host", required_argument, nullptr, kPop3Host},
    {"user", required_argument, nullptr, kUser},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"groups", required_argument, nullptr, kGroups},
    {"resolver", required_argument, nullptr, kResolver},
    {"smtp-port", required_argument, nullptr, kSmtpPort},
    {"pop3-port", required_argument, nullptr, kPop3Port},
    {"mx-port", required_argument, nullptr, kMxPort},
    {"greylist-retry", required_argument, nullptr, kGreylistRetry},
    {"blocklist", required_argument, nullptr, kBlocklist},
    {"helo", required_argument, nullptr, kHelo},
    {"sender", required_argument, nullptr, kSender},
    {"probe-address", required_argument, nullptr, kProbeAddress},
    {"probe-pop3-host", required_argument, nullptr, kProbeHost},
    {"probe-pop3-port", required_argument, nullptr, kProbePort},
    {"probe-user", required_argument, nullptr, kProbeUser},
    {"probe-password-file", required_argument, nullptr, kProbePasswordFile},
    {"relay-test-address", required_argument, nullptr, kRelayTest},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"trust-anchor", required_argument, nullptr, kTrustAnchor},
    {"cert-warn-days", required_argument, nullptr, kCertWarnDays},
    {"connect-timeout", required_argument, nullptr, kConnectTimeout},
    {"step-timeout", required_argument, nullptr, kStepTimeout},
    {"delivery-timeout", required_argument, nullptr, kDeliveryTimeout},
    {"poll-interval", required_argument, nullptr, kPollInterval},
    {"deadline", required_argument, nullptr, kDeadline},
    {"max-reply-bytes", required_argument, nullptr, kMaxReply},
    {"allow-network", required_argument, nullptr, kAllow},
    {"json", no_argument, nullptr, kJson},
    {"quiet", no_argument, nullptr, kQuiet},
    {"color", no_argument, nullptr, kColor},
    {"no-color", no_argument, nullptr, kNoColor},
    {"lang", required_argument, nullptr, kLang},
    {"help", no_argument, nullptr, kHelp},
    // Named so that it is not taken for an abbreviation of --password-file.
    {"password", required_argument, nullptr, kPasswordArgument},
    {nullptr, 0, nullptr, 0},
};

// Accepts a whole decimal number within min..max and writes `out` only on success. errno is
// cleared first because strtol reports overflow through it. `*end` refuses trailing text, so "25x"
// fails, and `end == text` refuses an empty string. With the range 1..65535 both "0" and "65536"
// are refused.
bool Number(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || end == text || v < min || v > max) return false;
  out = v;
  return true;
}

// Seconds, with a fraction allowed ("2.5").
bool Duration(const char* text, std::chrono::milliseconds& out) {
  // The value is cut to whole milliseconds, so "2.5" becomes 2500. `!(v > 0)`, unlike `v <= 0`,
  // also refuses "nan", for which both comparisons are false. The ceiling of 86400 refuses "inf"
  // and keeps the product far inside the range of long long.
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (!end || *end || end == text || !(v > 0) || v > 86400) return false;
  out = std::chrono::milliseconds(static_cast<long long>(v * 1000));
  return true;
}

// Takes one line only, so the newline an editor leaves at the end of a password file does not
// become part of the password. Spaces in the line are kept.
bool ReadFirstLine(const std::string& path, std::string& out, std::string& error) {
  std::ifstream f(path);
  if (!f) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::getline(f, out);
  // getline removes the '\n' but not the '\r' of a file with CRLF line ends, which would otherwise
  // count as the last character of the password.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

// Reads one line in silence from a pipe or file; on a terminal it shows a prompt and turns echo
// off while the line is typed. `what` serves both the prompt and the error text.
bool Prompt(const char* what, std::string& out, std::string& error) {
  if (!isatty(STDIN_FILENO)) {
    // Piped in: the first line of standard input.
    if (!std::getline(std::cin, out)) {
      error = std::string("no ") + what + " on standard input";
      return false;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
  }
  // The prompt goes to stderr so that stdout carries the results alone, for instance when --json
  // is redirected to a file.
  std::fprintf(stderr, "%s: ", what);
  std::fflush(stderr);
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  // Only the ECHO bit changes, in a copy; `old` keeps the settings to put back. TCSAFLUSH also
  // drops whatever was typed before the switch, so it is not taken for the start of the password.
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  // Put back before `ok` is looked at, so that end of input leaves the terminal echoing as well.
  // The newline printed next stands in for the user's own, which was not echoed.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fprintf(stderr, "\n");
  if (!ok) error = std::string("no ") + what + " given";
  return ok;
}

}  // namespace

bool ParseResolver(const std::string& arg, std::string& host, uint16_t& port) {
  // Exactly one colon means an IPv4 address with a port. An IPv6 address has at least two, so a
  // bare "::1" stays whole in `h`, and its port can only be given with brackets: in "[::1]:53" the
  // bracket closes at index 4, `h` is the three characters "::1" and `p` is "53".
  std::string h = arg, p;
  if (!arg.empty() && arg[0] == '[') {
    auto close = arg.find(']');
    h = arg.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < arg.size() && arg[close + 1] == ':') p = arg.substr(close + 2);
  } else if (std::count(arg.begin(), arg.end(), ':') == 1) {
    h = arg.substr(0, arg.find(':'));
    p = arg.substr(arg.find(':') + 1);
  }
  // Only a literal address passes, since a host name would itself need a DNS server to look it up.
  // `host` and `port` are written after both parts are accepted. Without a port in the text the
  // caller's `port` is left alone, which is how the 53 set by the subcommands survives.
  if (!checks::Address::Parse(h)) return false;
  long n = 0;
  if (!p.empty() && !Number(p.c_str(), 1, 65535, n)) return false;
  host = h;
  if (!p.empty()) port = static_cast<uint16_t>(n);
  return true;
}

// The defaults named in this text are typed in by hand, not taken from Settings, so a default
// changed there has to be changed here as well.
std::string Usage() {
  return R"(Usage: sorvane-check --domain DOMAIN [options]

Runs the checks of a mail system (DNS, SMTP, POP3, sending, receiving) and
prints one line per item as it finishes, then a table. Exit status 0 when no
item failed, 1 when one did, 2 on a usage error or a refused input, 3 when
the run's deadline cut it short (incomplete) and nothing failed.

The mail system:
  --domain DOMAIN            mail domain (required)
  --smtp-host HOST           SMTP host (default: mail.DOMAIN)
  --pop3-host HOST           POP3 host (default: the SMTP host)
  --user USER                test account, a local part or an address
  --password-file FILE       its password, first line of FILE; without this
                             option it is asked for (or read from stdin)
  --groups LIST              dns,smtp,pop3,send,recv (default: all)

The checking side:
  --resolver ADDR[:PORT]     DNS server to ask (default: the system's)
  --smtp-port N              submission port of the SMTP host (default: found,
                             587 with STARTTLS, then 465 with implicit TLS,
                             then 25 with a warning); 465 means implicit TLS
  --mx-port N                port the MX hosts receive on (default 25)
  --pop3-port N              POP3 port (default: found, 110 with STLS, then
                             995 with implicit TLS); 995 means implicit TLS
  --greylist-retry S         pause before the one retry of a delivery refused
                             for the time being (default 60)
  --helo NAME                name given in EHLO (default check.sorvane.invalid);
                             it should resolve to this machine
  --sender ADDRESS           sender of the message from outside
  --probe-address ADDRESS    outside mailbox that mail sent out must reach
  --probe-pop3-host HOST     its POP3 host; --probe-pop3-port N (default 110)
  --probe-user USER          its login; --probe-password-file FILE its password
  --relay-test-address ADDR  outside address the relay test names, in a
                             domain that exists (default relay-test@ the
                             probe address's domain)
  --ca-file FILE             extra trusted certificate authorities (PEM)
  --trust-anchor FILE        DNSSEC trust anchors, DS or DNSKEY lines
                             (default /usr/share/dns/root.key, dns-root-data)
  --cert-warn-days N         warn when a certificate ends sooner (default 14)
  --blocklist ZONE           a DNS blocklist (RFC 5782) to look the MX and
                             sending addresses up in (repeatable)
  --allow-network CIDR       may be connected to although private, loopback
                             or this machine's own (repeatable)

Limits (seconds):
  --connect-timeout S (10)  --step-timeout S (20)  --delivery-timeout S (60)
  --poll-interval S (1)     --deadline S (180)     --max-reply-bytes N (1048576)

Output:
  --json                     the results as JSON on stdout
  --quiet                    no progress lines
  --color / --no-color       colours in the table (default: when a terminal)
  --lang zh|en               language of the texts (default: from LANG)
  --help                     this text
)";
}

// Goes through the options in order and stops at the first one refused, so on false `o` may be
// partly filled. The checks that need several options together wait until the loop is over, which
// lets --domain stand anywhere on the line.
bool Parse(int argc, char** argv, Options& o, std::string& error) {
  // Only the first two letters count: "zh_CN.UTF-8" gives Chinese, while an unset LANG or any
  // other value gives English. A later --lang replaces this choice.
  const char* lang = std::getenv("LANG");
  o.lang = lang && std::strncmp(lang, "zh", 2) == 0 ? Language::Chinese : Language::English;
  // getopt keeps its place in globals, so the scan is set to start after argv[0]. With opterr at 0
  // it prints nothing itself, and the message in `error` is the only one.
  optind = 1;
  opterr = 0;
  int c;
  long n = 0;
  auto& s = o.settings;
  auto& p = o.particulars;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    // optarg is null for an option without a value, and a std::string must not be built from a
    // null pointer.
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case kDomain: p.domain = arg; break;
      case kSmtpHost: p.smtpHost = arg; break;
      case kPop3Host: p.pop3Host = arg; break;
      case kUser: p.testUser = arg; break;
      case kPasswordFile: o.passwordFile = arg; break;
      case kGroups: {
        // The list replaces the default instead of adding to it, so all groups are switched off
        // first: "dns,smtp" leaves just those two on. When --groups is given twice, the last one
        // counts.
        o.groups = Groups{false, false, false, false, false};
        std::stringstream ss(arg);
        for (std::string g; std::getline(ss, g, ',');) {
          if (g == "dns") o.groups.dns = true;
          else if (g == "smtp") o.groups.smtp = true;
          else if (g == "pop3") o.groups.pop3 = true;
          else if (g == "send") o.groups.send = true;
          else if (g == "recv") o.groups.recv = true;
          else {
            error = "unknown group: " + g;
            return false;
          }
        }
        break;
      }
      case kResolver:
        if (!ParseResolver(arg, s.resolver, s.resolverPort)) {
          error = "--resolver takes an address and maybe a port (ADDR, ADDR:PORT, [ADDR6]:PORT): " + arg;
          return false;
        }
        break;
      case kSmtpPort:
      case kPop3Port:
      case kProbePort:
      case kMxPort:
        // The range check makes the cast to uint16_t below lossless. The conditional on its left
        // side yields the settings field itself, with --probe-pop3-port as the remaining case.
        if (!Number(arg.c_str(), 1, 65535, n)) {
          error = "bad port: " + arg;
          return false;
        }
        (c == kSmtpPort ? s.smtpPort : c == kPop3Port ? s.pop3Port : c == kMxPort ? s.mxPort : s.probePop3Port) =
            static_cast<uint16_t>(n);
        break;
      case kGreylistRetry:
        if (!Duration(arg.c_str(), s.greylistRetry)) {
          error = "bad number of seconds: " + arg;
          return false;
        }
        break;
      case kHelo: s.heloName = arg; break;
      case kSender: s.senderAddress = arg; break;
      case kProbeAddress: s.probeAddress = arg; break;
      case kProbeHost: s.probePop3Host = arg; break;
      case kProbeUser: s.probeUser = arg; break;
      case kProbePasswordFile: o.probePasswordFile = arg; break;
      case kRelayTest: s.relayTestAddress = arg; break;
      case kCaFile: s.caFile = arg; break;
      case kTrustAnchor: s.trustAnchorFile = arg; break;
      case kCertWarnDays:
        if (!Number(arg.c_str(), 0, 3650, n)) {
          error = "bad number of days: " + arg;
          return false;
        }
        s.certWarnDays = static_cast<int>(n);
        break;
      case kConnectTimeout:
      case kStepTimeout:
      case kDeliveryTimeout:
      case kPollInterval:
      case kDeadline: {
        // `d` refers to the settings field that belongs to the option, so Duration writes straight
        // into it, and a refused value leaves the field as it was.
        std::chrono::milliseconds& d = c == kConnectTimeout ? s.connectTimeout
                                       : c == kStepTimeout  ? s.stepTimeout
                                       : c == kDeliveryTimeout ? s.deliveryTimeout
                                       : c == kPollInterval ? s.pollInterval
                                                            : s.runDeadline;
        if (!Duration(arg.c_str(), d)) {
          error = "bad number of seconds: " + arg;
          return false;
        }
        break;
      }
      case kMaxReply:
        // The upper bound is 1073741824 bytes, which still fits where long has 32 bits.
        if (!Number(arg.c_str(), 512, 1L << 30, n)) {
          error = "bad byte count: " + arg;
          return false;
        }
        s.maxReplyBytes = static_cast<size_t>(n);
        break;
      case kAllow: s.allowedNetworks.push_back({arg}); break;
      case kBlocklist:
        if (!HostName(arg, false)) {
          error = "--blocklist takes a DNS zone: " + arg;
          return false;
        }
        // Stored in the form HostName returns, not as typed, so that lookups are built from a
        // lower-case zone without a final dot.
        s.blocklists.push_back(*HostName(arg, false));
        break;
      case kJson: o.json = true; break;
      case kQuiet: o.quiet = true; break;
      case kColor: o.color = 1; break;
      case kNoColor: o.color = 0; break;
      case kLang:
        if (arg != "zh" && arg != "en") {
          error = "--lang takes zh or en";
          return false;
        }
        o.lang = arg == "zh" ? Language::Chinese : Language::English;
        break;
      // Leaves the loop at once, so --help works without --domain. The caller has to compare
      // `error` with this word before it treats false as a usage error.
      case kHelp: error = "help"; return false;
      // Takes a value in the option table so that "--password=x" arrives here too. The message
      // does not repeat the value.
      case kPasswordArgument:
        error = "a password is never an argument (every user could read it with ps): use --password-file or the prompt";
        return false;
      default:
        // getopt_long has already moved past the word it refused, so that word is at optind - 1.
        error = std::string("unknown option or missing value: ") + argv[optind - 1];
        return false;
    }
  }
  // getopt_long moves words that are not options to the end of argv, so a stray word is found here
  // wherever it stood.
  if (optind < argc) {
    error = std::string("unexpected argument: ") + argv[optind];
    return false;
  }
  if (p.domain.empty()) {
    error = "--domain is required";
    return false;
  }
  // The order matters, as the POP3 host copies the SMTP host: with only --domain example.org both
  // become mail.example.org. Filling them in before CheckParticulars has the derived names checked
  // like typed ones.
  if (p.smtpHost.empty()) p.smtpHost = "mail." + p.domain;
  if (p.pop3Host.empty()) p.pop3Host = p.smtpHost;
  // Translates the engine's field names into the options the user typed. The password has not been
  // read yet, so this check sees none.
  if (auto bad = CheckParticulars(p)) {
    static const std::pair<const char*, const char*> kOption[] = {
        {"domain", "--domain"}, {"smtp_host", "--smtp-host"}, {"pop3_host", "--pop3-host"}, {"test_user", "--user"}};
    // A field without an entry in the table keeps its own name in the message.
    std::string option = bad->field;
    for (const auto& [field, name] : kOption) {
      if (bad->field == field) option = name;
    }
    error = option + ": " + (bad->code == "input.foreign_account" ? "the test account must be in " + p.domain +
                                                                        " or one of its subdomains"
                             : bad->code == "input.address"       ? "not a mail address"
                                                                  : "not a host or domain name");
    return false;
  }
  // Checked after the loop so that the default name goes through the same test as one given with
  // --helo.
  if (!HostName(s.heloName, false)) {
    error = "--helo: not a host name";
    return false;
  }
  return true;
}

// To be called after Parse returned true. It may wait at a prompt, so it belongs before any work
// that runs against a deadline.
bool ReadSecrets(Options& o, std::string& error) {
  const Groups& g = o.groups;
  // The dns group alone logs in nowhere, so it runs without a user and without asking for a
  // password.
  bool needPassword = g.smtp || g.pop3 || g.send || g.recv;
  if (needPassword) {
    if (o.particulars.testUser.empty()) {
      error = "--user is required for the smtp, pop3, send and recv groups";
      return false;
    }
    bool ok = o.passwordFile.empty() ? Prompt("Password of the test account", o.particulars.testPassword, error)
                                     : ReadFirstLine(o.passwordFile, o.particulars.testPassword, error);
    if (!ok) return false;
  }
  // The probe mailbox's password comes from a file only. Without that option there is no prompt,
  // and the setting stays as it was.
  if (!o.probePasswordFile.empty() &&
      !ReadFirstLine(o.probePasswordFile, o.settings.probePassword, error)) {
    return false;
  }
  return true;
}

}  // namespace checks::cli
