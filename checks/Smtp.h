#pragma once
// The SMTP steps, each one libcurl transfer (or, for the relay test, a
// libcurl connection on which the engine chooses the commands).

#include <memory>
#include <string>

#include "checks/Items.h"

namespace checks {

// Finds the submission port (587, 465, then 25 unless one is set) by its
// greeting and EHLO; `t` gets the port and TLS mode that answered.
ItemResult SmtpConnect(const Context& ctx, Target& t);

// Login with the test account, only after STARTTLS with a trusted certificate.
// On success `keep` (when given) receives the logged-in session for sending.
ItemResult SmtpAuth(const Context& ctx, const Target& t, std::shared_ptr<Transfer>* keep = nullptr);

// TLS and the certificate of the submission host; STARTTLS, the
// certificate and the relay test of every MX host at each of its addresses.
ItemResult SmtpSecurity(const Context& ctx, const Target& submission, const MxInfo& mx);

// The relay test: unauthenticated envelopes aimed outside, never DATA.
// state: "open" (a RCPT was accepted), "refused" (every RCPT got 5xx),
// "inconclusive" (a 4xx, 421, or a refused MAIL FROM); code set when the
// session itself failed.
struct RelayOutcome {
  std::string state, code;
  std::vector<std::string> args;
  std::string envelope, reply;  // what was tried and the reply that decided
  std::string transcript;
};
RelayOutcome RelayProbe(const Context& ctx, const Target& t);
// The outside recipient: the setting, or relay-test@ the probe's domain.
std::string RelayTestAddress(const Settings& s);

struct Message {
  std::string from, to, token, kind;  // kind: "internal", "external", "inbound"
};

// Sends one test message. `authenticate`: as the test account over TLS
// (required); otherwise as an outside mail server would (STARTTLS when offered).
// `session`: a logged-in session of SmtpAuth to send on instead of a new one.
ItemResult SendMessage(const Context& ctx, const Target& t, const Message& m, bool authenticate, ItemId id,
                       Transfer* session = nullptr);

}  // namespace checks
