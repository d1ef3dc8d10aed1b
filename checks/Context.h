#pragma once
// What every step of one run shares: the particulars, the settings, the
// run's deadline and the target policy's inputs.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "checks/Engine.h"
#include "checks/Targets.h"

namespace checks {

using Clock = std::chrono::steady_clock;

struct Context {
  const Particulars& p;
  const Settings& s;
  Clock::time_point deadline;
  std::vector<Net> allowed;
  std::vector<Address> own;
  // Set by a long-lived owner (the probe poller) to cut its session short.
  const std::atomic<bool>* cancel = nullptr;

  std::chrono::milliseconds Remaining() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  }
  bool Expired() const { return Clock::now() >= deadline || (cancel && cancel->load()); }
  // A step's time-out, never past the run's deadline.
  std::chrono::milliseconds Bound(std::chrono::milliseconds t) const {
    auto r = Remaining();
    if (r < std::chrono::milliseconds(1)) r = std::chrono::milliseconds(1);
    return t < r ? t : r;
  }
  // The test account's mail address (a bare local part belongs to the domain).
  std::string TestAddress() const {
    return p.testUser.find('@') == std::string::npos ? p.testUser + "@" + p.domain : p.testUser;
  }
  // Everything that must never appear in a transcript.
  std::vector<std::string> Secrets() const {
    std::vector<std::string> v;
    if (!p.testPassword.empty()) v.push_back(p.testPassword);
    if (!s.probePassword.empty()) v.push_back(s.probePassword);
    return v;
  }
};

// A host vetted by the target policy: the addresses a connection may use.
struct Target {
  std::string host;
  uint16_t port = 0;
  std::vector<Address> addresses;
  bool implicitTls = false;  // TLS from the first byte (465, 995), not STARTTLS/STLS
};

// The ports that speak TLS from the first byte (RFC 8314).
inline bool ImplicitTlsPort(uint16_t port) { return port == 465 || port == 995; }

}  // namespace checks
