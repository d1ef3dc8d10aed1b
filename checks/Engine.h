#pragma once
// The check engine: runs the checks of a mail system (DNS, SMTP, POP3,
// sending, receiving) and returns one result per item. No Qt, no HTTP front;
// safe to call from several threads at once (each call is independent).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checks/HostLimiter.h"

namespace checks {

class ProbePoller;

enum class Verdict { Pass, Warning, Fail, NotRun };
enum class Group { Dns, Smtp, Pop3, Send, Recv };

// In the order the check page lists them.
enum class ItemId {
  DnsReverse,    // "- DNS - IP反向解析"
  DnsMx,         // "- DNS - MX记录检测"
  SmtpResolve,   // "- SMTP - 主机解析"
  SmtpConnect,   // "- SMTP - 连接测试"
  SmtpAuth,      // "- SMTP - 认证测试"
  SmtpReverse,   // "- SMTP - IP反向验证"
  SmtpSecurity,  // "- SMTP - 安全检测"
  Pop3Resolve,   // "- POP3 - 主机解析"
  Pop3Connect,   // "- POP3 - 连接测试"
  SendInternal,  // "- 向内网发送邮件"
  SendExternal,  // "- 向外网发送邮件"
  RecvInternal,  // "- 接收来自内网邮件"
  RecvExternal,  // "- 接收来自外网邮件"
  // Beyond the check page's rows, inside its groups.
  DnsSpf,        // the SPF record: one, valid, and how strict
  DnsDmarc,      // the DMARC record
  DnsBlocklist,  // the MX addresses in the configured DNS blocklists
  SendAuth,      // the message that reached the probe: SPF, DKIM, DMARC
  SendPath,      // how it reached the probe: reverse DNS, HELO, TLS, blocklists
  SmtpTls,       // TLS versions and cipher suites of the submission and MX hosts
  DnsMtaSts,     // the MTA-STS record and the policy it announces (RFC 8461)
  DnsTlsRpt,     // the TLS-RPT record (RFC 8460)
  SmtpIpv6,      // every MX host has IPv6 addresses, each taking SMTP on 25
  DnsDnssec,     // the domain and every MX host's zone signed and validating
  DnsDane,       // TLSA records of every MX (validated) against the chain it presents
};

enum class Language { Chinese, English };

// Stable names for storage and JSON ("dns.reverse", "smtp.auth", "pass", ...).
const char* ItemKey(ItemId id);
const char* GroupKey(Group g);
const char* VerdictKey(Verdict v);
Group GroupOf(ItemId id);
// Captions as the check page shows them ("DNS - IP反向解析" / "DNS - reverse resolution").
std::string ItemTitle(ItemId id, Language lang);
std::string GroupTitle(Group g, Language lang);
std::string VerdictTitle(Verdict v, Language lang);

struct Figure {
  std::string name;   // "address", "mx", "rtt_ms", "cert_not_after", ...
  std::string value;
};

struct ItemResult {
  ItemId id{};
  Verdict verdict = Verdict::NotRun;
  std::string code;                 // stable reason code, e.g. "mx.none", "tls.expired"
  std::vector<std::string> args;    // values the sentence names (host, address, date, ...)
  std::vector<Figure> figures;
  std::string transcript;           // protocol exchange, every secret replaced by "***"
  std::chrono::milliseconds elapsed{0};
};

// The sentence a mail administrator reads, and what to do about it.
std::string Reason(const ItemResult& r, Language lang);
std::string Advice(const ItemResult& r, Language lang);  // empty on a pass

struct Particulars {
  std::string domain;
  std::string smtpHost;
  std::string pop3Host;
  std::string testUser;      // a local part or a whole address
  std::string testPassword;  // never logged, never in a transcript
};

struct Groups {
  bool dns = true, smtp = true, pop3 = true, send = true, recv = true;
};

// A network in CIDR form ("127.0.77.0/24", "::1/128").
struct Network {
  std::string cidr;
};

struct Settings {
  // DNS: empty server means the system's resolver.
  std::string resolver;
  uint16_t resolverPort = 53;

  // The SMTP host's submission port: 0 finds it (587 with STARTTLS, then
  // 465 with implicit TLS, and only then 25, a warning). A set port is used
  // as given; 465 means implicit TLS.
  uint16_t smtpPort = 0;
  uint16_t mxPort = 25;     // where the MX hosts receive
  uint16_t pop3Port = 0;    // 0: 110 with STLS, then 995 with implicit TLS
  // A 4xx to RCPT while delivering from outside (greylisting): one more try
  // after this long, within the run's deadline.
  std::chrono::milliseconds greylistRetry{60000};
  std::string heloName = "check.sorvane.invalid";

  // The service's own mailbox outside the applicant's system: mail sent to
  // outside must arrive here; mail from outside is sent with this sender.
  std::string senderAddress;     // envelope sender and From of test messages
  std::string probeAddress;      // where "sending to outside" must arrive
  std::string probePop3Host;
  uint16_t probePop3Port = 110;
  std::string probeUser;
  std::string probePassword;
  // One reader of the probe mailbox shared by the runs of a process (the
  // server's); none: each run logs in to it on its own.
  std::shared_ptr<ProbePoller> probePoller;
  // The outside recipient of the relay test: a mailbox in a domain that
  // exists (strict servers refuse any other whatever their relay policy).
  // Empty: relay-test@ the probe address's domain.
  std::string relayTestAddress;

  std::string caFile;            // extra trust anchors (the lab's CA); empty: system store
  // DNSSEC trust anchors (DS or DNSKEY lines in zone file form), given to
  // the validating resolver. Debian's dns-root-data has the root's here.
  std::string trustAnchorFile = "/usr/share/dns/root.key";
  int certWarnDays = 14;         // a certificate ending sooner is a warning

  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds stepTimeout{20000};      // one protocol exchange
  std::chrono::milliseconds deliveryTimeout{60000};  // waiting for a test message to arrive
  std::chrono::milliseconds pollInterval{1000};
  std::chrono::milliseconds runDeadline{180000};     // the whole run
  std::size_t maxReplyBytes = 1 << 20;               // ceiling on anything read

  // DNS blocklist zones (RFC 5782) the MX and sending addresses are looked
  // up in; none: the blocklist item is not run.
  std::vector<std::string> blocklists;

  // Networks that may be connected to although private/loopback/own.
  std::vector<Network> allowedNetworks;

  // Connections per target address shared with other runs; none: no limit.
  // A run that finds no place before its deadline is cut short, never failed.
  std::shared_ptr<HostLimiter> hostLimiter;
};

struct RunResult {
  std::vector<ItemResult> items;  // the asked groups' items, in ItemId order
  Verdict overall = Verdict::Pass;  // Fail if any item failed, else Warning if any or incomplete, else Pass
  bool incomplete = false;          // the run's deadline cut an item short
  std::chrono::system_clock::time_point started, finished;
};

// Called as each item finishes (from any thread of the run, one at a time).
using Progress = std::function<void(const ItemResult&)>;

RunResult Run(const Particulars& p, const Groups& groups, const Settings& settings,
              const Progress& progress = {});

}  // namespace checks
