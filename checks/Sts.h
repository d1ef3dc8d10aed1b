#pragma once
// Transport security a domain announces for mail sent to it: its MTA-STS
// record and policy (RFC 8461), its TLS reporting record (RFC 8460), and the
// IPv6 reachability of its MX hosts.

#include <string>
#include <vector>

#include "checks/Items.h"

namespace checks {

// The `_mta-sts` TXT record among a name's TXT records.
struct StsRecord {
  int count = 0;       // records that begin with "v=STSv1"
  std::string record;  // the first of them
  std::string id;
  std::string problem;  // empty when the record is valid
};
StsRecord ReadStsRecord(const std::vector<std::string>& txt);

struct StsPolicy {
  std::string version, mode;
  long maxAge = -1;
  std::vector<std::string> mx;  // the patterns
  std::string problem;          // empty when the policy is valid
};
StsPolicy ParseStsPolicy(const std::string& body);

// An `mx` pattern of a policy against an MX host name.
bool MxPatternMatches(const std::string& pattern, const std::string& host);

// The `_smtp._tls` TXT record among a name's TXT records.
struct TlsRptRecord {
  int count = 0;
  std::string record;
  std::vector<std::string> rua;
  std::string problem;
};
TlsRptRecord ReadTlsRpt(const std::vector<std::string>& txt);

// The largest policy read; anything longer is refused unread.
constexpr std::size_t kStsPolicyCeiling = 64 * 1024;

ItemResult MtaStsItem(const Context& ctx, Resolver& dns, const MxInfo& mx);
ItemResult TlsRptItem(const Context& ctx, Resolver& dns);
ItemResult SmtpIpv6Item(const Context& ctx, const MxInfo& mx);

}  // namespace checks
