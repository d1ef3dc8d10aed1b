#pragma once
// What a mail server's TLS accepts: each protocol version on its own, and
// the cipher suites of TLS 1.2 by the categories of the Dutch NCSC's TLS
// guidelines (good, sufficient, phase out, insufficient). Every probe has
// its own OpenSSL context, so that old protocols and weak suites are
// allowed for that one handshake and never for anything else.

#include <string>
#include <vector>

#include "checks/Items.h"

namespace checks {

struct TlsHandshake {
  bool connected = false;  // TCP, greeting and STARTTLS (or the implicit port) went through
  bool done = false;       // the handshake completed
  std::string version, cipher, error;
};

// One handshake at the target's first address (already vetted), speaking
// SMTP up to STARTTLS unless the target is on an implicit TLS port.
// `version`: TLS1_VERSION ... TLS1_3_VERSION, exactly; `ciphers`: an
// OpenSSL list for TLS 1.2 and below (empty: all that this build has).
TlsHandshake ProbeTls(const Context& ctx, const Target& t, int version, const std::string& ciphers = "");

struct TlsQuality {
  bool reachable = false;
  std::vector<std::string> versions;  // accepted: "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"
  // For TLS 1.2: the worst category a suite was accepted in, and that suite.
  std::string worstCategory;  // "good", "sufficient", "phase out", "insufficient"; empty without TLS 1.2
  std::string worstCipher;
};

TlsQuality JudgeTlsQuality(const Context& ctx, const Target& t);

// A TLSA record (RFC 6698): certificate usage, selector, matching type, data.
struct Tlsa {
  unsigned char usage = 0, selector = 0, matching = 0;
  std::string data;
};

struct DaneOutcome {
  bool connected = false;  // a TLS session was made
  bool matched = false;    // the chain matched one of the records
  std::string detail;      // the record that matched and where, or why none did
};

// One handshake at the target's first (vetted) address after STARTTLS,
// judged by OpenSSL's DANE code against `records` (usages 2 and 3).
DaneOutcome DaneHandshake(const Context& ctx, const Target& t, const std::vector<Tlsa>& records);

// The item: the submission host and every MX host at each vetted address.
ItemResult SmtpTlsItem(const Context& ctx, const Target& submission, const MxInfo& mx);

}  // namespace checks
