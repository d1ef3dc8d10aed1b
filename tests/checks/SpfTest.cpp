// The SPF evaluator on the zone of RFC 7208's appendix A and on edge cases:
// macros, lookup and void limits, include loops, redirect, IPv6 CIDR, exp=.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>

#include "checks/Spf.h"

namespace checks {
namespace {

// A zone held in memory: the records the RFC's examples name, and a count
// of the queries asked.
class Zone : public SpfDns {
 public:
  std::map<std::string, std::vector<std::string>> txt, a, aaaa, ptr;
  std::map<std::string, std::vector<Mx>> mx;
  std::vector<std::string> broken;  // names whose lookups time out
  int queries = 0;

  // The four lookups end here, so each is counted and each can time out. The count comes first: a
  // timed-out query is still a query asked.
  template <class T>
  DnsAnswer<T> Answer(const std::string& name, const std::vector<T>& records, bool known) {
    ++queries;
    DnsAnswer<T> out;
    for (const auto& b : broken) {
      if (b == name) {
        out.status = DnsStatus::Timeout;
        return out;
      }
    }
    out.records = records;
    // Records give Ok. Without them the name's other types decide: an A query for v6.test, which
    // has just an AAAA record, gives NoData, while nx1.test, found nowhere, gives NotFound.
    out.status = !records.empty() ? DnsStatus::Ok : known ? DnsStatus::NoData : DnsStatus::NotFound;
    return out;
  }
  bool Known(const std::string& n) const { return txt.count(n) || a.count(n) || aaaa.count(n) || mx.count(n); }
  // The count test keeps operator[] from inserting an empty entry for an unknown name. Such an
  // entry would make Known true from then on and turn later NotFound answers into NoData.
  DnsAnswer<std::string> Txt(const std::string& n) override { return Answer(n, txt.count(n) ? txt[n] : std::vector<std::string>{}, Known(n)); }
  DnsAnswer<Address> Addresses(const std::string& n, int family) override {
    std::vector<Address> out;
    auto& from = family == AF_INET ? a : aaaa;
    if (from.count(n)) {
      for (const auto& s : from[n]) out.push_back(*Address::Parse(s));
    }
    return Answer(n, out, Known(n));
  }
  DnsAnswer<checks::Mx> MxRecords(const std::string& n) override { return Answer(n, mx.count(n) ? mx[n] : std::vector<checks::Mx>{}, Known(n)); }
  DnsAnswer<std::string> Ptr(const Address& ip) override {
    return Answer(ip.text, ptr.count(ip.text) ? ptr[ip.text] : std::vector<std::string>{}, ptr.count(ip.text) > 0);
  }
};

// RFC 7208 appendix A.
Zone Example() {
  Zone z;
  z.mx["example.com"] = {{10, "mail-a.example.com"}, {20, "mail-b.example.com"}};
  z.a["example.com"] = {"192.0.2.10", "192.0.2.11"};
  z.a["amy.example.com"] = {"192.0.2.65"};
  z.a["bob.example.com"] = {"192.0.2.66"};
  z.a["mail-a.example.com"] = {"192.0.2.129"};
  z.a["mail-b.example.com"] = {"192.0.2.130"};
  z.a["www.example.com"] = {"192.0.2.10", "192.0.2.11"};
  z.mx["example.org"] = {{10, "mail-c.example.org"}};
  z.a["mail-c.example.org"] = {"192.0.2.140"};
  z.ptr["192.0.2.10"] = {"example.com"};
  z.ptr["192.0.2.11"] = {"example.com"};
  z.ptr["192.0.2.65"] = {"amy.example.com"};
  z.ptr["192.0.2.66"] = {"bob.example.com"};
  z.ptr["192.0.2.129"] = {"mail-a.example.com"};
  z.ptr["192.0.2.130"] = {"mail-b.example.com"};
  z.ptr["192.0.2.140"] = {"mail-c.example.org"};
  z.ptr["10.0.0.4"] = {"bob.example.com"};
  return z;
}

SpfOutcome Check(Zone& z, const std::string& ip, const std::string& domain = "example.com",
                 const std::string& sender = "user@example.com", const std::string& helo = "mx.example.com") {
  return CheckHost(z, *Address::Parse(ip), domain, sender, helo);
}

TEST(Spf, TheRfcExamples) {
  struct Case {
    const char* record;
    const char* ip;
    const char* result;
  } cases[] = {
      {"v=spf1 +all", "192.0.2.65", "pass"},
      {"v=spf1 a -all", "192.0.2.10", "pass"},
      {"v=spf1 a -all", "192.0.2.11", "pass"},
      {"v=spf1 a -all", "192.0.2.65", "fail"},
      {"v=spf1 a:example.org -all", "192.0.2.10", "fail"},
      {"v=spf1 mx -all", "192.0.2.129", "pass"},
      {"v=spf1 mx -all", "192.0.2.130", "pass"},
      {"v=spf1 mx -all", "192.0.2.140", "fail"},
      {"v=spf1 mx:example.org -all", "192.0.2.140", "pass"},
      {"v=spf1 mx mx:example.org -all", "192.0.2.129", "pass"},
      {"v=spf1 mx mx:example.org -all", "192.0.2.140", "pass"},
      {"v=spf1 mx/30 mx:example.org/30 -all", "192.0.2.131", "pass"},
      {"v=spf1 mx/30 mx:example.org/30 -all", "192.0.2.143", "pass"},
      {"v=spf1 mx/30 mx:example.org/30 -all", "192.0.2.144", "fail"},
      {"v=spf1 ptr -all", "192.0.2.65", "pass"},
      {"v=spf1 ptr -all", "192.0.2.140", "fail"},
      {"v=spf1 ptr -all", "10.0.0.4", "fail"},  // bob's name does not lead back to it
      {"v=spf1 ip4:192.0.2.128/28 -all", "192.0.2.65", "fail"},
      {"v=spf1 ip4:192.0.2.128/28 -all", "192.0.2.129", "pass"},
      {"v=spf1 ~all", "192.0.2.1", "softfail"},
      {"v=spf1 ?all", "192.0.2.1", "neutral"},
      {"v=spf1 ip4:192.0.2.1", "192.0.2.2", "neutral"},  // nothing matched, no redirect
      {"V=SPF1 IP4:192.0.2.1 -ALL", "192.0.2.1", "pass"},
      {"v=spf1 -all redirect=other.test", "192.0.2.1", "fail"},  // an "all" makes redirect moot
      {"v=spf1 redirect=other.test", "192.0.2.1", "pass"},
      {"v=spf1 redirect=nothing.test", "192.0.2.1", "permerror"},
      {"v=spf1 include:nothing.test -all", "192.0.2.1", "permerror"},
      {"v=spf1 include:other.test -all", "192.0.2.1", "pass"},
      {"v=spf1 include:other.test -all", "192.0.2.2", "fail"},
      {"v=spf1 ip6:2001:db8::/32 -all", "2001:db8:1::7", "pass"},
      {"v=spf1 ip6:2001:db8::/32 -all", "2001:db9::7", "fail"},
      {"v=spf1 ip6:2001:db8::/32 -all", "192.0.2.1", "fail"},
      {"v=spf1 a:v6.test//48 -all", "2001:db8:5:1::9", "pass"},
      {"v=spf1 a:v6.test//64 -all", "2001:db8:5:1::9", "fail"},
      {"v=spf1 ip4:192.0.2.1 -all", "::ffff:192.0.2.1", "pass"},
      {"v=spf1 foo -all", "192.0.2.1", "permerror"},        // unknown mechanism
      {"v=spf1 ip4:192.0.2.1/33 -all", "192.0.2.1", "permerror"},
      {"v=spf1 ip4:192.0.2.1 moo=cow -all", "192.0.2.1", "pass"},  // unknown modifier
      {"v=spf1 redirect=a.test redirect=b.test", "192.0.2.1", "permerror"},
      {"v=spf1 a:nx1.test a:nx2.test a:nx3.test -all", "192.0.2.1", "permerror"},  // three void lookups
      {"v=spf1 a:nx1.test a:nx2.test -all", "192.0.2.1", "fail"},
      {"v=spf1 include:loop-a.test -all", "192.0.2.1", "permerror"},
      {"v=spf1 a a a a a a a a a a -all", "192.0.2.1", "fail"},   // ten lookups
      {"v=spf1 a a a a a a a a a a a -all", "192.0.2.1", "permerror"},  // eleven
      {"v=spf1 a:slow.test -all", "192.0.2.1", "temperror"},
      {"v=spf1 include:slow.test -all", "192.0.2.1", "temperror"},
      {"v=spf1 exists:%{ir}.%{v}._spf.%{d2} -all", "192.0.2.3", "pass"},
      {"v=spf1 exists:%{lr-}.lp._spf.%{d2} -all", "192.0.2.3", "pass"},
      {"v=spf1 exists:%{ir}.%{v}.%{l1r-}.lp._spf.%{d2} -all", "192.0.2.3", "pass"},
      {"v=spf1 exists:%{d2}.trusted-domains.example.net -all", "192.0.2.3", "pass"},
      {"v=spf1 exists:%{ir}.%{v}._spf.%{d2} -all", "2001:db8::cb01", "pass"},
      {"v=spf1 exists:%{q} -all", "192.0.2.3", "permerror"},
      {"v=spf1 exists:50% -all", "192.0.2.3", "permerror"},
  };
  for (const auto& c : cases) {
    Zone z = Example();
    z.txt["example.com"] = {c.record};
    z.txt["other.test"] = {"v=spf1 ip4:192.0.2.1 -all"};
    // The two records include each other ahead of their -all, so neither can ever settle. The
    // evaluator has to cut the cycle itself and report permerror.
    z.txt["loop-a.test"] = {"v=spf1 include:loop-b.test -all"};
    z.txt["loop-b.test"] = {"v=spf1 include:loop-a.test -all"};
    // The client 2001:db8:5:1::9 shares the first 48 bits with this address but differs in the
    // fourth group, 1 against 0, so //48 matches and //64 does not.
    z.aaaa["v6.test"] = {"2001:db8:5::1"};
    z.broken = {"slow.test"};
    z.a["3.2.0.192.in-addr._spf.example.com"] = {"127.0.0.2"};
    // %{lr-} splits the local part strong-bad at the hyphen and reverses it to bad.strong.
    z.a["bad.strong.lp._spf.example.com"] = {"127.0.0.2"};
    // %{l1r-} reverses to bad.strong, then keeps the rightmost label, strong.
    z.a["3.2.0.192.in-addr.strong.lp._spf.example.com"] = {"127.0.0.2"};
    z.a["example.com.trusted-domains.example.net"] = {"127.0.0.2"};
    // For IPv6, %{ir} writes one label per hex digit, last digit first, and %{v} is ip6. The entry
    // stands in a, not aaaa, because exists asks for an A record whatever the client's family.
    z.a["1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com"] = {"127.0.0.2"};
    SpfOutcome o = Check(z, c.ip, "example.com", "strong-bad@example.com");
    EXPECT_STREQ(SpfResultName(o.result), c.result) << c.record << " for " << c.ip << ": " << o.problem;
    // These are raw queries, which can outnumber the lookups the evaluator counts: one mx term
    // asks for the MX list and then for its hosts' addresses.
    EXPECT_LE(z.queries, 40) << c.record;
  }
}

TEST(Spf, RecordsAndIdentities) {
  Zone z = Example();
  // No record, no name, two records.
  EXPECT_EQ(Check(z, "192.0.2.1").result, SpfResult::None);
  // This name answers NotFound, whereas example.com above has A and MX records and answers NoData;
  // both must come out as None.
  EXPECT_EQ(Check(z, "192.0.2.1", "nxdomain.test").result, SpfResult::None);
  EXPECT_EQ(Check(z, "192.0.2.1", "localhost").result, SpfResult::None);
  z.txt["example.com"] = {"v=spf1 -all", "v=spf1 +all", "google-site-verification=x"};
  EXPECT_EQ(Check(z, "192.0.2.1").result, SpfResult::PermError);
  // The version must match as a whole word. Taken as a prefix, v=spf10 would make two records and
  // a PermError instead of Pass.
  z.txt["example.com"] = {"v=spf10 +all", "v=spf1 ip4:192.0.2.1 -all"};
  EXPECT_EQ(Check(z, "192.0.2.1").result, SpfResult::Pass);
  // An empty sender checks the HELO name: postmaster@helo.
  z.txt["helo.test"] = {"v=spf1 exists:%{l}.%{o}.check.test -all"};
  // With the sender empty, %{l} becomes postmaster and %{o} becomes helo.test, which yields this
  // name.
  z.a["postmaster.helo.test.check.test"] = {"127.0.0.2"};
  EXPECT_EQ(Check(z, "192.0.2.1", "helo.test", "", "helo.test").result, SpfResult::Pass);
}

TEST(Spf, AFailExplainsItselfAndTheChainIsKept) {
  Zone z = Example();
  // %{d} turns the exp target into explain._spf.example.com, and the text found there is expanded
  // in its turn, %{i} becoming 192.0.2.9.
  z.txt["example.com"] = {"v=spf1 include:other.test -all exp=explain._spf.%{d}"};
  z.txt["other.test"] = {"v=spf1 ip4:192.0.2.1 -all"};
  z.txt["explain._spf.example.com"] = {"%{i} is not one of %{d}'s designated mail servers."};
  SpfOutcome o = Check(z, "192.0.2.9");
  EXPECT_EQ(o.result, SpfResult::Fail);
  EXPECT_EQ(o.mechanism, "-all");
  EXPECT_EQ(o.explanation, "192.0.2.9 is not one of example.com's designated mail servers.");
  ASSERT_EQ(o.chain.size(), 2u);
  EXPECT_EQ(o.chain[0].domain, "example.com");
  EXPECT_EQ(o.chain[1].record, "v=spf1 ip4:192.0.2.1 -all");
  // Just the include counts. Fetching example.com's own record, matching all and fetching the
  // explanation do not.
  EXPECT_EQ(o.lookups, 1);
  o = Check(z, "192.0.2.1");
  EXPECT_EQ(o.result, SpfResult::Pass);
  // The outer term is reported, not the ip4 inside other.test that matched.
  EXPECT_EQ(o.mechanism, "include:other.test");
  EXPECT_TRUE(o.explanation.empty());
}

}  // namespace
}  // namespace checks
