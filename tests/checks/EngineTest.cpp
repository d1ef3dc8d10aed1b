// The engine's parts that need no mail lab: the target policy, the
// transcript's redaction, the texts, and the engine against loopback
// listeners of the test's own (a silent server, an endless line, a refused target).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "checks/Engine.h"
#include "checks/Items.h"
#include "checks/Smtp.h"
#include "checks/Targets.h"
#include "checks/Transcript.h"
#include "tests/checks/Listener.h"

namespace checks {
namespace {

TEST(CheckTargetPolicy, ClassifiesEveryKindOfAddress) {
  struct Case {
    const char* address;
    AddressClass cls;
  } cases[] = {
      {"11.22.33.44", AddressClass::Public},
      {"127.0.0.1", AddressClass::Loopback},
      {"127.0.77.10", AddressClass::Loopback},
      {"10.1.2.3", AddressClass::Private},
      {"172.16.0.1", AddressClass::Private},
      {"172.31.255.255", AddressClass::Private},
      {"172.32.0.1", AddressClass::Public},
      {"192.168.1.1", AddressClass::Private},
      {"169.254.169.254", AddressClass::LinkLocal},  // cloud metadata
      {"224.0.0.251", AddressClass::Multicast},
      {"0.0.0.0", AddressClass::Reserved},
      {"255.255.255.255", AddressClass::Reserved},
      {"100.64.0.1", AddressClass::Reserved},
      {"192.0.2.7", AddressClass::Reserved},
      {"198.51.100.7", AddressClass::Reserved},
      {"203.0.113.7", AddressClass::Reserved},
      {"240.0.0.1", AddressClass::Reserved},
      {"2001:4860:4860::8888", AddressClass::Public},
      {"::1", AddressClass::Loopback},
      {"::", AddressClass::Reserved},
      {"fd00::1", AddressClass::Private},
      {"fe80::1", AddressClass::LinkLocal},
      {"ff02::1", AddressClass::Multicast},
      {"2001:db8::1", AddressClass::Reserved},
      {"::ffff:127.0.0.1", AddressClass::Loopback},  // IPv4 in IPv6 clothing
      {"::ffff:10.0.0.1", AddressClass::Private},
      {"2002:c0a8:0101::1", AddressClass::Private},  // 6to4 of 192.168.1.1
      {"::ffff:11.22.33.44", AddressClass::Public},
      // Outside 2000::/3 or in a documentation block: never a mail host.
      {"::ffff:0:127.0.0.1", AddressClass::Reserved},  // IPv4-translated
      {"::ffff:0:11.22.33.44", AddressClass::Reserved},
      {"::2", AddressClass::Reserved},
      {"::ff", AddressClass::Reserved},
      {"::127.0.0.1", AddressClass::Reserved},  // IPv4-compatible
      {"64:ff9b::b16:212c", AddressClass::Reserved},
      {"3fff::1", AddressClass::Reserved},
      {"3fff:fff:ffff::1", AddressClass::Reserved},
      {"5f00::1", AddressClass::Reserved},
      {"2001:0::1", AddressClass::Reserved},  // Teredo
      {"4000::1", AddressClass::Reserved},
      {"2a00:1450:4001::1b", AddressClass::Public},
  };
  for (const auto& c : cases) {
    // Parse gives an empty result for text it cannot read, hence ASSERT here: the next line
    // dereferences it.
    auto a = Address::Parse(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(Classify(*a, {}), c.cls) << c.address;
  }
  // Here the second argument decides: an address found in the list of own addresses is classed
  // Own, whatever range it lies in.
  auto own = Address::Parse("93.184.216.34");
  EXPECT_EQ(Classify(*own, {*own}), AddressClass::Own);
}

// Follows the allow list from its text form to the verdict: AllowedNets parses the entries, Vet
// applies them to the addresses of one host. Vet returns an empty result when the host may be
// contacted and otherwise the refusal, with its code and the address that caused it, so
// EXPECT_FALSE below means "admitted".
TEST(CheckTargetPolicy, RefusesUnlessTheNetworkIsListed) {
  auto a = [](const char* s) { return *Address::Parse(s); };
  Settings s;
  // Two good entries and two bad ones: the third is no address at all, the fourth has a prefix of
  // 33 bits where IPv4 has 32. A bad entry is reported in its original spelling and order, and
  // does not spoil the good ones.
  s.allowedNetworks = {{"127.0.77.0/24"}, {"fd00::/8"}, {"not-a-network"}, {"10.0.0.0/33"}};
  std::vector<std::string> bad;
  auto nets = AllowedNets(s, &bad);
  EXPECT_EQ(nets.size(), 2u);
  EXPECT_EQ(bad, (std::vector<std::string>{"not-a-network", "10.0.0.0/33"}));

  EXPECT_FALSE(Vet({a("127.0.77.10")}, nets, {}));
  // The public address needs no entry in the list; fd00::5 is private and gets in through
  // fd00::/8.
  EXPECT_FALSE(Vet({a("11.22.33.44"), a("fd00::5")}, nets, {}));
  // One address outside the list refuses the whole host, whatever its others.
  auto r = Vet({a("127.0.77.10"), a("127.0.78.1")}, nets, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "target.loopback");
  EXPECT_EQ(r->address.text, "127.0.78.1");
  r = Vet({a("11.22.33.44"), a("192.168.0.9")}, nets, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "target.private");
  // This machine's own public address is refused too.
  r = Vet({a("93.184.216.34")}, nets, {a("93.184.216.34")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "target.own");
  // A listed network admits its own kind only.
  EXPECT_TRUE(Vet({a("127.0.0.1")}, nets, {}));
}

// A public address that a local route gives to this machine is its own,
// though no interface carries it. Shown in a network namespace of the test's.
TEST(CheckTargetPolicy, AnAddressRoutedLocallyIsTheMachinesOwn) {
  // The work is done in a forked child because unshare moves the calling process into a new
  // network namespace for good; the test program itself must stay in the old one for the tests
  // that follow. The child reports through its exit status: 77 to 79 mean the setup failed, 10 to
  // 12 tell which expectation did, 0 is success.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new network namespace starts with nothing but a loopback interface that is down, so it has
    // no routes until the commands below add them. The child leaves by _exit, which skips the exit
    // handlers and buffered output it inherited from the test program.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (std::system("ip link set lo up") != 0) _exit(78);
    auto a = *Address::Parse("11.22.33.44");
    if (Vet({a}, {}, {})) _exit(10);  // no route at all: nothing here answers
    // A route of type local makes the kernel treat the whole /24 as addresses of this machine,
    // without any interface listing them. Vet gets an empty own list here, so it has to find this
    // out from the routing itself.
    if (std::system("ip route add local 11.22.33.0/24 dev lo") != 0) _exit(79);
    auto r = Vet({a}, {}, {});
    if (!r || r->code != "target.own") _exit(11);
    if (Vet({*Address::Parse("11.22.34.1")}, {}, {})) _exit(12);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The exit code has a meaning only after a normal exit; a child killed by a signal must not be
  // read as one of the codes above.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CheckTargetPolicy, KnowsThisMachinesAddresses) {
  auto own = OwnAddresses();
  bool loopback = false;
  for (const auto& a : own) loopback = loopback || a.text == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

// Exchanges as libcurl hands them to the transcript, with a password that
// would also show through its base64 forms.
TEST(CheckTranscript, NoSecretSurvivesInAnyForm) {
  const std::string user = "tester@good.test";
  const std::string password = "Sec-ret:pa55word/42";
  // The transcript is told the secret up front and has two ways to hide it: by its place in the
  // dialogue (what follows AUTH or PASS) and by its value, wherever that turns up.
  Transcript t({password});
  t.Received("220 mail.good.test ESMTP\r\n");
  t.Sent("EHLO check\r\n");
  t.Received("250-mail.good.test\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n");
  // The PLAIN mechanism sends NUL, user, NUL, password as one base64 text. The length is given
  // with each "\0" because a std::string made from the bare literal would stop at the NUL and be
  // empty.
  t.Sent("AUTH PLAIN " + Base64(std::string("\0", 1) + user + std::string("\0", 1) + password) + "\r\n");
  t.Received("235 2.7.0 Authentication successful\r\n");
  t.Sent("AUTH LOGIN\r\n");
  t.Received("334 VXNlcm5hbWU6\r\n");
  // In AUTH LOGIN the user and the password travel as bare base64 lines with no command word, so
  // the transcript has to remember that an authentication is under way to know what they are.
  t.Sent(Base64(user) + "\r\n");
  t.Received("334 UGFzc3dvcmQ6\r\n");
  t.Sent(Base64(password) + "\r\n");
  // A server may echo what it was sent. This reply ends the dialogue with a 535, so the password
  // in it can be recognised only by its value.
  t.Received("535 5.7.8 Error: authentication failed: " + Base64(password) + "\r\n");
  t.Sent("USER " + user + "\r\n");
  t.Received("+OK\r\n");
  t.Sent("PASS " + password + "\r\n");
  t.Received("-ERR [AUTH] Authentication failed.\r\n");
  // The same mechanism without the data on the command line: the server asks with "+ " and the
  // credentials follow on a line of their own, in the manner of POP3.
  t.Sent("AUTH PLAIN\r\n");
  t.Received("+ \r\n");
  t.Sent(Base64(std::string("\0", 1) + user + std::string("\0", 1) + password) + "\r\n");
  t.Received("+OK Logged in.\r\n");
  t.Note("an error mentioning " + password);
  t.Sent("MAIL FROM:<" + user + ">\r\n");

  const std::string& text = t.Text();
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  for (int shift = 0; shift < 3; ++shift) {
    std::string enc = Base64(std::string(shift, 'u') + password);
    // The part of the base64 text that only the password determines.
    std::string core = enc.substr(4, enc.size() - 8);
    EXPECT_EQ(text.find(core), std::string::npos) << core << "\n" << text;
  }
  EXPECT_NE(text.find("C: AUTH PLAIN ***\n"), std::string::npos);
  EXPECT_NE(text.find("C: AUTH LOGIN\n"), std::string::npos);
  EXPECT_NE(text.find("C: PASS ***\n"), std::string::npos);
  // The prompts of AUTH LOGIN are masked as well, but the 334 stays so that a reader can follow
  // the steps.
  EXPECT_NE(text.find("S: 334 ***\n"), std::string::npos);
  // Outside the authentication the exchange is shown as it was.
  EXPECT_NE(text.find("S: 235 2.7.0 Authentication successful\n"), std::string::npos);
  EXPECT_NE(text.find("C: MAIL FROM:<" + user + ">\n"), std::string::npos);
  EXPECT_NE(text.find("C: USER " + user + "\n"), std::string::npos);
  EXPECT_TRUE(t.AuthSent());
  // The last command is kept as its verb alone, not as the line with the address.
  EXPECT_EQ(t.LastCommand(), "MAIL");
}

// The last reply is kept for the reason's arguments: it is scrubbed too.
TEST(CheckTranscript, TheKeptReplyIsScrubbed) {
  const std::string password = "Sec-ret:pa55word/42";
  Transcript t({password});
  t.Sent("MAIL FROM:<a@good.test>\r\n");
  t.Received("553 5.7.1 <" + password + "> and " + Base64(password) + " refused\r\n");
  EXPECT_EQ(t.LastReply().find(password), std::string::npos) << t.LastReply();
  // Encoded on its own the password has the form of shift 0; the 16 characters from the fifth on
  // are a stretch that no padding touches.
  EXPECT_EQ(t.LastReply().find(Base64(password).substr(4, 16)), std::string::npos) << t.LastReply();
  // rfind with position 0 tests for a prefix. The reply code and the angle brackets must survive,
  // so the secret is cut out of the text rather than the whole reply being dropped.
  EXPECT_EQ(t.LastReply().rfind("553 5.7.1 <***>", 0), 0u) << t.LastReply();
}

TEST(CheckTexts, EveryCodeHasBothSentencesAndEveryItemItsCaptions) {
  const char* codes[] = {
      "mx.ok", "ptr.ok", "host.ok", "smtp.connect.ok", "auth.ok", "security.ok", "pop3.ok", "send.ok", "arrived",
      "tls.expiring", "dependency", "deadline", "config.missing", "dns.timeout", "dns.error", "mx.none", "mx.null",
      "mx.unresolved", "host.unresolved", "ptr.none", "ptr.mismatch", "target.loopback", "target.private",
      "target.link_local", "target.multicast", "target.reserved", "target.own", "target.unvetted",
      "connect.failed", "connect.timeout", "connect.closed", "reply.timeout", "reply.too_long", "tls.not_offered",
      "tls.failed", "tls.expired", "tls.not_yet_valid", "tls.untrusted", "tls.name_mismatch", "tls.invalid",
      "auth.no_tls", "auth.not_offered", "auth.denied", "relay.open", "server.rejected", "not_arrived",
      "transfer.error", "relay.inconclusive", "submission.port25", "mx.implicit", "mx.cname", "mx.dead_backup",
      "mx.dead_primary", "recv.greylisted", "mx.nxdomain", "mx.literal", "mx.all_dead", "spf.ok", "spf.none",
      "spf.many", "spf.error", "spf.open", "spf.weak", "dmarc.ok", "dmarc.none", "dmarc.invalid", "dmarc.weak",
      "dmarc.partial", "blocklist.ok", "blocklist.listed", "blocklist.refused", "mailauth.ok", "mailauth.no_received",
      "mailauth.spf_fail", "mailauth.spf_error", "mailauth.spf_weak", "mailauth.dkim_fail", "mailauth.dkim_short",
      "mailauth.dkim_weak", "mailauth.dkim_none", "mailauth.dmarc_fail", "mailauth.dmarc_none", "path.ok",
      "path.no_ptr", "path.ptr_mismatch", "path.helo_mismatch", "path.no_tls", "path.old_tls", "tls.quality_ok",
      "tls.no_modern", "tls.old_versions", "tls.cipher_insufficient", "tls.cipher_phase_out", "input.empty", "input.name", "input.address", "input.foreign_account", "input.control",
      "sts.ok", "sts.none", "sts.record_invalid", "sts.unreachable", "sts.certificate", "sts.too_large",
      "sts.http_status", "sts.content_type", "sts.policy_invalid", "sts.mx_uncovered", "sts.mode_none",
      "sts.testing", "tlsrpt.ok", "tlsrpt.none", "tlsrpt.invalid", "ipv6.ok", "ipv6.none", "ipv6.no_smtp",
  };
  for (const char* code : codes) {
    EXPECT_TRUE(HasReasonText(code)) << code;
    // The item and the verdict are the same for all codes, even the ".ok" ones, because the
    // sentence under test is chosen by the code. Three arguments are supplied so that the
    // placeholders can be filled; a "{" left in the result means a text refers to an argument it
    // did not get, and a code that needs a fourth would have to extend this list.
    ItemResult r = Make(ItemId::SmtpAuth, Verdict::Fail, code, {"a0", "a1", "a2"});
    for (auto lang : {Language::Chinese, Language::English}) {
      std::string s = Reason(r, lang);
      EXPECT_FALSE(s.empty()) << code;
      EXPECT_EQ(s.find('{'), std::string::npos) << code << ": " << s;
    }
  }
  // A not-run item names the item it waited for, in the reader's language.
  ItemResult dep = Make(ItemId::SendInternal, Verdict::NotRun, "dependency", {"smtp.auth"});
  EXPECT_NE(Reason(dep, Language::Chinese).find("SMTP - 认证测试"), std::string::npos);
  EXPECT_NE(Reason(dep, Language::English).find("SMTP - authentication"), std::string::npos);
  // The TLS failure behind a login that was not attempted is told, and why.
  ItemResult noTls = Make(ItemId::SmtpAuth, Verdict::Fail, "auth.no_tls", {"mail.expired.test", "tls.expired"});
  EXPECT_EQ(Reason(noTls, Language::English),
            "The certificate of mail.expired.test has expired. No trusted encrypted connection to "
            "mail.expired.test was made, so the password was not sent.");
  EXPECT_EQ(Advice(noTls, Language::English), "Renew the certificate.");

  const char* zh[] = {"DNS - IP反向解析", "DNS - MX记录检测", "SMTP - 主机解析", "SMTP - 连接测试", "SMTP - 认证测试",
                      "SMTP - IP反向验证", "SMTP - 安全检测", "POP3 - 主机解析", "POP3 - 连接测试", "向内网发送邮件",
                      "向外网发送邮件", "接收来自内网邮件", "接收来自外网邮件"};
  // The enum value is the index into zh, so the titles must stand in the order of ItemId. The 13
  // titles cover the values 0 to 12, with RecvExternal as the last; an item put in before it needs
  // its title at the same place in the array, or the loop compares the wrong pairs and runs past
  // the end.
  for (int i = 0; i <= static_cast<int>(ItemId::RecvExternal); ++i) {
    EXPECT_EQ(ItemTitle(static_cast<ItemId>(i), Language::Chinese), zh[i]);
    EXPECT_FALSE(ItemTitle(static_cast<ItemId>(i), Language::English).empty());
  }
}

// The engine against listeners of this test: SMTP group only, the host given
// as an address, DNS sent to a closed loopback port (never off the machine).
class CheckEngineLoopback : public ::testing::Test {
 protected:
  // Gives each test a complete set-up that it then changes in a line or two. The two-second
  // time-outs show up again as "2" in the arguments of the time-out reasons.
  void SetUp() override {
    p_.domain = "listener.test";
    p_.smtpHost = "127.0.0.1";
    p_.pop3Host = "127.0.0.1";
    p_.testUser = "tester@listener.test";
    p_.testPassword = "never-sent-1";
    groups_ = Groups{false, true, false, false, false};
    s_.resolver = "127.0.0.1";
    s_.resolverPort = ClosedPort();
    s_.connectTimeout = std::chrono::milliseconds(2000);
    s_.stepTimeout = std::chrono::milliseconds(2000);
    s_.runDeadline = std::chrono::milliseconds(20000);
    // Loopback targets are refused unless a listed network covers them, so without this entry no
    // run would get as far as the listener.
    s_.allowedNetworks = {{"127.0.0.0/8"}};
  }
  // Binds a UDP socket to port 0, lets the kernel choose a free port, reads the number back and
  // closes the socket. The number therefore belongs to no listener, and DNS queries sent there
  // find no server. UDP is what plain DNS queries use.
  static uint16_t ClosedPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  // Returns a reference into r.items, so the RunResult must outlive it: keep the result of Run in
  // a variable instead of passing the call directly. An item that is not in the result throws,
  // which makes the test fail instead of reading something unrelated.
  static const ItemResult& Find(const RunResult& r, ItemId id) {
    for (const auto& i : r.items) {
      if (i.id == id) return i;
    }
    throw std::runtime_error("item missing");
  }
  Particulars p_;
  Groups groups_;
  Settings s_;
};

// The listener in this mode greets and then goes quiet, so the wait that runs out is the one for
// the reply to EHLO. The reason must name that step, and the transcript must still hold the
// greeting that did arrive.
TEST_F(CheckEngineLoopback, SilentServerEndsAtItsTimeOutWithTheReason) {
  test::Listener server(test::Listener::Mode::Silent);
  s_.smtpPort = server.Port();
  auto start = std::chrono::steady_clock::now();
  RunResult r = checks::Run(p_, groups_, s_);
  auto took = std::chrono::steady_clock::now() - start;

  const ItemResult& connect = Find(r, ItemId::SmtpConnect);
  EXPECT_EQ(connect.verdict, Verdict::Fail);
  EXPECT_EQ(connect.code, "reply.timeout");
  EXPECT_EQ(connect.args, (std::vector<std::string>{"127.0.0.1", "2", "EHLO"}));
  EXPECT_EQ(Reason(connect, Language::English),
            "127.0.0.1 did not answer within 2 s (waiting for the reply to EHLO).");
  EXPECT_NE(connect.transcript.find("S: 220 listener.test ESMTP"), std::string::npos) << connect.transcript;
  // The lower bound sits 100 ms under the time-out to allow for timer rounding. The upper bound
  // shows that the items depending on the connection did not wait in turn: three waits of 2 s
  // would already make 6 s.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  // These items are not run and carry the key of the item they waited for, so one broken
  // connection is counted once and not as three failures.
  for (auto id : {ItemId::SmtpAuth, ItemId::SmtpSecurity}) {
    EXPECT_EQ(Find(r, id).verdict, Verdict::NotRun);
    EXPECT_EQ(Find(r, id).args, std::vector<std::string>{"smtp.connect"});
  }
  EXPECT_EQ(r.overall, Verdict::Fail);
}

TEST_F(CheckEngineLoopback, EndlessLineIsCutAtTheCeiling) {
  test::Listener server(test::Listener::Mode::EndlessLine);
  s_.smtpPort = server.Port();
  // 64 * 1024 is 65536, the number that has to come back in the reason's arguments.
  s_.maxReplyBytes = 64 * 1024;
  // Raised from 2 s to 10 s so that the two possible endings are far apart: a run that ends in
  // under 5 s cannot have been stopped by this time-out.
  s_.stepTimeout = std::chrono::milliseconds(10000);
  auto start = std::chrono::steady_clock::now();
  RunResult r = checks::Run(p_, groups_, s_);
  auto took = std::chrono::steady_clock::now() - start;

  const ItemResult& connect = Find(r, ItemId::SmtpConnect);
  EXPECT_EQ(connect.verdict, Verdict::Fail);
  EXPECT_EQ(connect.code, "reply.too_long") << Reason(connect, Language::English);
  EXPECT_EQ(connect.args, (std::vector<std::string>{"127.0.0.1", "65536"}));
  // Cut by the ceiling, long before the step's time-out.
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

TEST_F(CheckEngineLoopback, RefusedTargetIsNeverConnectedTo) {
  test::Listener server(test::Listener::Mode::Silent);
  s_.smtpPort = server.Port();
  groups_ = Groups{false, true, true, true, true};
  for (auto allowed : {std::vector<Network>{}, std::vector<Network>{{"127.0.77.0/24"}}}) {
    s_.allowedNetworks = allowed;
    RunResult r = checks::Run(p_, groups_, s_);
    const ItemResult& resolve = Find(r, ItemId::SmtpResolve);
    EXPECT_EQ(resolve.verdict, Verdict::Fail);
    EXPECT_EQ(resolve.code, "target.loopback");
    EXPECT_EQ(Reason(resolve, Language::English),
              "127.0.0.1 resolves to the loopback address 127.0.0.1; the check does not connect there.");
    EXPECT_EQ(Find(r, ItemId::Pop3Resolve).code, "target.loopback");
    for (auto id : {ItemId::SmtpConnect, ItemId::SmtpAuth, ItemId::SmtpSecurity, ItemId::SmtpReverse}) {
      EXPECT_EQ(Find(r, id).verdict, Verdict::NotRun) << ItemKey(id);
    }
    EXPECT_EQ(Find(r, ItemId::SendInternal).verdict, Verdict::NotRun);
    EXPECT_EQ(Find(r, ItemId::Pop3Connect).verdict, Verdict::NotRun);
  }
  // The listener lives across both rounds, so a single connection from either of them would show
  // here. The verdicts alone could not prove that nothing was contacted.
  EXPECT_EQ(server.Accepted(), 0);
}

// The relay test against scripted servers: "refused" only when every RCPT
// got a 5xx; a temporary refusal or a refused sender says nothing about
// relaying. Never DATA; every session ends with QUIT.
TEST_F(CheckEngineLoopback, RelayTestJudgesOnlyWhatTheRepliesSay) {
  // Each row is one server, described by its reply to MAIL FROM and its reply to RCPT TO, with the
  // state the probe has to conclude. A null rcpt marks the server whose answer to RCPT depends on
  // the sender given before it.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> rcpt;  // reply to RCPT TO:<...>
    std::string mail;                                        // reply to MAIL FROM
    const char* state;
  } cases[] = {
      {"refuses every outside recipient", [](const std::string&) { return "554 5.7.1 Relay access denied\r\n"; },
       "250 2.1.0 Ok\r\n", "refused"},
      {"relays anything", [](const std::string&) { return "250 2.1.5 Ok\r\n"; }, "250 2.1.0 Ok\r\n", "open"},
      {"greylists", [](const std::string&) { return "450 4.2.0 Greylisted, try again later\r\n"; },
       "250 2.1.0 Ok\r\n", "inconclusive"},
      {"wants STARTTLS first", [](const std::string&) { return "530 5.7.0 Must issue a STARTTLS command first\r\n"; },
       "530 5.7.0 Must issue a STARTTLS command first\r\n", "inconclusive"},
      {"closes with 421", [](const std::string&) { return "421 4.3.2 Shutting down\r\n"; },
       "250 2.1.0 Ok\r\n", "inconclusive"},
      {"falls for the %-hack",
       [](const std::string& l) {
         // Refuses plain outside recipients and accepts those with a "%" in them. The expected
         // "open" is reached only if the probe goes on to try that form after its first refusal.
         return l.find('%') != std::string::npos ? "250 2.1.5 Ok\r\n" : "554 5.7.1 Relay access denied\r\n";
       },
       "250 2.1.0 Ok\r\n", "open"},
      {"trusts its own domain's senders", nullptr, "250 2.1.0 Ok\r\n", "open"},
  };
  // The sender's domain differs from listener.test, the domain under test. The last row gives in
  // only to senders at listener.test, so the probe must also try one of those to find it open.
  s_.senderAddress = "monitor@probe.test";
  s_.relayTestAddress = "relay-test@outside.test";
  for (const auto& c : cases) {
    // Declared before the listener because the script writes to it: locals are destroyed in
    // reverse order, so the listener is gone before the string is.
    std::string lastFrom;
    test::Listener server(test::Listener::Mode::Script, [&](const std::string& line) -> std::string {
      if (line.rfind("EHLO", 0) == 0) return "250-listener.test\r\n250 8BITMIME\r\n";
      if (line.rfind("MAIL FROM:", 0) == 0) {
        lastFrom = line;
        return c.mail;
      }
      if (line.rfind("RCPT TO:", 0) == 0) {
        if (!c.rcpt) {
          // Decides by the sender remembered from the latest MAIL FROM, as a server does that
          // takes a claimed local sender for proof.
          return lastFrom.find("@listener.test") != std::string::npos ? "250 2.1.5 Ok\r\n"
                                                                        : "554 5.7.1 Relay access denied\r\n";
        }
        return c.rcpt(line);
      }
      if (line == "QUIT") return "221 2.0.0 Bye\r\n";
      // Other commands get a plain yes. A DATA sent by mistake would therefore go through, and it
      // is the record of received bytes that has to show there was none.
      return "250 2.0.0 Ok\r\n";
    });
    // The deadline is a point in time, not a duration, so the context is built anew for each row;
    // otherwise the later rows would use up what the earlier ones left. RelayProbe is called
    // directly, with the address already resolved, which leaves out the other steps of a run.
    Context ctx{p_, s_, Clock::now() + s_.runDeadline, AllowedNets(s_), {}};
    Target t{"127.0.0.1", server.Port(), {*Address::Parse("127.0.0.1")}};
    RelayOutcome out = RelayProbe(ctx, t);
    EXPECT_EQ(out.state, c.state) << c.name << "\n" << out.transcript;
    // Even an inconclusive probe has no failure code: the server answered, it merely did not
    // settle the question.
    EXPECT_TRUE(out.code.empty()) << c.name << ": " << out.code;
    std::string wire = server.Received();
    EXPECT_EQ(wire.find("DATA"), std::string::npos) << c.name;
    // The server that wants STARTTLS refuses MAIL FROM with 530, so no recipient need follow; the
    // outside recipient is required only where the sender was accepted.
    if (c.mail[0] == '2') {
      EXPECT_NE(wire.find("RCPT TO:<relay-test@outside.test>"), std::string::npos) << c.name << "\n" << wire;
    }
    if (std::string(c.state) != "refused") {
      EXPECT_FALSE(out.envelope.empty()) << c.name;
    }
    if (std::string(c.state) == "inconclusive") {
      // The reply kept must be the one that left the question open. If MAIL FROM was accepted,
      // that is the reply to RCPT: "4" for the 450 and the 421. If MAIL FROM was refused, it is
      // the 530, so "5".
      EXPECT_EQ(out.reply.substr(0, 1), c.mail[0] == '2' ? c.rcpt("")[0] == '4' ? "4" : "5" : "5") << c.name;
    }
    EXPECT_NE(wire.find("QUIT\r\n"), std::string::npos) << c.name << "\n" << wire;
  }
}

// Connected or not is the socket's word, not a time: a loopback connect
// takes well under a millisecond and then the server may say nothing.
TEST_F(CheckEngineLoopback, AServerThatNeverGreetsWasConnectedTo) {
  // Unlike the silent server, this one accepts the connection and does not even greet. The step
  // named in the arguments is therefore "greeting" and not "EHLO", and the code must not be one
  // for a failed connection.
  test::Listener server(test::Listener::Mode::Mute);
  s_.smtpPort = server.Port();
  RunResult r = checks::Run(p_, groups_, s_);
  const ItemResult& connect = Find(r, ItemId::SmtpConnect);
  EXPECT_EQ(connect.code, "reply.timeout") << Reason(connect, Language::English);
  EXPECT_EQ(connect.args, (std::vector<std::string>{"127.0.0.1", "2", "greeting"}));
  EXPECT_EQ(server.Accepted(), 1);
}

// A run cut short by its deadline is incomplete, never a pass, and its
// teardown (QUIT on every open session) stays inside the deadline.
TEST_F(CheckEngineLoopback, ARunCutShortIsIncompleteAndEndsOnTime) {
  test::Listener server(test::Listener::Mode::Silent);
  s_.smtpPort = server.Port();
  // Both time-outs are far beyond the 3 s deadline, so the deadline is what ends the wait, and the
  // code must be "deadline" and not "reply.timeout".
  s_.connectTimeout = s_.stepTimeout = std::chrono::milliseconds(20000);
  s_.runDeadline = std::chrono::milliseconds(3000);
  auto start = std::chrono::steady_clock::now();
  RunResult r = checks::Run(p_, groups_, s_);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.incomplete);
  EXPECT_NE(r.overall, Verdict::Pass);
  EXPECT_EQ(Find(r, ItemId::SmtpConnect).code, "deadline");
  // Allows 1.5 s over the deadline for a slow machine, yet far less than a fresh 20 s wait for the
  // reply to QUIT would take.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace checks

namespace checks {
namespace {

// Greets every connection, then says nothing; holds many at once and
// counts the most it held together.
class HoldingListener {
 public:
  HoldingListener() {
    fd_ = test::ListenOnLoopback(&port_, 64);
    // Started in the constructor's body, when the members are all built. sessions_ is declared
    // after accepter_, so a thread launched from the initialiser list could use the vector before
    // it exists.
    accepter_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short poll lets the thread look at stop_ about 20 times a second; a plain accept
        // would block for as long as no client came, and the destructor's join with it.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        sessions_.emplace_back([this, c] { Hold(c); });
      }
    });
  }
  // The order matters. Once stop_ is set and the accepter has been joined, no session can be
  // added, so the loop joins them all; the listening socket is closed last because the accepter
  // polls it. Hold does not take mu_, so joining with the lock held cannot deadlock.
  ~HoldingListener() {
    stop_ = true;
    accepter_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : sessions_) t.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Peak() const { return peak_; }

 private:
  void Hold(int c) {
    int now = ++current_;
    // Raises peak_ to now without a lock. A failed exchange loads the current value into seen, and
    // the loop tries again only while now is still larger: with now 3 and seen 2 it stores 3, but
    // if another thread has stored 4 meanwhile it stops and leaves the 4.
    for (int seen = peak_; now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    // The greeting is 24 bytes long, so the count has to change with the text. MSG_NOSIGNAL keeps
    // a client that has already hung up from killing the test program with SIGPIPE.
    send(c, "220 holding.test ESMTP\r\n", 24, MSG_NOSIGNAL);
    char buf[512];
    // Until the client hangs up, bounded by the test's own end.
    for (int i = 0; i < 600 && !stop_; ++i) {
      pollfd p{c, POLLIN, 0};
      // What the client sends is read and dropped; a result of 0 or less means it hung up or the
      // connection broke. With 600 turns of at most 50 ms each, a session lasts 30 s at the
      // longest, and stop_ ends it sooner.
      if (poll(&p, 1, 50) == 1 && recv(c, buf, sizeof buf, 0) <= 0) break;
    }
    --current_;
    close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> current_{0}, peak_{0};
  std::mutex mu_;
  std::thread accepter_;
  std::vector<std::thread> sessions_;
};

// Runs at one address share its places: never more connections at once than
// the limit, and a run that finds no place before its deadline is cut
// short, never failed.
TEST_F(CheckEngineLoopback, RunsShareALimitOfConnectionsPerAddress) {
  // With a limit of 2, six silent sessions of 2 s each go through in three turns, about 6 s, well
  // within 40 s, so all six reach their own time-out. With a limit of 1 and 3 s in total, one full
  // wait of 2 s fits but two would take 4 s, so one run fails and the other two are cut short.
  struct Case {
    int limit, runs;
    std::chrono::milliseconds deadline;
    int failed, cutShort;
  } cases[] = {
      {2, 6, std::chrono::milliseconds(40000), 6, 0},  // each gets a place in turn, as without a limit
      {1, 3, std::chrono::milliseconds(3000), 1, 2},   // the place stays taken past the others' deadline
  };
  for (const Case& c : cases) {
    HoldingListener server;
    s_.smtpPort = server.Port();
    s_.runDeadline = c.deadline;
    // One limiter for all the runs of a row: they share the pointer through s_, and that is how
    // they come to compete for the same places. A new one per row starts with all places free.
    s_.hostLimiter = std::make_shared<LocalHostLimiter>(c.limit);
    // Sized before the threads start, because they write through references into the vector and
    // growing it would move the elements.
    std::vector<RunResult> results(static_cast<size_t>(c.runs));
    std::vector<std::thread> runs;
    // Capturing r by reference binds to the element it refers to, so each thread writes a result
    // of its own even after the loop has moved on. The settings are read by the runs at the same
    // time and stay unchanged until they have been joined.
    for (RunResult& r : results) runs.emplace_back([&] { r = checks::Run(p_, groups_, s_); });
    for (std::thread& t : runs) t.join();
    EXPECT_LE(server.Peak(), c.limit) << c.limit;
    int failed = 0, cutShort = 0;
    for (const RunResult& r : results) {
      const ItemResult& connect = Find(r, ItemId::SmtpConnect);
      // The two outcomes are counted by verdict and code together. A run with some other ending
      // adds to neither count, and the sums below no longer match.
      if (connect.verdict == Verdict::Fail && connect.code == "reply.timeout") ++failed;
      if (connect.verdict == Verdict::NotRun && connect.code == "deadline") {
        ++cutShort;
        EXPECT_TRUE(r.incomplete);
        // Nothing that needed the connection is held against the host.
        for (ItemId id : {ItemId::SmtpAuth, ItemId::SmtpSecurity}) EXPECT_NE(Find(r, id).verdict, Verdict::Fail);
      }
    }
    EXPECT_EQ(failed, c.failed) << c.limit;
    EXPECT_EQ(cutShort, c.cutShort) << c.limit;
  }
}

}  // namespace
}  // namespace checks
