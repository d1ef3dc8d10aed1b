// The engine against the mail lab's real servers: the good domain passes
// every item, each variant fails exactly its items, secrets never show, the
// relay test never delivers, refused targets are never connected to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "checks/Engine.h"
#include "checks/MailAuth.h"
#include "checks/ProbePoller.h"
#include "checks/TlsProbe.h"
#include "checks/Transcript.h"
#include "tests/lab/Lab.h"

namespace checks {
namespace {

using namespace std::chrono_literals;
using Items = std::set<ItemId>;

const lab::Lab& L() { return lab::Lab::Get(); }

Settings LabSettings() {
  Settings s;
  s.resolver = L().Value("LAB_DNS_HOST");
  s.resolverPort = static_cast<uint16_t>(std::stoi(L().Value("LAB_DNS_PORT")));
  s.caFile = L().Value("LAB_CA_FILE");
  s.trustAnchorFile = L().Value("LAB_TRUST_ANCHOR_FILE");
  s.allowedNetworks = {{L().Value("LAB_NET")}, {L().Value("LAB_NET6")}};
  s.senderAddress = L().Value("LAB_SENDER_ADDRESS");
  s.probeAddress = L().Value("LAB_PROBE_ADDRESS");
  // The probe's certificate names its host, not its address.
  s.probePop3Host = "mail.probe.test";
  s.probePop3Port = static_cast<uint16_t>(std::stoi(L().Value("LAB_PROBE_POP3_PORT")));
  s.probeUser = L().Value("LAB_PROBE_USER");
  s.probePassword = L().Value("LAB_PROBE_PASSWORD");
  s.relayTestAddress = L().Value("LAB_RELAY_TEST_ADDRESS");
  s.connectTimeout = 3s;
  s.stepTimeout = 3s;
  s.deliveryTimeout = 8s;
  s.pollInterval = 250ms;
  s.runDeadline = 60s;
  return s;
}

Particulars For(const std::string& domain, const std::string& password) {
  return Particulars{domain, "mail." + domain, "mail." + domain, "tester@" + domain, password};
}

const ItemResult& ItemOf(const RunResult& r, ItemId id) {
  for (const auto& i : r.items) {
    if (i.id == id) return i;
  }
  throw std::runtime_error(std::string("no item ") + ItemKey(id));
}

std::string Describe(const RunResult& r) {
  std::string out;
  for (const auto& i : r.items) {
    out += std::string(ItemKey(i.id)) + " " + VerdictKey(i.verdict) + " " + Reason(i, Language::English) + "\n";
  }
  return out;
}

// Neither the secret nor any base64 form of it, in any item's transcript.
void ExpectNoSecret(const RunResult& r, const std::string& secret) {
  for (const auto& i : r.items) {
    EXPECT_EQ(i.transcript.find(secret), std::string::npos) << ItemKey(i.id);
    for (int shift = 0; shift < 3; ++shift) {
      std::string enc = Base64(std::string(shift, 'x') + secret);
      std::string core = enc.substr(4, enc.size() - 8);
      EXPECT_EQ(i.transcript.find(core), std::string::npos) << ItemKey(i.id) << " shift " << shift;
    }
  }
}

struct Variant {
  const char* name;
  const char* domain;
  const char* password;  // empty: the lab's test password
  Items fail;
  Items notRun;
  Items warn = {};
  const char* smtpHost = nullptr;  // default mail.<domain>
  const char* pop3Host = nullptr;
  std::chrono::milliseconds greylistRetry = 4s;  // past the lab's greylisting delay
};

TEST(CheckLabTable, EveryVariantFailsExactlyItsItems) {
  using I = ItemId;
  const Variant table[] = {
      {"good", "good.test", "", {}, {}},
      // No MX: the domain's own address receives (the implicit MX).
      {"nomx", "nomx.test", "", {}, {}, {I::DnsMx}},
      {"badptr", "badptr.test", "", {I::DnsReverse, I::SmtpReverse}, {}},
      {"nostarttls", "nostarttls.test", "", {I::SmtpAuth, I::SmtpSecurity},
       {I::SendInternal, I::SendExternal, I::RecvInternal, I::SmtpTls}},
      {"expired", "expired.test", "", {I::SmtpAuth, I::SmtpSecurity, I::Pop3Connect},
       {I::SendInternal, I::SendExternal, I::RecvInternal, I::RecvExternal}},
      {"openrelay", "openrelay.test", "", {I::SmtpSecurity}, {}},
      {"wrong password", "good.test", "Wr0ng:pass/word+1", {I::SmtpAuth, I::Pop3Connect},
       {I::SendInternal, I::SendExternal, I::RecvInternal, I::RecvExternal, I::SendAuth, I::SendPath}},
      {"blackhole", "blackhole.test", "", {I::SendExternal, I::RecvInternal, I::RecvExternal}, {}},
      {"silent", "silent.test", "", {I::SmtpConnect, I::RecvExternal},
       {I::SmtpAuth, I::SmtpSecurity, I::SmtpTls, I::SendInternal, I::SendExternal, I::RecvInternal}},
      // Submission on 587/465, receiving on the MX hosts, POP3 on its own host.
      {"split", "split.test", "", {}, {}, {I::SmtpSecurity}, "smtp.split.test", "pop.split.test"},
      {"backup without TLS", "backupnotls.test", "", {I::SmtpSecurity}, {}, {}, "mx1.backupnotls.test",
       "mx1.backupnotls.test"},
      // Still refused after one more try: a warning, never a fail.
      {"greylisted twice", "greylist.test", "", {}, {}, {I::RecvExternal}, nullptr, nullptr, 500ms},
      {"greylisted once", "greylist.test", "", {}, {}, {}},
      {"421", "refuse421.test", "", {I::SmtpConnect, I::RecvExternal},
       {I::SmtpAuth, I::SmtpSecurity, I::SmtpTls, I::SendInternal, I::SendExternal, I::RecvInternal}},
      // Transport security: like the good domain but for one thing; only the
      // good domain's MX has an IPv6 address.
      {"old TLS", "oldtls.test", "", {I::SmtpTls}, {}, {I::SmtpIpv6}},
      {"policy misses the MX", "stsmismatch.test", "", {I::DnsMtaSts}, {}, {I::SmtpIpv6}},
      {"policy certificate for another name", "stsbadcert.test", "", {I::DnsMtaSts}, {}, {I::SmtpIpv6}},
      {"no MTA-STS, no TLS-RPT", "nosts.test", "", {}, {}, {I::DnsMtaSts, I::DnsTlsRpt, I::SmtpIpv6}},
      {"policy in testing mode", "ststesting.test", "", {}, {}, {I::DnsMtaSts, I::SmtpIpv6}},
      {"policy unreachable", "stsnopolicy.test", "", {I::DnsMtaSts}, {}, {I::SmtpIpv6}},
      // DNSSEC and DANE: like the good domain but for one thing.
      {"TLSA not matching", "danebad.test", "", {I::DnsDane}, {}},
      {"one TLSA record", "daneone.test", "", {}, {}, {I::DnsDane}},
      {"signatures expired", "sigexpired.test", "", {I::DnsDnssec, I::DnsDane}, {}},
      {"unsigned", "unsigned.test", "", {}, {}, {I::DnsDnssec, I::DnsDane}},
  };
  const std::map<std::string, std::string> expectedCode = {
      {"badptr", "ptr.mismatch"}, {"nostarttls", "tls.not_offered"},
      {"expired", "tls.expired"},    {"openrelay", "relay.open"}, {"wrong password", "auth.denied"},
      {"blackhole", "not_arrived"},  {"silent", "reply.timeout"}, {"split", "mx.dead_backup"},
      {"backup without TLS", "tls.not_offered"}, {"greylisted twice", "recv.greylisted"},
      {"nomx", "mx.implicit"}, {"old TLS", "tls.cipher_insufficient"},
      {"policy misses the MX", "sts.mx_uncovered"}, {"policy certificate for another name", "sts.certificate"},
      {"no MTA-STS, no TLS-RPT", "tlsrpt.none"}, {"policy in testing mode", "sts.testing"},
      {"policy unreachable", "sts.unreachable"},
      {"TLSA not matching", "dane.mismatch"}, {"one TLSA record", "dane.single"},
      {"signatures expired", "dnssec.bogus"}, {"unsigned", "dnssec.unsigned"},
  };
  // The good domain and its copies that differ in one thing of transport security.
  const std::set<std::string> published = {"good.test",  "oldtls.test",     "stsmismatch.test", "stsbadcert.test",
                                           "nosts.test", "ststesting.test", "stsnopolicy.test"};
  const std::string labPassword = L().Value("LAB_TEST_PASSWORD");
  for (const auto& v : table) {
    SCOPED_TRACE(v.name);
    Settings s = LabSettings();
    s.greylistRetry = v.greylistRetry;
    std::string password = *v.password ? v.password : labPassword;
    Particulars p = For(v.domain, password);
    if (v.smtpHost) p.smtpHost = v.smtpHost;
    if (v.pop3Host) p.pop3Host = v.pop3Host;
    std::vector<ItemId> progressed;
    std::mutex mu;
    RunResult r = checks::Run(p, Groups{}, s, [&](const ItemResult& i) {
      std::lock_guard<std::mutex> lock(mu);
      progressed.push_back(i.id);
    });
    ASSERT_EQ(r.items.size(), 24u);
    EXPECT_EQ(progressed.size(), 24u);
    // The check page's rows here; the mail authentication items have a
    // table of their own. The good domain and its copies are judged on every item,
    // every domain on DNSSEC and DANE.
    const bool authenticated = published.count(v.domain) > 0;
    for (size_t k = 0; k < r.items.size(); ++k) {
      const ItemResult& i = r.items[k];
      EXPECT_EQ(static_cast<size_t>(i.id), k);
      if (i.id >= ItemId::DnsSpf && i.id <= ItemId::SmtpIpv6 && !authenticated) continue;
      if (i.id == ItemId::DnsBlocklist) continue;  // no zones in these settings
      Verdict want = v.fail.count(i.id)     ? Verdict::Fail
                     : v.notRun.count(i.id) ? Verdict::NotRun
                     : v.warn.count(i.id)   ? Verdict::Warning
                                            : Verdict::Pass;
      EXPECT_EQ(i.verdict, want) << ItemKey(i.id) << ": " << Reason(i, Language::English) << "\n" << Describe(r);
      if (want == Verdict::NotRun) {
        EXPECT_EQ(i.code, "dependency") << ItemKey(i.id);
      }
    }
    if (expectedCode.count(v.name)) {
      bool seen = false;
      for (const auto& i : r.items) seen = seen || i.code == expectedCode.at(v.name) ||
                                           (i.code == "auth.no_tls" && i.args.size() > 1 &&
                                            i.args[1] == expectedCode.at(v.name));
      EXPECT_TRUE(seen) << expectedCode.at(v.name) << "\n" << Describe(r);
    }
    if (authenticated || !v.fail.empty()) {
      EXPECT_EQ(r.overall, !v.fail.empty() ? Verdict::Fail : !v.warn.empty() ? Verdict::Warning : Verdict::Pass);
    }
    ExpectNoSecret(r, password);
    ExpectNoSecret(r, s.probePassword);
  }
}

// What the MX records say, each form with its own reason (DNS group only).
TEST(CheckLabTable, EveryFormOfMxRecordHasItsReason) {
  struct Case {
    const char* key;  // LAB_DOMAIN_<key>
    Verdict verdict;
    const char* code;
  } cases[] = {
      {"GOOD", Verdict::Pass, "mx.ok"},
      {"NOMX", Verdict::Warning, "mx.implicit"},
      {"NULLMX", Verdict::Fail, "mx.null"},
      {"LITERALMX", Verdict::Fail, "mx.literal"},
      {"CNAMEMX", Verdict::Warning, "mx.cname"},
      {"NXDOMAIN", Verdict::Fail, "mx.nxdomain"},
  };
  for (const auto& c : cases) {
    std::string domain = L().Value(std::string("LAB_DOMAIN_") + c.key);
    RunResult r = checks::Run(For(domain, "x"), Groups{true, false, false, false, false}, LabSettings());
    const ItemResult& mx = r.items[static_cast<size_t>(ItemId::DnsMx)];
    EXPECT_EQ(mx.verdict, c.verdict) << domain << "\n" << Describe(r);
    EXPECT_EQ(mx.code, c.code) << domain << "\n" << Describe(r);
    EXPECT_FALSE(Advice(mx, Language::English).empty() && c.verdict != Verdict::Pass) << domain;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// A count in a log once it stops moving (bounded: 5 s at most).
size_t Settled(const std::string& log, const std::string& what) {
  size_t n = Count(ReadAll(log), what);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(500ms);
    size_t m = Count(ReadAll(log), what);
    if (m == n) break;
    n = m;
  }
  return n;
}

// A message dropped into a Maildir as its server would deliver it.
void Drop(const std::string& address, const std::string& name, const std::string& text) {
  std::string folder = L().Value("LAB_MAIL_DIR") + "/" + address.substr(address.find('@') + 1) + "/" +
                       address.substr(0, address.find('@')) + "/new";
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
  std::string path = folder + "/" + name;
  std::ofstream(path) << text;
  ASSERT_EQ(chown(path.c_str(), st.st_uid, st.st_gid), 0);
}

std::string TestMessage(const std::string& token) {
  return "From: <monitor@probe.test>\r\nTo: <probe@probe.test>\r\nSubject: Sorvane check external " + token +
         "\r\nX-Sorvane-Check: " + token + "\r\n\r\nlate\r\n";
}

std::string TokenMadeAt(std::time_t t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(t));
  return std::string(buf) + "0123456789abcdef";
}

// Waiting for a message that never comes logs in at growing pauses, not at
// every poll interval; a test message its run gave up on long ago is taken
// out, one another run may still await is left alone.
TEST(CheckLabTable, WaitingBacksOffAndSweepsLateTestMessages) {
  const std::string probe = L().Value("LAB_PROBE_ADDRESS");
  L().ClearMailbox(probe);
  const std::string late = TokenMadeAt(std::time(nullptr) - 7200), fresh = TokenMadeAt(std::time(nullptr) - 60);
  Drop(probe, "1000000000.late.lab", TestMessage(late));
  Drop(probe, "1000000001.fresh.lab", TestMessage(fresh));
  const std::string log = L().Dir() + "/log/dovecot.log";
  const std::string login = "user=<" + L().Value("LAB_PROBE_USER") + ">";
  size_t before = Count(ReadAll(log), login);

  Settings s = LabSettings();  // polls every 250 ms for 8 s
  RunResult r = checks::Run(For("blackhole.test", L().Value("LAB_TEST_PASSWORD")), Groups{false, false, false, true, false}, s);
  EXPECT_EQ(r.items[1].code, "not_arrived") << Describe(r);
  std::this_thread::sleep_for(300ms);
  size_t logins = Count(ReadAll(log), login) - before;
  EXPECT_GE(logins, 3u);
  EXPECT_LE(logins, 12u) << "a login every 250 ms would be 32";
  std::string left;
  for (const auto& name : L().Messages(probe)) left += L().ReadMessage(probe, name);
  EXPECT_EQ(left.find(late), std::string::npos);
  EXPECT_NE(left.find(fresh), std::string::npos);
  L().ClearMailbox(probe);
}

// Many runs of the sending item at once: on their own each logs in to the
// probe mailbox itself; sharing one ProbePoller they log in about once a
// round all together, and each still finds its own message.
TEST(CheckLabTable, RunsSharingAProbePollerLogInToTheProbeTogether) {
  constexpr int kRuns = 12;
  const std::string probe = L().Value("LAB_PROBE_ADDRESS");
  const std::string log = L().Dir() + "/log/dovecot.log";
  const std::string login = "user=<" + L().Value("LAB_PROBE_USER") + ">";
  Settings s = LabSettings();
  s.pollInterval = 1s;  // the default
  s.deliveryTimeout = 30s;
  const Particulars p = For("good.test", L().Value("LAB_TEST_PASSWORD"));
  auto logins = [&](const Settings& settings) {
    L().ClearMailbox(probe);
    size_t before = Settled(log, login);
    std::vector<std::future<RunResult>> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(std::async(std::launch::async,
                                [&] { return checks::Run(p, Groups{false, false, false, true, false}, settings); }));
    }
    std::set<std::string> tokens;
    for (auto& f : runs) {
      RunResult r = f.get();
      const ItemResult& external = ItemOf(r, ItemId::SendExternal);
      EXPECT_EQ(external.verdict, Verdict::Pass) << Describe(r);
      EXPECT_EQ(ItemOf(r, ItemId::SendAuth).verdict, Verdict::Pass) << Describe(r);
      ExpectNoSecret(r, s.probePassword);
      for (const auto& f : external.figures) {
        if (f.name == "token") tokens.insert(f.value);
      }
    }
    EXPECT_EQ(tokens.size(), static_cast<size_t>(kRuns));
    for (int i = 0; i < 50 && !L().Messages(probe).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(L().Messages(probe).empty());
    return Settled(log, login) - before;
  };
  size_t alone = logins(s);
  s.probePoller = std::make_shared<ProbePoller>(s);
  size_t shared = logins(s);
  std::cout << "probe logins of " << kRuns << " runs: " << alone << " on their own, " << shared
            << " sharing a poller\n";
  EXPECT_GE(alone, static_cast<size_t>(kRuns));
  EXPECT_LE(shared, 8u);
  L().ClearMailbox(probe);
}

// Mail authentication: each variant differs from the good domain in one
// thing and fails (or warns on) exactly its items.
TEST(CheckLabTable, EveryAuthenticationVariantFailsExactlyItsItems) {
  using I = ItemId;
  struct Case {
    const char* key;  // LAB_DOMAIN_<key>
    Items fail, warn;
    const char* code;
  } cases[] = {
      {"GOOD", {}, {}, "mailauth.ok"},
      {"NOSPF", {I::DnsSpf}, {I::SendAuth}, "spf.none"},
      {"SPFLIMIT", {I::DnsSpf, I::SendAuth}, {}, "spf.error"},
      {"SPFFAIL", {I::SendAuth}, {}, "mailauth.spf_fail"},
      {"DKIMBAD", {I::SendAuth}, {}, "mailauth.dkim_fail"},
      {"NODMARC", {I::DnsDmarc}, {I::SendAuth}, "dmarc.none"},
      {"DMARCNONE", {}, {I::DnsDmarc}, "dmarc.weak"},
      {"UNALIGNED", {I::SendAuth}, {}, "mailauth.dmarc_fail"},
      {"LISTED", {I::DnsBlocklist, I::SendPath}, {}, "blocklist.listed"},
  };
  Settings s = LabSettings();
  s.blocklists = {L().Value("LAB_BLOCKLIST_ZONE")};
  for (const auto& c : cases) {
    const std::string domain = L().Value(std::string("LAB_DOMAIN_") + c.key);
    SCOPED_TRACE(domain);
    RunResult r = checks::Run(For(domain, L().Value("LAB_TEST_PASSWORD")), Groups{true, false, false, true, false}, s);
    bool seen = false;
    for (const auto& i : r.items) {
      if (i.id < I::DnsSpf || i.id > I::SendPath) continue;  // transport security: the variant table's
      seen = seen || i.code == c.code;
      Verdict want = c.fail.count(i.id) ? Verdict::Fail : c.warn.count(i.id) ? Verdict::Warning : Verdict::Pass;
      EXPECT_EQ(i.verdict, want) << ItemKey(i.id) << ": " << Reason(i, Language::English) << "\n" << Describe(r);
      if (i.verdict != Verdict::Pass) {
        EXPECT_FALSE(Advice(i, Language::English).empty()) << ItemKey(i.id);
      }
    }
    EXPECT_TRUE(seen) << c.code << "\n" << Describe(r);
  }
}

// TLS quality: versions and suites each probed with a context of its own.
TEST(CheckLabTable, TlsQualityNamesOldProtocolsAndWeakSuites) {
  struct Case {
    const char* key;
    Verdict verdict;
    const char* code;
    const char* versions;  // as the figure lists them for the MX on 25
  } cases[] = {
      {"GOOD", Verdict::Pass, "tls.quality_ok", ":25: TLSv1.2 TLSv1.3, TLS 1.2 suites down to good"},
      {"OLDTLS", Verdict::Fail, "tls.cipher_insufficient", ":25: TLSv1 TLSv1.1 TLSv1.2 TLSv1.3, TLS 1.2 suites down to insufficient"},
  };
  for (const auto& c : cases) {
    const std::string domain = L().Value(std::string("LAB_DOMAIN_") + c.key);
    RunResult r = checks::Run(For(domain, L().Value("LAB_TEST_PASSWORD")), Groups{false, true, false, false, false},
                              LabSettings());
    const ItemResult& tls = ItemOf(r, ItemId::SmtpTls);
    EXPECT_EQ(tls.verdict, c.verdict) << domain << "\n" << Describe(r);
    EXPECT_EQ(tls.code, c.code) << domain;
    std::string figures;
    for (const auto& f : tls.figures) figures += f.value + "\n";
    EXPECT_NE(figures.find(c.versions), std::string::npos) << figures;
  }
}

// A blocklist that refuses to serve us says nothing about the address.
TEST(CheckLabTable, ABlocklistRefusalIsNeverListed) {
  Resolver dns(L().Value("LAB_DNS_HOST"), static_cast<uint16_t>(std::stoi(L().Value("LAB_DNS_PORT"))), 3s,
               std::chrono::steady_clock::now() + 10s);
  const std::string zone = L().Value("LAB_BLOCKLIST_ZONE");
  struct Case {
    const char* address;
    const char* state;
  } cases[] = {
      {"127.0.0.2", "listed"},
      {"127.0.77.47", "listed"},
      {"127.0.77.10", "clear"},
      {"127.0.77.98", "refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookupBlocklist(dns, *Address::Parse(c.address), zone).state, c.state) << c.address;
  }
}

TEST(CheckLabTable, GoodRunLeavesNoTestMessageBehind) {
  RunResult r = checks::Run(For("good.test", L().Value("LAB_TEST_PASSWORD")), Groups{}, LabSettings());
  ASSERT_EQ(r.overall, Verdict::Pass) << Describe(r);
  for (const char* box : {"tester@good.test", "probe@probe.test"}) {
    for (const auto& name : L().Messages(box)) {
      EXPECT_EQ(L().ReadMessage(box, name).find("X-Sorvane-Check:"), std::string::npos) << box;
    }
  }
  // The address each connection really went to is recorded.
  for (auto [id, want] : {std::pair{ItemId::SmtpConnect, "127.0.77.10"}, std::pair{ItemId::Pop3Connect, "127.0.77.10"},
                          std::pair{ItemId::SendInternal, "127.0.77.10:587"}}) {
    std::string used;
    for (const auto& f : r.items[static_cast<size_t>(id)].figures) {
      if (f.name == "address_used") used = f.value;
    }
    EXPECT_EQ(used, want) << ItemKey(id);
  }
  // Each sending and receiving item carries its message's token.
  for (auto id : {ItemId::SendInternal, ItemId::SendExternal, ItemId::RecvInternal, ItemId::RecvExternal}) {
    bool token = false;
    for (const auto& f : r.items[static_cast<size_t>(id)].figures) token = token || f.name == "token";
    EXPECT_TRUE(token) << ItemKey(id);
  }
}

TEST(CheckLabTable, RelayTestNeverDelivers) {
  const std::string outside = L().Value("LAB_RELAY_TEST_ADDRESS");
  L().ClearMailbox(outside);
  Groups smtpOnly{false, true, false, false, false};
  RunResult r = checks::Run(For("openrelay.test", L().Value("LAB_TEST_PASSWORD")), smtpOnly, LabSettings());
  const ItemResult& sec = ItemOf(r, ItemId::SmtpSecurity);
  ASSERT_EQ(sec.id, ItemId::SmtpSecurity);
  EXPECT_EQ(sec.code, "relay.open") << Describe(r);
  EXPECT_EQ(Reason(sec, Language::English),
            "mail.openrelay.test 127.0.77.15:25 accepted an outside recipient from an unauthenticated sender "
            "(MAIL FROM:<" + L().Value("LAB_SENDER_ADDRESS") + "> RCPT TO:<" + outside +
                ">): it is an open relay. No message was sent.");
  EXPECT_NE(sec.transcript.find("C: RCPT TO:<" + outside + ">"), std::string::npos) << sec.transcript;
  EXPECT_EQ(sec.transcript.find("C: DATA"), std::string::npos) << sec.transcript;
  // Whatever the server queued would have arrived by now.
  EXPECT_TRUE(L().WaitForMessages(outside, 1, 3s).empty());
}

// The open relay refuses recipients in domains that do not exist: a relay
// test aimed at one would call it safe. Without a setting the test aims at
// the probe's own domain, which exists.
TEST(CheckLabTable, TheRelayTestAimsAtADomainThatExists) {
  Groups smtpOnly{false, true, false, false, false};
  struct Case {
    std::string address;
    Verdict verdict;
  } cases[] = {
      {"relay-test@sorvane.invalid", Verdict::Pass},  // the old default: fooled
      {"", Verdict::Fail},
  };
  for (const auto& c : cases) {
    Settings s = LabSettings();
    s.relayTestAddress = c.address;
    RunResult r = checks::Run(For("openrelay.test", L().Value("LAB_TEST_PASSWORD")), smtpOnly, s);
    const ItemResult& sec = ItemOf(r, ItemId::SmtpSecurity);
    EXPECT_EQ(sec.verdict, c.verdict) << c.address << "\n" << Describe(r);
    if (c.address.empty()) {
      EXPECT_NE(sec.transcript.find("C: RCPT TO:<relay-test@probe.test>"), std::string::npos) << sec.transcript;
    }
  }
}

TEST(CheckLabTable, RefusedTargetsAreNeverConnectedTo) {
  const std::string smtpLog = L().Dir() + "/log/postfix-applicant.log";
  const std::string pop3Log = L().Dir() + "/log/dovecot.log";
  // Earlier tests' connections may still be on their way into the logs.
  size_t smtpBefore = Settled(smtpLog, "connect from");
  size_t pop3Before = Settled(pop3Log, "rip=");
  ASSERT_GT(smtpBefore, 0u) << "the lab's SMTP log is not where it was: " << smtpLog;

  Settings s = LabSettings();
  s.allowedNetworks.clear();
  RunResult r = checks::Run(For("good.test", L().Value("LAB_TEST_PASSWORD")), Groups{}, s);
  auto at = [&](ItemId id) -> const ItemResult& { return r.items[static_cast<size_t>(id)]; };
  for (auto id : {ItemId::SmtpResolve, ItemId::Pop3Resolve}) {
    EXPECT_EQ(at(id).verdict, Verdict::Fail) << ItemKey(id);
    EXPECT_EQ(at(id).code, "target.loopback") << ItemKey(id);
  }
  EXPECT_EQ(at(ItemId::SmtpResolve).args, (std::vector<std::string>{"mail.good.test", "127.0.77.10"}));
  // DNS is no connection to the target: those items still pass.
  EXPECT_EQ(at(ItemId::DnsMx).verdict, Verdict::Pass);
  EXPECT_EQ(at(ItemId::DnsReverse).verdict, Verdict::Pass);
  for (auto id : {ItemId::SmtpConnect, ItemId::SmtpAuth, ItemId::SmtpSecurity, ItemId::Pop3Connect,
                  ItemId::SendInternal, ItemId::SendExternal, ItemId::RecvInternal, ItemId::RecvExternal}) {
    EXPECT_EQ(at(id).verdict, Verdict::NotRun) << ItemKey(id) << " " << Reason(at(id), Language::English);
  }
  std::this_thread::sleep_for(500ms);  // what a connection would have logged
  EXPECT_EQ(Count(ReadAll(smtpLog), "connect from"), smtpBefore);
  EXPECT_EQ(Count(ReadAll(pop3Log), "rip="), pop3Before);
}

// The MX hosts are judged only at addresses the target policy admits: an
// exchanger at a refused address is named, and never connected to.
TEST(CheckLabTable, AnMxAtARefusedAddressIsNeverConnectedTo) {
  const std::string smtpLog = L().Dir() + "/log/postfix-applicant.log";
  const std::string mx1 = "postfix-applicant/" + L().Value("LAB_MX1_SPLIT") + "/smtpd";
  Settings s = LabSettings();
  Particulars p = For("split.test", L().Value("LAB_TEST_PASSWORD"));
  p.smtpHost = L().Value("LAB_SUBMIT_SPLIT");
  // With its network admitted, mx1 is connected to: the log names it so.
  size_t before = Settled(smtpLog, mx1);
  checks::Run(p, Groups{false, true, false, false, false}, s);
  std::this_thread::sleep_for(500ms);
  ASSERT_GT(Count(ReadAll(smtpLog), mx1), before);
  before = Settled(smtpLog, mx1);
  s.allowedNetworks = {{L().Value("LAB_HOST_SPLIT_SUBMIT") + "/32"}};
  RunResult r = checks::Run(p, Groups{false, true, false, false, false}, s);
  const ItemResult& sec = ItemOf(r, ItemId::SmtpSecurity);
  ASSERT_EQ(sec.id, ItemId::SmtpSecurity);
  EXPECT_EQ(sec.verdict, Verdict::Fail) << Describe(r);
  EXPECT_EQ(sec.code, "target.loopback") << Describe(r);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(ReadAll(smtpLog), mx1), before);
}

// MTA-STS: each finding names the policy's host and URL and what it found.
TEST(CheckLabTable, MtaStsFindingsNameTheHostTheUrlAndWhatWasFound) {
  struct Case {
    const char* key;  // LAB_DOMAIN_<key>
    Verdict verdict;
    const char* code;
    std::vector<std::string> says;  // in the English sentence
  } cases[] = {
      {"GOOD", Verdict::Pass, "sts.ok",
       {"https://mta-sts.good.test/.well-known/mta-sts.txt", "mail.good.test", "20261216", "86400"}},
      {"STSMISMATCH", Verdict::Fail, "sts.mx_uncovered",
       {"https://mta-sts.stsmismatch.test/.well-known/mta-sts.txt", "mail.stsmismatch.test", "other.stsmismatch.test"}},
      {"STSBADCERT", Verdict::Fail, "sts.certificate",
       {"mta-sts.stsbadcert.test", "https://mta-sts.stsbadcert.test/.well-known/mta-sts.txt"}},
      {"STSNOPOLICY", Verdict::Fail, "sts.unreachable", {"https://mta-sts.stsnopolicy.test/.well-known/mta-sts.txt"}},
      {"STSTESTING", Verdict::Warning, "sts.testing", {"https://mta-sts.ststesting.test/.well-known/mta-sts.txt"}},
      {"NOSTS", Verdict::Warning, "sts.none", {"_mta-sts.nosts.test"}},
      // A redirect is not followed (RFC 8461 3.3), even to a good policy.
      {"STSREDIRECT", Verdict::Fail, "sts.http_status",
       {"https://mta-sts.stsredirect.test/.well-known/mta-sts.txt", "HTTP/1.1 301 Moved Permanently",
        "Location: https://mta-sts.good.test/.well-known/mta-sts.txt"}},
      {"STSHTML", Verdict::Fail, "sts.content_type", {"https://mta-sts.stshtml.test/.well-known/mta-sts.txt", "text/html"}},
      {"STSHUGE", Verdict::Fail, "sts.too_large", {"https://mta-sts.stshuge.test/.well-known/mta-sts.txt", "65536"}},
  };
  const std::string goodLog = L().Dir() + "/log/https-good.log";
  for (const auto& c : cases) {
    const std::string domain = L().Value(std::string("LAB_DOMAIN_") + c.key);
    const size_t goodBefore = Settled(goodLog, "accepting connection from");
    RunResult r = checks::Run(For(domain, "x"), Groups{true, false, false, false, false}, LabSettings());
    if (std::string(c.key) == "STSREDIRECT") {
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(Count(ReadAll(goodLog), "accepting connection from"), goodBefore) << "the redirect was followed";
    }
    const ItemResult& sts = ItemOf(r, ItemId::DnsMtaSts);
    EXPECT_EQ(sts.verdict, c.verdict) << domain << "\n" << Describe(r);
    EXPECT_EQ(sts.code, c.code) << domain << "\n" << Describe(r);
    const std::string said = Reason(sts, Language::English);
    for (const auto& s : c.says) EXPECT_NE(said.find(s), std::string::npos) << domain << ": " << s << "\n" << said;
    EXPECT_EQ(Advice(sts, Language::English).empty(), c.verdict == Verdict::Pass) << domain;
  }
}

// A policy host outside the allowance is named and never connected to.
TEST(CheckLabTable, APolicyHostAtARefusedAddressIsNeverConnectedTo) {
  const std::string log = L().Dir() + "/log/https-good.log";
  const std::string accepted = "accepting connection from";
  const Particulars p = For("good.test", "x");
  const Groups dnsOnly{true, false, false, false, false};
  size_t before = Settled(log, accepted);
  checks::Run(p, dnsOnly, LabSettings());
  ASSERT_GT(Settled(log, accepted), before) << "the policy host's log is not where it was: " << log;
  before = Settled(log, accepted);
  Settings s = LabSettings();
  s.allowedNetworks = {{L().Value("LAB_HOST_GOOD") + "/32"}};
  RunResult r = checks::Run(p, dnsOnly, s);
  const ItemResult& sts = ItemOf(r, ItemId::DnsMtaSts);
  EXPECT_EQ(sts.verdict, Verdict::Fail) << Describe(r);
  EXPECT_EQ(sts.code, "target.loopback") << Describe(r);
  EXPECT_EQ(sts.args, (std::vector<std::string>{"mta-sts.good.test", L().Value("LAB_MTASTS_HOST_GOOD")}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(ReadAll(log), accepted), before);
}

// The lab's IPv6 address is ::1, connectable only through the lab's
// allowance: without it the IPv6 item names the refusal, and the listener
// there sees no connection.
TEST(CheckLabTable, AnIpv6AddressOutsideTheAllowanceIsNeverConnectedTo) {
  const std::string log = L().Dir() + "/log/ipv6-good.log";
  const std::string accepted = "accepting connection from";
  const Particulars p = For("good.test", L().Value("LAB_TEST_PASSWORD"));
  const Groups smtpOnly{false, true, false, false, false};
  size_t before = Settled(log, accepted);
  RunResult r = checks::Run(p, smtpOnly, LabSettings());
  EXPECT_EQ(ItemOf(r, ItemId::SmtpIpv6).verdict, Verdict::Pass) << Describe(r);
  ASSERT_GT(Settled(log, accepted), before) << "the IPv6 listener's log is not where it was: " << log;
  before = Settled(log, accepted);
  Settings s = LabSettings();
  s.allowedNetworks = {{L().Value("LAB_NET")}};
  r = checks::Run(p, smtpOnly, s);
  const ItemResult& v6 = ItemOf(r, ItemId::SmtpIpv6);
  EXPECT_EQ(v6.verdict, Verdict::Fail) << Describe(r);
  EXPECT_EQ(v6.code, "target.loopback") << Describe(r);
  EXPECT_EQ(v6.args, (std::vector<std::string>{L().Value("LAB_MX_GOOD"), L().Value("LAB_IPV6_HOST_GOOD")}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(ReadAll(log), accepted), before);
}

// An IPv6 address where nothing takes SMTP is named with what was tried.
TEST(CheckLabTable, AnIpv6AddressWithoutSmtpFails) {
  Settings s = LabSettings();
  s.mxPort = 2525;  // nothing of the lab listens there
  RunResult r = checks::Run(For("good.test", L().Value("LAB_TEST_PASSWORD")), Groups{false, true, false, false, false}, s);
  const ItemResult& v6 = ItemOf(r, ItemId::SmtpIpv6);
  EXPECT_EQ(v6.verdict, Verdict::Fail) << Describe(r);
  EXPECT_EQ(v6.code, "ipv6.no_smtp") << Describe(r);
  ASSERT_EQ(v6.args.size(), 4u);
  EXPECT_EQ(v6.args[1], L().Value("LAB_IPV6_HOST_GOOD"));
  EXPECT_EQ(v6.args[2], "2525");
  EXPECT_FALSE(Advice(v6, Language::English).empty());
}

TEST(CheckLabTable, ConcurrentRunsEachFindTheirOwnMessages) {
  const Settings s = LabSettings();
  const Particulars p = For("good.test", L().Value("LAB_TEST_PASSWORD"));
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return checks::Run(p, Groups{}, s); }));
  for (auto& f : runs) {
    RunResult r = f.get();
    EXPECT_EQ(r.overall, Verdict::Pass) << Describe(r);
  }
}

TEST(CheckLabTable, CertificateNearItsEndIsAWarning) {
  Settings s = LabSettings();
  s.certWarnDays = 400;  // the lab's certificates last a month
  RunResult r = checks::Run(For("good.test", L().Value("LAB_TEST_PASSWORD")), Groups{false, true, false, false, false}, s);
  const ItemResult& sec = ItemOf(r, ItemId::SmtpSecurity);
  ASSERT_EQ(sec.id, ItemId::SmtpSecurity);
  EXPECT_EQ(sec.verdict, Verdict::Warning) << Describe(r);
  EXPECT_EQ(sec.code, "tls.expiring");
  ASSERT_EQ(sec.args.size(), 3u);
  EXPECT_LT(std::stoi(sec.args[2]), 400);
  EXPECT_EQ(r.overall, Verdict::Warning);
}

TEST(CheckLabTable, DeadlineCutsARunShort) {
  Settings s = LabSettings();
  s.runDeadline = 1500ms;
  s.stepTimeout = 10s;
  auto start = std::chrono::steady_clock::now();
  RunResult r = checks::Run(For("silent.test", L().Value("LAB_TEST_PASSWORD")), Groups{}, s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);
  // Cut short, nothing was learnt of the host: not run, and the run incomplete.
  const ItemResult& connect = r.items[static_cast<size_t>(ItemId::SmtpConnect)];
  EXPECT_EQ(connect.verdict, Verdict::NotRun);
  EXPECT_EQ(connect.code, "deadline") << Describe(r);
  EXPECT_TRUE(r.incomplete);
  EXPECT_NE(r.overall, Verdict::Pass);
}

TEST(CheckLabTable, OnlyTheAskedGroupsRunAndLeaveNothingBehind) {
  const Particulars p = For("good.test", L().Value("LAB_TEST_PASSWORD"));
  struct Case {
    Groups groups;
    size_t items;
  } cases[] = {
      {{true, false, false, false, false}, 9},
      {{false, true, false, false, false}, 7},
      {{false, false, true, false, false}, 2},
      {{false, false, false, true, false}, 4},   // sends with a login of its own
      {{false, false, false, false, true}, 2},   // sends and reads with logins of its own
      {{false, true, false, true, false}, 11},
  };
  for (const auto& c : cases) {
    RunResult r = checks::Run(p, c.groups, LabSettings());
    EXPECT_EQ(r.items.size(), c.items) << Describe(r);
    EXPECT_EQ(r.overall, Verdict::Pass) << Describe(r);
    for (const char* box : {"tester@good.test", "probe@probe.test"}) {
      for (const auto& name : L().Messages(box)) {
        EXPECT_EQ(L().ReadMessage(box, name).find("X-Sorvane-Check:"), std::string::npos) << box << "\n"
                                                                                           << Describe(r);
      }
    }
  }
}

// The command line an administrator uses: the password from stdin, the
// table naming the broken item, the exit status.
TEST(CheckLabTable, CommandLineNamesTheBrokenItem) {
  struct Case {
    const char* domain;
    const char* groups;
    size_t items;
    const char* broken;  // in the table's line of the item that did not pass
    int status;
    const char* verdict = " fail ";
    size_t advised = 1;  // items that did not pass, each with its advice
  } cases[] = {
      {"good.test", "dns,smtp", 16, nullptr, 0, " fail ", 0},
      // Nor does it publish MTA-STS or TLS-RPT, nor has its MX IPv6: warnings too.
      {"dmarcnone.test", "dns,smtp", 16, "DNS - DMARC record", 0, " warning ", 4},
      {"openrelay.test", "smtp", 7, "SMTP - security check", 1, " fail ", 2},
  };
  for (const auto& c : cases) {
    std::string cmd = std::string("echo ") + L().Value("LAB_TEST_PASSWORD") + " | " SORVANE_BINARY_DIR
                      "/checks/sorvane-check --quiet --lang en --groups " + c.groups + " --blocklist " +
                      L().Value("LAB_BLOCKLIST_ZONE") + " --domain " + c.domain +
                      " --user tester@" + c.domain + " --resolver " + L().Value("LAB_DNS_HOST") +
                      " --allow-network " + L().Value("LAB_NET") + " --allow-network " + L().Value("LAB_NET6") +
                      " --ca-file " + L().Value("LAB_CA_FILE") +
                      " --trust-anchor " + L().Value("LAB_TRUST_ANCHOR_FILE") +
                      " --relay-test-address " + L().Value("LAB_RELAY_TEST_ADDRESS") + " --step-timeout 3";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int status = pclose(f);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    EXPECT_EQ(out.find("\033["), std::string::npos) << "colours when not a terminal";
    // The items, the advice under each that did not pass, a line per host
    // the security check saw, a blank line, the overall verdict.
    EXPECT_EQ(Count(out, "\n"), c.items + c.advised + Count(out, "· ") + 2u) << out;
    EXPECT_NE(out.find("· mail." + std::string(c.domain) + ":587 STARTTLS"), std::string::npos) << out;
    EXPECT_NE(out.find(" 127.0.77."), std::string::npos) << out;
    EXPECT_NE(out.find("on port 587 (STARTTLS)"), std::string::npos) << out;
    if (c.broken) {
      std::string line = out.substr(("\n" + out).find("\n" + std::string(c.broken)));
      line = line.substr(0, line.find('\n'));
      EXPECT_NE(line.find(c.verdict), std::string::npos) << out;
      EXPECT_EQ(Count(out, c.verdict), 1u + (c.verdict == std::string(" warning ") ? c.advised - 1 : 0)) << out;
    }
    EXPECT_EQ(Count(out, " pass "), c.items - c.advised) << out;
  }
}

std::string RunCommand(const std::string& cmd, int* status) {
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  *status = WEXITSTATUS(pclose(f));
  return out;
}

// The validating resolver asks the configured server and nothing else, even
// when that server does not answer: in a network namespace whose only way
// out (IPv4 and IPv6) is a device that counts what it is given, the DNS
// group with the root's trust anchor sends nothing off loopback. Two
// packets sent on purpose first show the count works.
TEST(CheckLabTable, ValidationNeverLeavesTheConfiguredResolver) {
  const std::string script = "/tmp/sorvane-forward-only.sh", json = "/tmp/sorvane-forward-only.json";
  std::ofstream(script)
      // No IPv6 address on the device: it would send packets of its own.
      << "ip link set lo up && ip link add out0 type ifb && ip link set out0 addrgenmode none && "
         "ip link set out0 up && ip route add default dev out0 && ip -6 route add default dev out0 || exit 77\n"
         "count() { ip -s -j link show out0 | jq '.[0].stats64.rx.packets + .[0].stats64.tx.packets'; }\n"
         "echo x >/dev/udp/192.0.2.1/53; echo x >/dev/udp/2001:db8::1/53; sleep 0.2; echo control $(count)\n"
         "echo x | " SORVANE_BINARY_DIR "/checks/sorvane-check --lang en --json --groups dns --domain good.test "
         "--user tester@good.test --resolver 127.0.0.1:5399 --step-timeout 3 >" << json << "\n"
         "sleep 0.5; echo after $(count)\n";
  int status = -1;
  std::string out = RunCommand("unshare -n bash " + script + " 2>&1", &status);
  std::remove(script.c_str());
  if (status == 77) GTEST_SKIP() << "no network namespace with an ifb device here: " << out;
  size_t control = out.find("control "), after = out.find("after ");
  ASSERT_NE(control, std::string::npos) << out;
  ASSERT_NE(after, std::string::npos) << out;
  const int sent = std::atoi(out.c_str() + control + 8);
  EXPECT_EQ(sent, 2) << "the count does not see the packets sent on purpose: " << out;
  EXPECT_EQ(std::atoi(out.c_str() + after + 6), sent) << out;
  std::string items = ReadAll(json);
  std::remove(json.c_str());
  EXPECT_NE(items.find("\"dns.dnssec\""), std::string::npos) << items;
  EXPECT_EQ(items.find("dnssec.ok"), std::string::npos) << items;
}

// TLSA records count only behind a validated MX record (RFC 7672 2.2.1):
// unsignedmx.test is unsigned and names the good domain's MX.
TEST(CheckLabTable, DaneNeedsASignedMxRecord) {
  const struct {
    const char* key;  // LAB_DOMAIN_<key>
    Verdict dnssec, dane;
    const char* daneCode;
  } cases[] = {
      {"GOOD", Verdict::Pass, Verdict::Pass, "dane.ok"},
      {"UNSIGNEDMX", Verdict::Warning, Verdict::Warning, "dane.mx_unsigned"},
      {"NOMX", Verdict::Pass, Verdict::Pass, "dane.none"},
  };
  for (const auto& c : cases) {
    const std::string domain = L().Value(std::string("LAB_DOMAIN_") + c.key);
    RunResult r = checks::Run(For(domain, "x"), Groups{true, false, false, false, false}, LabSettings());
    EXPECT_EQ(ItemOf(r, ItemId::DnsDnssec).verdict, c.dnssec) << domain << "\n" << Describe(r);
    EXPECT_EQ(ItemOf(r, ItemId::DnsDane).verdict, c.dane) << domain << "\n" << Describe(r);
    EXPECT_EQ(ItemOf(r, ItemId::DnsDane).code, c.daneCode) << domain << "\n" << Describe(r);
  }
}

// DER of a certificate (selector 0) or of its public key (selector 1).
std::string Der(const std::string& pemFile, int selector) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  unsigned char* der = nullptr;
  int len = selector == 0 ? i2d_X509(cert, &der) : i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Matching type 0 (full), 1 (SHA-256) or 2 (SHA-512) of RFC 6698.
std::string Digest(const std::string& data, int matching) {
  if (matching == 0) return data;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, matching == 1 ? EVP_sha256() : EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Each usage, selector and matching type against the good MX's real chain
// (its own certificate; the lab CA is not sent).
TEST(CheckLabTable, DaneMatchesEveryFormOfTlsaRecord) {
  const std::string host = L().Value("LAB_MX_GOOD");
  const std::string own = L().Dir() + "/tls/" + host + ".pem", ca = L().Value("LAB_CA_FILE"),
                    other = L().Dir() + "/tls/" + L().Value("LAB_MX_DANEBAD") + ".pem";
  const struct {
    int usage, selector, matching;
    std::string file;
    bool matched;
  } cases[] = {
      {3, 0, 0, own, true},    {3, 0, 1, own, true},    {3, 0, 2, own, true},  {3, 1, 0, own, true},
      {3, 1, 1, own, true},    {3, 1, 2, own, true},    {2, 1, 0, ca, true},   {2, 0, 0, ca, true},
      {3, 1, 1, other, false}, {3, 0, 2, other, false},
      // A digest names a trust anchor only in the chain sent, which lacks the CA.
      {2, 1, 1, ca, false},    {2, 0, 2, ca, false},
  };
  Settings s = LabSettings();
  Particulars p = For("good.test", "x");
  Context ctx{p, s, Clock::now() + 30s, AllowedNets(s), OwnAddresses()};
  const Target t{host, 25, {*Address::Parse(L().Value("LAB_HOST_GOOD"))}};
  for (const auto& c : cases) {
    const std::string data = Digest(Der(c.file, c.selector), c.matching);
    ASSERT_FALSE(data.empty()) << c.file;
    Tlsa record{static_cast<unsigned char>(c.usage), static_cast<unsigned char>(c.selector),
                static_cast<unsigned char>(c.matching), data};
    DaneOutcome o = DaneHandshake(ctx, t, {record});
    const std::string label = std::to_string(c.usage) + " " + std::to_string(c.selector) + " " +
                              std::to_string(c.matching) + " " + c.file;
    EXPECT_TRUE(o.connected) << label << ": " << o.detail;
    EXPECT_EQ(o.matched, c.matched) << label << ": " << o.detail;
  }
}

// The administrator's tools against the lab: what the README shows.
TEST(CheckLabTable, TheSpfDkimAndDmarcTools) {
  const std::string tool = SORVANE_BINARY_DIR "/checks/sorvane-check";
  const std::string resolver = " --resolver " + L().Value("LAB_DNS_HOST");
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> shows;
  } cases[] = {
      {"spf --ip 127.0.77.10 --sender tester@good.test --json", 0,
       {"\"result\": \"pass\"", "\"mechanism\": \"ip4:127.0.77.10\"", "v=spf1 ip4:127.0.77.10 -all"}},
      {"spf --ip 127.0.77.41 --sender tester@spflimit.test --json", 1,
       {"\"result\": \"permerror\"", "more than 10 DNS lookups"}},
      {"spf --ip 127.0.77.10 --sender tester@spffail.test --json", 1, {"\"result\": \"fail\"", "-all"}},
      {"spf --ip 127.0.77.10 --sender '' --helo mail.good.test --json", 1, {"\"result\": \"none\""}},
      {"dmarc good.test --json", 0, {"\"p\": \"reject\"", "\"at\": \"_dmarc.good.test\""}},
      {"dmarc mail.good.test", 0, {"_dmarc.good.test: v=DMARC1; p=reject"}},  // the organizational domain's
      {"dmarc nodmarc.test", 1, {"no DMARC record"}},
      {"spf --ip 127.0.77.10", 2, {}},
  };
  for (const auto& c : cases) {
    int status = -1;
    std::string out = RunCommand(tool + " " + c.args + resolver + " 2>&1", &status);
    EXPECT_EQ(status, c.status) << c.args << "\n" << out;
    for (const auto& s : c.shows) EXPECT_NE(out.find(s), std::string::npos) << c.args << ": " << s << "\n" << out;
  }
  // A message the good domain signed, as the probe received it, and the same
  // message changed after signing.
  const std::string probe = L().Value("LAB_PROBE_ADDRESS");
  L().ClearMailbox(probe);
  RunResult r = checks::Run(For("good.test", L().Value("LAB_TEST_PASSWORD")), Groups{false, false, false, true, false},
                            LabSettings());
  ASSERT_EQ(r.overall, Verdict::Pass) << Describe(r);
  // The run took its message out again: send one more by hand to keep.
  int status = -1;
  std::string sent = RunCommand("printf 'From: <tester@good.test>\\r\\nTo: <" + probe +
                                    ">\\r\\nSubject: kept\\r\\n\\r\\nkept\\r\\n' | curl -s --ssl-reqd --cacert " +
                                    L().Value("LAB_CA_FILE") + " --resolve mail.good.test:587:127.0.77.10 "
                                    "smtp://mail.good.test:587 --mail-from tester@good.test --mail-rcpt " + probe +
                                    " --user tester@good.test:" + L().Value("LAB_TEST_PASSWORD") + " -T - 2>&1",
                                &status);
  auto names = L().WaitForMessages(probe, 1, 20s);
  ASSERT_EQ(names.size(), 1u) << sent;
  std::string file = L().Value("LAB_MAIL_DIR") + "/probe.test/probe/" +
                     (std::ifstream(L().Value("LAB_MAIL_DIR") + "/probe.test/probe/new/" + names[0]).good() ? "new/" : "cur/") + names[0];
  std::string out = RunCommand(tool + " dkim " + file + resolver, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("pass  d=good.test s=lab rsa-sha256 2048 bits"), std::string::npos) << out;
  std::string changed = ReadAll(file);
  size_t body = changed.find("\n\n") != std::string::npos ? changed.find("\n\n") : changed.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  changed.replace(changed.find("kept", body), 4, "KEPT");
  std::ofstream("/tmp/sorvane-dkim-changed.eml") << changed;
  out = RunCommand(tool + " dkim /tmp/sorvane-dkim-changed.eml" + resolver, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("fail  d=good.test"), std::string::npos) << out;
  std::remove("/tmp/sorvane-dkim-changed.eml");
  L().ClearMailbox(probe);
}

}  // namespace
}  // namespace checks
