// The records and the policy of MTA-STS (RFC 8461) and TLS-RPT (RFC 8460)
// as domains publish them, good and broken.
#include <gtest/gtest.h>

#include "checks/Sts.h"

namespace checks {
namespace {

// count is the number of strings taken for an STS record, so the SPF string in the third row is
// left out, while v=STSv10 counts as one and is then refused. No record at all is not a problem.
TEST(CheckSts, Records) {
  struct Case {
    std::vector<std::string> txt;
    int count;
    const char* id;
    bool valid;
  } cases[] = {
      {{"v=STSv1; id=20261216"}, 1, "20261216", true},
      {{"v=STSv1;id=abc;"}, 1, "abc", true},
      {{"v=spf1 -all", "v=STSv1; id=1; ext=x"}, 1, "1", true},
      {{}, 0, "", true},
      {{"v=STSv1; id=1", "v=STSv1; id=2"}, 2, "", false},  // senders then assume no policy
      {{"v=STSv1"}, 1, "", false},
      {{"v=STSv1; id=not-alnum"}, 1, "", false},
      {{"v=STSv1; id=123456789012345678901234567890123"}, 1, "", false},
      {{"v=STSv10; id=1"}, 1, "", false},
  };
  for (const auto& c : cases) {
    StsRecord r = ReadStsRecord(c.txt);
    SCOPED_TRACE(c.txt.empty() ? "(none)" : c.txt.back());
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.problem.empty(), c.valid) << r.problem;
    // id is compared just for valid rows, so the empty id of a broken row claims nothing. The
    // longest id allowed is 32 letters or digits; the long row of digits has 33.
    if (c.valid) {
      EXPECT_EQ(r.id, c.id);
    }
  }
}

// LF, CRLF and a missing final line end are all accepted, and so is an unknown key. mx may be
// absent for mode none but not for enforce. max_age stops at 31557600, so 31557601 is refused
// while 0 is good.
TEST(CheckSts, Policies) {
  struct Case {
    const char* body;
    const char* problem;  // a part of it; empty: valid
    const char* mode;
  } cases[] = {
      {"version: STSv1\nmode: enforce\nmx: mail.good.test\nmax_age: 86400\n", "", "enforce"},
      {"version: STSv1\r\nmode: testing\r\nmx: a.test\r\nmx: *.b.test\r\nmax_age: 0\r\n", "", "testing"},
      {"version: STSv1\nmode: none\nmax_age: 86400", "", "none"},
      {"version: STSv1\nmode: enforce\nmx: a.test\nmax_age: 86400\nfuture_field: 1\n", "", "enforce"},
      {"version: STSv1\nmode: enforce\nmax_age: 86400\n", "no mx", ""},
      {"version: STSv2\nmode: enforce\nmx: a.test\nmax_age: 86400\n", "not STSv1", ""},
      {"version: STSv1\nmode: strict\nmx: a.test\nmax_age: 86400\n", "not enforce", ""},
      {"version: STSv1\nmode: enforce\nmx: a.test\nmax_age: 31557601\n", "max_age", ""},
      {"version: STSv1\nmode: enforce\nmx: a.test\nmax_age: -1\n", "max_age", ""},
      {"version: STSv1\nmode: enforce\nmx: a.test\n", "no max_age", ""},
      {"version: STSv1\nmode: enforce\nmode: none\nmx: a.test\nmax_age: 1\n", "twice", ""},
      {"<html><body>moved</body></html>", "no \"key: value\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    StsPolicy p = ParseStsPolicy(c.body);
    // Tests the first character, so an empty string means a valid policy. A broken one is matched
    // by a fragment of its message, and its mode is not looked at.
    if (*c.problem) {
      EXPECT_NE(p.problem.find(c.problem), std::string::npos) << p.problem;
    } else {
      EXPECT_EQ(p.problem, "");
      EXPECT_EQ(p.mode, c.mode);
    }
  }
}

// Case and a final dot in the host do not matter, and an empty pattern matches nothing.
// mail.goodxgood.test guards the label boundary: it ends in good.test, so a suffix test that
// forgot the dot would accept it.
TEST(CheckSts, MxPatterns) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  } cases[] = {
      {"mail.good.test", "mail.good.test", true},
      {"mail.good.test", "MAIL.Good.Test.", true},
      {"mail.good.test", "mx.good.test", false},
      {"*.good.test", "mail.good.test", true},
      {"*.good.test", "good.test", false},          // the wildcard stands for one label
      {"*.good.test", "a.mail.good.test", false},  // and only one
      {"*.good.test", "mail.goodxgood.test", false},
      {"", "mail.good.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MxPatternMatches(c.pattern, c.host), c.matches) << c.pattern << " " << c.host;
}

// rua takes a comma-separated list, with spaces and a closing semicolon allowed. An entry needs a
// scheme: mailto with a full address, or https; plain http is refused. Two records are an error,
// none is not.
TEST(CheckSts, TlsRptRecords) {
  struct Case {
    std::vector<std::string> txt;
    int count;
    size_t rua;  // addresses read, when valid
    bool valid;
  } cases[] = {
      {{"v=TLSRPTv1; rua=mailto:tlsrpt@good.test"}, 1, 1, true},
      {{"v=TLSRPTv1;rua=mailto:a@good.test,https://reports.good.test/tlsrpt"}, 1, 2, true},
      {{"v=TLSRPTv1; rua=mailto:a@good.test , mailto:b@good.test;"}, 1, 2, true},
      {{}, 0, 0, true},
      {{"v=TLSRPTv1"}, 1, 0, false},
      {{"v=TLSRPTv1; rua=tlsrpt@good.test"}, 1, 0, false},
      {{"v=TLSRPTv1; rua=http://reports.good.test/"}, 1, 0, false},
      {{"v=TLSRPTv1; rua=mailto:nobody"}, 1, 0, false},
      {{"v=TLSRPTv1; rua=mailto:a@good.test", "v=TLSRPTv1; rua=mailto:b@good.test"}, 2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.txt.empty() ? "(none)" : c.txt.back());
    TlsRptRecord r = ReadTlsRpt(c.txt);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.problem.empty(), c.valid) << r.problem;
    if (c.valid) {
      EXPECT_EQ(r.rua.size(), c.rua);
    }
  }
}

}  // namespace
}  // namespace checks
