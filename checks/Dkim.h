#pragma once
// DKIM (RFC 6376): every signature of a message verified by libopendkim,
// its keys fetched through the engine's resolver.

#include <string>
#include <vector>

#include "checks/Dns.h"

namespace checks {

struct DkimSignature {
  std::string domain, selector;  // d= and s=
  std::string algorithm;         // "rsa-sha256", "ed25519-sha256", "rsa-sha1"
  unsigned keyBits = 0;          // 0 when the key was not read
  bool pass = false;
  std::string error;             // why it did not pass, in libopendkim's words
};

struct DkimOutcome {
  std::vector<DkimSignature> signatures;  // in the order of the message
  std::string problem;                    // the message could not be read at all
};

// `message`: the whole message as it arrived (CRLF or LF line ends).
DkimOutcome VerifyDkim(const std::string& message, Resolver& dns);

}  // namespace checks
