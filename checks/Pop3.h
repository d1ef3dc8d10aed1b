#pragma once
// The POP3 steps: the login check, and waiting for test messages.

#include <string>
#include <vector>

#include "checks/Items.h"
#include "checks/Transfer.h"

namespace checks {

// STLS (or implicit TLS on 995) with a trusted certificate, then login
// (never without TLS). `never`: no connection could be made at all.
ItemResult Pop3Login(const Context& ctx, const Target& t, const std::string& user, const std::string& password,
                     ItemId id, bool* never = nullptr);

// The login on the POP3 port: the one set, else 110 with STLS, then 995 with
// implicit TLS. `t` gets the port that answered.
ItemResult Pop3Connect(const Context& ctx, Target& t, const std::string& user, const std::string& password,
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
  bool keep = false;     // read the whole message when found
  std::string message = {};  // the message as it arrived, when kept
};

struct PollOutcome {
  std::string code;                // empty when the mailbox could be read to the end
  std::vector<std::string> args;
  std::string transcript;          // the first and the last session
};

// Logs in at growing pauses (from the poll interval, at most 10 s) until
// every token has arrived or `until` passes; a failed login is tried once
// more. A message carrying an awaited token is deleted, and so is a test
// message whose token is over an hour old (its run gave up on it); no other
// message is touched.
PollOutcome AwaitMessages(const Context& ctx, const Mailbox& box, std::vector<Awaited>& awaited,
                          Clock::time_point until);

// The steps every reader of a mailbox takes (AwaitMessages, ProbePoller).
namespace pop3 {
// How far back from the newest message a poll looks.
constexpr long kNewest = 100;
// A test message of ours still in the box this long after it was sent was
// given up on by its run: the reader takes it out.
constexpr std::chrono::hours kLate{1};

// A failed login in the item's reason codes (a TLS failure is auth.no_tls).
std::pair<std::string, std::vector<std::string>> LoginFailure(Transfer& x, CURLcode rc);
// A command with a one-line reply; the reply is the transcript's last.
CURLcode Simple(Transfer& x, const std::string& cmd);
// A command with a multi-line reply, read into the body.
CURLcode Multiline(Transfer& x, const std::string& cmd);
// "+OK 3 1200" / "+OK 2 <uid>": the second and the third word.
std::string SecondWord(const std::string& reply);
std::string ThirdWord(const std::string& reply);
// The token of a test message ("X-Sorvane-Check: <token>"), if it is one.
std::string TokenOf(const std::string& message);
// A token made over kLate ago.
bool Late(const std::string& token);
}  // namespace pop3

}  // namespace checks
