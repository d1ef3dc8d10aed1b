#pragma once
// DMARC (RFC 7489): the policy record of a domain (or of its organizational
// domain), read by libopendmarc, and the verdict on a delivered message
// from its SPF and DKIM results and their alignment with From:.

#include <string>
#include <vector>

#include "checks/Dns.h"

namespace checks {

// RFC 7489 3.2, with the Public Suffix List Debian ships; a name under a
// suffix the list does not know ends in its implicit "*" rule.
std::string OrganizationalDomain(const std::string& domain);

struct DmarcPolicy {
  bool found = false;
  std::string at;       // the name the record was found at (_dmarc.<domain> or of its organizational domain)
  std::string record;
  std::string problem;  // a bad record, several records, a failed lookup
  DnsStatus status = DnsStatus::NoData;
  std::string p, sp;    // "none", "quarantine", "reject"
  int pct = 100;
  std::string adkim = "r", aspf = "r";
  std::vector<std::string> rua;
};

DmarcPolicy LookupDmarc(Resolver& dns, const std::string& domain);

struct DkimResult {
  std::string domain;  // d=
  bool pass = false;
};

struct DmarcVerdict {
  bool pass = false;
  bool spfAligned = false, dkimAligned = false;
  std::string applied;  // the policy a receiver applies on failure: "none", "quarantine", "reject"
};

// A delivered message: From: domain, SPF result for the MAIL FROM domain,
// DKIM results.
DmarcVerdict EvaluateDmarc(const DmarcPolicy& policy, const std::string& fromDomain, const std::string& spfDomain,
                           bool spfPass, const std::vector<DkimResult>& dkim);

}  // namespace checks
