#pragma once
// The POP3 steps: the login check, and waiting for test messages.

#include <string>
#include <vector>

#include "checks/Items.h"

namespace checks {

// STLS with a trusted certificate, then login (never without TLS).
ItemResult Pop3Login(const Context& ctx, const Target& t, const std::string& user, const std::string& password,
                     ItemId id);

struct Mailbox {
  Target target;
  std::string user, password;
};

struct Awaited {
  std::string token;
  Clock::time_point sentAt{};
  bool found = false;
  Clock::time_point foundAt{};
};

struct PollOutcome {
  std::string code;                // empty when the mailbox could be read to the end
  std::vector<std::string> args;
  std::string transcript;          // the first and the last session
};

// Logs in every poll interval until every token has arrived or `until`
// passes. A message carrying a token is deleted; no other message is touched.
PollOutcome AwaitMessages(const Context& ctx, const Mailbox& box, std::vector<Awaited>& awaited,
                          Clock::time_point until);

}  // namespace checks
