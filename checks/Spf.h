#pragma once
// SPF (RFC 7208): the check_host() function over the engine's DNS. Our own
// evaluator rather than libspf2: every lookup must go to the configured
// resolver through c-ares with the run's deadline, and the lookup limits
// must be the RFC's (10 terms that query DNS, 2 void lookups).

#include <string>
#include <vector>

#include "checks/Dns.h"
#include "checks/Targets.h"

namespace checks {

enum class SpfResult { None, Neutral, Pass, Fail, SoftFail, TempError, PermError };
const char* SpfResultName(SpfResult r);  // "none", "neutral", "pass", ... as RFC 7208 2.6 names them

// The lookups an evaluation needs. The engine's answers come from c-ares.
class SpfDns {
 public:
  virtual ~SpfDns() = default;
  virtual DnsAnswer<std::string> Txt(const std::string& name) = 0;
  // A records for AF_INET, AAAA for AF_INET6.
  virtual DnsAnswer<Address> Addresses(const std::string& name, int family) = 0;
  virtual DnsAnswer<checks::Mx> MxRecords(const std::string& name) = 0;
  virtual DnsAnswer<std::string> Ptr(const Address& a) = 0;
};

// SpfDns through a Resolver of the engine.
class ResolverSpfDns : public SpfDns {
 public:
  explicit ResolverSpfDns(Resolver& r) : r_(r) {}
  DnsAnswer<std::string> Txt(const std::string& name) override { return r_.LookupTxt(name); }
  DnsAnswer<Address> Addresses(const std::string& name, int family) override;
  DnsAnswer<checks::Mx> MxRecords(const std::string& name) override { return r_.LookupMx(name); }
  DnsAnswer<std::string> Ptr(const Address& a) override { return r_.LookupPtr(a); }

 private:
  Resolver& r_;
};

// One record the evaluation read, in the order it read them.
struct SpfStep {
  std::string domain;
  std::string record;  // empty: none was found
};

struct SpfOutcome {
  SpfResult result = SpfResult::None;
  std::string mechanism;    // the term that matched ("-all", "ip4:192.0.2.0/24"), empty if none did
  std::string domain;       // the domain whose record gave the result
  std::string explanation;  // from exp=, on a fail
  std::string problem;      // why a permerror or temperror
  std::vector<SpfStep> chain;
  int lookups = 0, voidLookups = 0;
};

// check_host(ip, domain, sender) with the HELO name for the "h" macro. An
// empty sender means the HELO identity is checked: postmaster@helo.
SpfOutcome CheckHost(SpfDns& dns, const Address& ip, const std::string& domain, const std::string& sender,
                     const std::string& helo);

// The SPF records among a name's TXT strings ("v=spf1" and a space or the end).
std::vector<std::string> SpfRecords(const std::vector<std::string>& txt);

}  // namespace checks
