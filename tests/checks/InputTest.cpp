// Names and addresses as customers type them: what the engine accepts, in
// which form it sends them, and that a refused one never reaches the wire.
#include <gtest/gtest.h>

#include "checks/Engine.h"
#include "checks/Validate.h"
#include "tests/checks/Listener.h"

namespace checks {
namespace {

TEST(CheckInput, HostNames) {
  struct Case {
    const char* in;
    bool literal;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"mail.good.test", false, "mail.good.test"},
      {"Mail.Good.TEST.", false, "mail.good.test"},
      {"xn--fiqs8s.test", false, "xn--fiqs8s.test"},
      {"\xe4\xb8\xad\xe5\x9b\xbd.test", false, "xn--fiqs8s.test"},  // UTF-8 "中国"
      {"a-b.c-d.test", false, "a-b.c-d.test"},
      {"", false, nullptr},
      {"localhost", false, nullptr},
      {"-bad.test", false, nullptr},
      {"bad-.test", false, nullptr},
      {"a..test", false, nullptr},
      {"under_score.test", false, nullptr},
      {"mail.good.test ", false, nullptr},
      {" mail.good.test", false, nullptr},
      {"mail.good.test\r\nRCPT TO:<x@y.test>", false, nullptr},
      {"mail.good.test>", false, nullptr},
      {"mail.good.test\t", false, nullptr},
      {"x@mail.good.test", false, nullptr},
      {"1.2.3.4", false, nullptr},
      {"1.2.3.4", true, "1.2.3.4"},
      {"[2001:db8::1]", true, "2001:db8::1"},
      {"2001:DB8::1", true, "2001:db8::1"},
      {"[1.2.3.4", true, nullptr},
      {"a.123", false, nullptr},
      {"\xff\xfe.test", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string code;
    auto got = HostName(c.in, c.literal, &code);
    if (c.out) {
      // value_or turns an unexpected refusal into readable text with its code, so the failure
      // message says why the name was turned down.
      EXPECT_EQ(got.value_or("<refused " + code + ">"), c.out) << c.in;
    } else {
      // The message is built only if the check fails, that is, when got holds a value, so the
      // dereference in it never meets an empty result.
      EXPECT_FALSE(got) << c.in << " -> " << *got;
      EXPECT_FALSE(code.empty()) << c.in;
    }
  }
}

TEST(CheckInput, MailAddressesAndTheTestAccount) {
  struct Case {
    const char* user;
    const char* out;  // nullptr: refused
    const char* code;
  } cases[] = {
      {"tester", "tester@good.test", ""},
      {"tester@good.test", "tester@good.test", ""},
      {"Tester@GOOD.test", "Tester@good.test", ""},
      {"first.last+tag@good.test", "first.last+tag@good.test", ""},
      {"tester@sub.good.test", "tester@sub.good.test", ""},
      {"\"odd @ name\"@good.test", "\"odd @ name\"@good.test", ""},
      {"tester@other.test", nullptr, "input.foreign_account"},
      {"tester@notgood.test", nullptr, "input.foreign_account"},
      {"tester@good.test.evil.test", nullptr, "input.foreign_account"},
      {"user@x.test>\r\nDATA\r\nSubject: smuggled\r\n\r\nhi\r\n.\r\nMAIL FROM:<a@good.test", nullptr,
       "input.address"},
      {"tester@good.test>", nullptr, "input.address"},
      {"<tester@good.test>", nullptr, "input.address"},
      {"test er@good.test", nullptr, "input.address"},
      {"tester@good.test ", nullptr, "input.address"},
      {"tester\n@good.test", nullptr, "input.address"},
      {".tester@good.test", nullptr, "input.address"},
      {"te..ster@good.test", nullptr, "input.address"},
      {"\"unterminated@good.test", nullptr, "input.address"},
      {"tester@", nullptr, "input.address"},
      {"", nullptr, "input.empty"},
  };
  for (const auto& c : cases) {
    std::string code;
    auto got = TestAccount(c.user, "good.test", &code);
    if (c.out) {
      EXPECT_EQ(got.value_or("<refused " + code + ">"), c.out) << c.user;
    } else {
      EXPECT_FALSE(got) << c.user;
      // The code separates a well-formed address of another domain from one that is malformed, as
      // the customer has to correct different things.
      EXPECT_EQ(code, c.code) << c.user;
    }
  }
  EXPECT_EQ(MailAddress("admin@Good.Test").value_or(""), "admin@good.test");
  // A line break is refused even though the text before it is a complete address; taken over into
  // a mail header, the rest would start a header of its own.
  EXPECT_FALSE(MailAddress("admin@good.test\r\nBcc: x@y.test"));
}

TEST(CheckInput, ParticularsNameTheFieldRefused) {
  auto base = [] {
    Particulars p;
    p.domain = "good.test";
    p.smtpHost = "mail.good.test";
    p.pop3Host = "mail.good.test";
    p.testUser = "tester@good.test";
    p.testPassword = "lab-pass-1";
    return p;
  };
  // The unspoiled particulars must pass first. Without this line the refusals below could come
  // from a fault in base() rather than from the field each row spoils.
  EXPECT_FALSE(CheckParticulars(base()));
  struct Case {
    // A plain function pointer is enough, since the lambdas in the rows capture nothing. Each
    // spoils one field of a fresh copy, so the field named in the answer can have one cause only.
    void (*spoil)(Particulars&);
    const char* field;
    const char* code;
  } cases[] = {
      {[](Particulars& p) { p.domain = "good.test>"; }, "domain", "input.name"},
      {[](Particulars& p) { p.domain = ""; }, "domain", "input.empty"},
      {[](Particulars& p) { p.smtpHost = "mail.good.test\r\nQUIT"; }, "smtp_host", "input.name"},
      {[](Particulars& p) { p.pop3Host = "pop .good.test"; }, "pop3_host", "input.name"},
      {[](Particulars& p) { p.testUser = "someone@elsewhere.test"; }, "test_user", "input.foreign_account"},
      {[](Particulars& p) { p.testPassword = "pw\r\nDELE 1"; }, "test_password", "input.control"},
  };
  for (const auto& c : cases) {
    Particulars p = base();
    c.spoil(p);
    auto e = CheckParticulars(p);
    // An empty result means the particulars were accepted, and the lines below would then
    // dereference nothing.
    ASSERT_TRUE(e) << c.field;
    EXPECT_EQ(e->field, c.field);
    EXPECT_EQ(e->code, c.code) << c.field;
  }
}

// A crafted address is refused before any step: the listener it names sees
// no connection and no byte, and every item says which field was refused.
TEST(CheckInput, ACraftedAddressNeverReachesTheWire) {
  // Everything else is set so that a connection would succeed: the hosts are the listener's
  // address, both ports lead to it and the allow list covers loopback. A count of zero can then be
  // put down to the refused address alone.
  test::Listener server(test::Listener::Mode::Silent);
  Particulars p;
  p.domain = "listener.test";
  p.smtpHost = "127.0.0.1";
  p.pop3Host = "127.0.0.1";
  p.testUser = "user@listener.test>\r\nDATA\r\nSubject: smuggled\r\n\r\nhi\r\n.\r\nQUIT";
  p.testPassword = "never-sent-1";
  Settings s;
  s.resolver = "127.0.0.1";
  s.resolverPort = 9;
  s.smtpPort = server.Port();
  s.pop3Port = server.Port();
  s.connectTimeout = s.stepTimeout = std::chrono::milliseconds(2000);
  s.runDeadline = std::chrono::milliseconds(10000);
  s.allowedNetworks = {{"127.0.0.0/8"}};
  RunResult r = checks::Run(p, Groups{}, s);
  EXPECT_EQ(server.Accepted(), 0);
  EXPECT_EQ(r.overall, Verdict::Fail);
  // The refusal is reported once per item, 24 in all, instead of one error for the run, so a
  // report on refused input has its full set of rows. A new item changes this number.
  ASSERT_EQ(r.items.size(), 24u);
  for (const auto& i : r.items) {
    EXPECT_EQ(i.verdict, Verdict::Fail) << ItemKey(i.id);
    EXPECT_EQ(i.code, "input.address") << ItemKey(i.id);
    EXPECT_EQ(i.args, std::vector<std::string>{"test_user"}) << ItemKey(i.id);
    // The reason gives the name of the field and not its content, so the line breaks typed into
    // the address do not get into the text shown.
    EXPECT_EQ(Reason(i, Language::English).find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace checks
