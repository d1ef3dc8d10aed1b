#pragma once
// The items that judge mail authentication: the domain's SPF and DMARC
// records, its MX addresses in DNS blocklists, and the test message that
// the customer's own server delivered to our probe (SPF for the address
// that really sent it, its DKIM signatures, DMARC, and the way it came).

#include <string>
#include <vector>

#include "checks/Items.h"

namespace checks {

ItemResult SpfRecordItem(const Context& ctx, Resolver& dns);
ItemResult DmarcRecordItem(const Context& ctx, Resolver& dns);
ItemResult BlocklistItem(const Context& ctx, Resolver& dns, const MxInfo& mx);

// What the probe's server wrote in the Received: line it added on top.
struct Arrival {
  std::string helo;     // the name the sender gave
  std::string address;  // the address it connected from
  std::string tls;      // "TLSv1.3", ... ; empty when it came in plain text
  bool found = false;
};
Arrival ReadArrival(const std::string& message);

// `message`: the external test message as the probe received it.
ItemResult SendAuthItem(const Context& ctx, Resolver& dns, const std::string& message);
ItemResult SendPathItem(const Context& ctx, Resolver& dns, const std::string& message);

// One address in one RFC 5782 zone: "listed" (with the TXT reason),
// "clear", or "refused" (an answer that means the query was not served).
struct Listing {
  std::string state, answer, reason;
};
Listing LookupBlocklist(Resolver& dns, const Address& a, const std::string& zone);

}  // namespace checks
