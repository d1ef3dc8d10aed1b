/*
 * Finds a domain's DMARC record through the Resolver, has libopendmarc parse it, and judges SPF
 * and DKIM results against the parsed policy. LookupDmarc asks at the domain and then at its
 * organizational domain, and fills a DmarcPolicy that EvaluateDmarc later reads without any DNS
 * traffic. Both rely on OrganizationalDomain, which consults the library's suffix list. That list
 * is process-wide state: Init loads it once, and the calls that use it afterwards run under
 * g_mutex.
 */
#include "checks/Dmarc.h"

#include <opendmarc/dmarc.h>

#include <strings.h>

#include <cctype>
#include <cstring>
#include <mutex>

// Exported by libopendmarc, though its header does not declare it.
extern "C" int opendmarc_get_tld(u_char* domain, u_char* tld, size_t tld_len);

namespace checks {

namespace {

constexpr const char* kSuffixList = "/usr/share/publicsuffix/public_suffix_list.dat";

std::mutex g_mutex;  // the library keeps its suffix list in globals

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENDMARC_LIB_T lib{};
    lib.tld_type = OPENDMARC_TLD_TYPE_MOZILLA;
    // lib is zeroed and the copy stops one byte short of the field, so the path stays
    // null-terminated even if it had to be cut.
    std::strncpy(reinterpret_cast<char*>(lib.tld_source_file), kSuffixList, sizeof lib.tld_source_file - 1);
    opendmarc_policy_library_init(&lib);
  });
}

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string PolicyName(int p) {
  switch (p) {
    case DMARC_RECORD_P_NONE: return "none";
    case DMARC_RECORD_P_QUARANTINE: return "quarantine";
    case DMARC_RECORD_P_REJECT: return "reject";
    default: return "";
  }
}

// An empty domain aligns with nothing; without that test two empty ones would compare equal.
// Relaxed mode compares organizational domains, so mail.example.org and news.example.org align
// there but not in strict mode.
bool Aligned(const std::string& a, const std::string& b, bool strict) {
  if (a.empty() || b.empty()) return false;
  return strict ? Lower(a) == Lower(b) : OrganizationalDomain(a) == OrganizationalDomain(b);
}

// The record at one name: found, absent, or a problem.
bool ReadAt(Resolver& dns, const std::string& name, DmarcPolicy& out) {
  auto txt = dns.LookupTxt(name);
  out.status = txt.status;
  // A failed lookup returns true although found stays false. That stops LookupDmarc from going on
  // to the organizational domain, whose policy must not stand in for one that may exist at this
  // name.
  if (txt.status == DnsStatus::Timeout || txt.status == DnsStatus::Error) {
    out.problem = "the lookup of " + name + " failed";
    return true;
  }
  std::vector<std::string> records;
  for (const auto& t : txt.records) {
    if (t.size() >= 8 && strncasecmp(t.c_str(), "v=DMARC1", 8) == 0) records.push_back(t);
  }
  if (records.empty()) return false;
  out.found = true;
  out.at = name;
  out.record = records.front();
  // The first record is still parsed, but EvaluateDmarc gives no pass while problem is set.
  if (records.size() > 1) out.problem = name + " has more than one DMARC record";
  return true;
}

}  // namespace

std::string OrganizationalDomain(const std::string& domainIn) {
  std::string domain = Lower(domainIn);
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  Init();
  u_char buf[256] = {};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    opendmarc_get_tld(reinterpret_cast<u_char*>(domain.data()), buf, sizeof buf);
  }
  std::string org = reinterpret_cast<char*>(buf);
  if (!org.empty()) return org;
  // The implicit "*" rule: the last label is the suffix.
  size_t last = domain.rfind('.');
  // With a.b.example, last is 3 and before is 1, so b.example is returned; a name with a single
  // dot, or none, comes back whole.
  if (last == std::string::npos) return domain;
  size_t before = domain.rfind('.', last - 1);
  return before == std::string::npos ? domain : domain.substr(before + 1);
}

DmarcPolicy LookupDmarc(Resolver& dns, const std::string& domainIn) {
  DmarcPolicy out;
  std::string domain = Lower(domainIn);
  // Has to come before g_mutex is taken below: OrganizationalDomain locks the same non-recursive
  // mutex, so calling it later would deadlock.
  std::string org = OrganizationalDomain(domain);
  if (!ReadAt(dns, "_dmarc." + domain, out) && org != domain) ReadAt(dns, "_dmarc." + org, out);
  if (!out.found) return out;
  Init();
  std::lock_guard<std::mutex> lock(g_mutex);
  DMARC_POLICY_T* ctx = opendmarc_policy_connect_init(reinterpret_cast<u_char*>(const_cast<char*>("127.0.0.1")),
                                                      DMARC_POLICY_IP_TYPE_IPV4);
  if (!ctx) {
    out.problem = "libopendmarc could not start";
    return out;
  }
  // Drops the 7 characters of "_dmarc.", so _dmarc.example.org becomes example.org.
  std::string record = out.record, at = out.at.substr(7);
  int st = opendmarc_policy_store_dmarc(ctx, reinterpret_cast<u_char*>(record.data()),
                                        reinterpret_cast<u_char*>(at.data()), reinterpret_cast<u_char*>(org.data()));
  if (st != DMARC_PARSE_OKAY) {
    if (out.problem.empty()) out.problem = opendmarc_policy_status_to_str(st);
  } else {
    int p = 0, sp = 0, pct = 100, adkim = 0, aspf = 0;
    opendmarc_policy_fetch_p(ctx, &p);
    opendmarc_policy_fetch_sp(ctx, &sp);
    opendmarc_policy_fetch_pct(ctx, &pct);
    opendmarc_policy_fetch_adkim(ctx, &adkim);
    opendmarc_policy_fetch_aspf(ctx, &aspf);
    out.p = PolicyName(p);
    out.sp = PolicyName(sp);
    out.pct = pct;
    out.adkim = adkim == DMARC_RECORD_A_STRICT ? "s" : "r";
    out.aspf = aspf == DMARC_RECORD_A_STRICT ? "s" : "r";
    u_char list[2048] = {};
    u_char** rua = opendmarc_policy_fetch_rua(ctx, list, sizeof list, 1);
    // The addresses are copied into strings while ctx and list still exist; the pointers must not
    // be kept past the shutdown below.
    for (u_char** r = rua; r && *r; ++r) out.rua.push_back(reinterpret_cast<char*>(*r));
  }
  opendmarc_policy_connect_shutdown(ctx);
  return out;
}

DmarcVerdict EvaluateDmarc(const DmarcPolicy& policy, const std::string& fromDomain, const std::string& spfDomain,
                           bool spfPass, const std::vector<DkimResult>& dkim) {
  DmarcVerdict v;
  v.spfAligned = spfPass && Aligned(spfDomain, fromDomain, policy.aspf == "s");
  for (const auto& d : dkim) v.dkimAligned = v.dkimAligned || (d.pass && Aligned(d.domain, fromDomain, policy.adkim == "s"));
  v.pass = policy.found && policy.problem.empty() && (v.spfAligned || v.dkimAligned);
  // The policy counts as inherited when it was found at another name than the From: domain's own.
  // For mail.example.org with a record at _dmarc.example.org, sp applies if it is set, otherwise
  // p.
  bool sub = policy.found && policy.at != "_dmarc." + Lower(fromDomain);
  v.applied = sub && !policy.sp.empty() ? policy.sp : policy.p;
  return v;
}

}  // namespace checks
