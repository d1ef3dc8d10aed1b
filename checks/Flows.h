#pragma once
// Sending and receiving: the items that send test messages and wait for them.

#include <future>

#include "checks/Runner.h"

namespace checks {

// Runs the sending and receiving groups (those asked for) to the end.
// smtp: open when authenticated sending may go ahead (carries the SMTP host);
// pop3: open when the test account can read its mailbox (carries the POP3 host).
void RunFlows(Runner& run, std::shared_future<Gate> smtp, std::shared_future<Gate> pop3,
              std::shared_future<MxInfo> mx);

}  // namespace checks
