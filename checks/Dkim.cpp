/*
 * Verifies the DKIM signatures of one raw message with libopendkim and reports each signature's
 * outcome. VerifyDkim splits the message into header fields and body, feeds them to the library in
 * that order, then copies the results out before freeing the handle. While it verifies, the
 * library calls back for public keys, and the callback finds them through the Resolver attached to
 * the handle. The library handle is made once and shared under a mutex.
 */
#include "checks/Dkim.h"

// The C header speaks C99's _Bool, which is C++'s bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include <cstring>
#include <mutex>

namespace checks {

namespace {

// Set up on the first call and kept for the life of the process. A failed start is kept as well,
// so later calls return null again without another try.
DKIM_LIB* Library() {
  static DKIM_LIB* lib = [] {
    DKIM_LIB* l = dkim_init(nullptr, nullptr);
    if (l) {
      // Line ends as they came; every signature checked, not only the first.
      unsigned int flags = DKIM_LIBFLAGS_FIXCRLF;
      dkim_options(l, DKIM_OP_SETOPT, DKIM_OPTS_FLAGS, &flags, sizeof flags);
      // Keys of any size are read, so that a short one is reported, not hidden.
      unsigned int minBits = 0;
      dkim_options(l, DKIM_OP_SETOPT, DKIM_OPTS_MINKEYBITS, &minBits, sizeof minBits);
      // Runs inside the library's verification and finds the Resolver through the handle's user
      // context. The key is the TXT record at selector._domainkey.domain; if there are several,
      // the first is used.
      dkim_set_key_lookup(l, [](DKIM* d, DKIM_SIGINFO* sig, u_char* buf, size_t len) -> DKIM_CBSTAT {
        auto* dns = static_cast<Resolver*>(dkim_get_user_context(d));
        const char* sel = reinterpret_cast<const char*>(dkim_sig_getselector(sig));
        const char* dom = reinterpret_cast<const char*>(dkim_sig_getdomain(sig));
        if (!dns || !sel || !dom) return DKIM_CBSTAT_ERROR;
        auto txt = dns->LookupTxt(std::string(sel) + "._domainkey." + dom);
        // A DNS failure says nothing about the key, so it is reported as temporary, apart from a
        // name that has no record.
        if (txt.status == DnsStatus::Timeout || txt.status == DnsStatus::Error) return DKIM_CBSTAT_TRYAGAIN;
        if (txt.records.empty()) return DKIM_CBSTAT_NOTFOUND;
        const std::string& key = txt.records.front();
        // The terminating zero must fit as well: a 400-character record needs 401 bytes. A longer
        // one is an error rather than a cut key.
        if (key.size() + 1 > len) return DKIM_CBSTAT_ERROR;
        std::memcpy(buf, key.c_str(), key.size() + 1);
        return DKIM_CBSTAT_CONTINUE;
      });
    }
    return l;
  }();
  return lib;
}

std::mutex g_mutex;  // the library's handle is shared; verifications take turns

const char* AlgorithmName(dkim_alg_t a) {
  switch (a) {
    case DKIM_SIGN_RSASHA1: return "rsa-sha1";
    case DKIM_SIGN_RSASHA256: return "rsa-sha256";
    case DKIM_SIGN_ED25519SHA256: return "ed25519-sha256";
    default: return "unknown";
  }
}

}  // namespace

// A set problem means verification never began. An unsigned message gives no problem and an empty
// signature list.
DkimOutcome VerifyDkim(const std::string& message, Resolver& dns) {
  DkimOutcome out;
  // Taken before Library() and held until return, so it covers the whole life of the handle d.
  std::lock_guard<std::mutex> lock(g_mutex);
  DKIM_LIB* lib = Library();
  if (!lib) {
    out.problem = "libopendkim could not start";
    return out;
  }
  DKIM_STAT st = DKIM_STAT_OK;
  DKIM* d = dkim_verify(lib, reinterpret_cast<const unsigned char*>("check"), nullptr, &st);
  if (!d) {
    out.problem = dkim_getresultstr(st);
    return out;
  }
  // Must come before the library asks for a key, since the callback gives up without a Resolver.
  dkim_set_user_context(d, &dns);
  // Header fields one by one (a field with its continuation lines), then the body.
  size_t pos = 0;
  std::string field;
  // Hands over the field gathered so far, without its final line end. Does nothing when none is
  // pending, as at the first header line.
  auto flush = [&] {
    if (field.empty()) return;
    while (!field.empty() && (field.back() == '\r' || field.back() == '\n')) field.pop_back();
    dkim_header(d, reinterpret_cast<u_char*>(field.data()), field.size());
    field.clear();
  };
  bool body = false;
  while (pos < message.size()) {
    size_t nl = message.find('\n', pos);
    size_t end = nl == std::string::npos ? message.size() : nl + 1;
    std::string line = message.substr(pos, end - pos);
    pos = end;
    std::string bare = line;
    while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.pop_back();
    if (bare.empty()) {
      body = true;
      break;
    }
    if (bare[0] == ' ' || bare[0] == '\t') {
      // A folded field stays one field, joined by CRLF with its leading blank kept: "Subject: a"
      // and " b" become "Subject: a\r\n b".
      field += "\r\n" + bare;
    } else {
      flush();
      field = bare;
    }
  }
  // The last field has no following one to push it out.
  flush();
  dkim_eoh(d);
  if (body && pos < message.size()) {
    std::string rest = message.substr(pos);
    dkim_body(d, reinterpret_cast<u_char*>(rest.data()), rest.size());
  }
  bool testKey = false;
  // The overall result is not used, because each signature's own result is read below.
  dkim_eom(d, &testKey);
  DKIM_SIGINFO** sigs = nullptr;
  int n = 0;
  if (dkim_getsiglist(d, &sigs, &n) == DKIM_STAT_OK) {
    for (int i = 0; i < n; ++i) {
      DKIM_SIGINFO* s = sigs[i];
      DkimSignature sig;
      if (auto* dom = dkim_sig_getdomain(s)) sig.domain = reinterpret_cast<const char*>(dom);
      if (auto* sel = dkim_sig_getselector(s)) sig.selector = reinterpret_cast<const char*>(sel);
      dkim_alg_t alg;
      if (dkim_sig_getsignalg(s, &alg) == DKIM_STAT_OK) sig.algorithm = AlgorithmName(alg);
      unsigned int bits = 0;
      if (dkim_sig_getkeysize(s, &bits) == DKIM_STAT_OK) sig.keyBits = bits;
      sig.pass = DKIM_SIG_CHECK(s);
      if (!sig.pass) {
        // The library's own error comes first; without one, a body hash that did not match is told
        // apart from a signature that failed.
        int err = dkim_sig_geterror(s);
        const char* why = err != DKIM_SIGERROR_OK ? dkim_sig_geterrorstr(err) : nullptr;
        if (why) sig.error = why;
        else if (dkim_sig_getbh(s) != DKIM_SIGBH_MATCH) sig.error = "body hash mismatch";
        else sig.error = "signature did not verify";
      }
      out.signatures.push_back(sig);
    }
  }
  dkim_free(d);
  return out;
}

}  // namespace checks
