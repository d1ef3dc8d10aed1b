#include "checks/ProbePoller.h"

namespace checks {

struct ProbePoller::Waiter {};
struct ProbePoller::Round {};

ProbePoller::ProbePoller(const Settings& s) : s_(s) {}
ProbePoller::~ProbePoller() = default;

bool ProbePoller::Serves(const Settings& s) const {
  return s.probePop3Host == s_.probePop3Host && s.probePop3Port == s_.probePop3Port && s.probeUser == s_.probeUser &&
         s.probePassword == s_.probePassword;
}

PollOutcome ProbePoller::Await(const Context& ctx, const Target& t, std::vector<Awaited>& awaited,
                               Clock::time_point until) {
  return AwaitMessages(ctx, {t, s_.probeUser, s_.probePassword}, awaited, until);
}

}  // namespace checks
