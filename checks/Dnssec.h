#pragma once
// DNSSEC and DANE. Validation is libunbound's, forwarding only to the
// configured DNS server (or the system's, read from resolv.conf), never to
// the root servers, with the trust anchors of the settings. TLSA records
// are matched against the chain an MX presents by OpenSSL's own DANE code.

#include <string>
#include <vector>

#include "checks/Items.h"

struct ub_ctx;

namespace checks {

struct Validated {
  enum class State { Secure, Insecure, Bogus, Error };
  State state = State::Error;
  bool haveData = false;
  bool nxdomain = false;
  std::string why;                        // unbound's reason when bogus, the error otherwise
  std::vector<std::string> rdata;         // each record's data, as on the wire
};

class Validator {
 public:
  explicit Validator(const Context& ctx);
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  bool Ready() const { return ub_ != nullptr; }
  const std::string& InitError() const { return initError_; }
  // One lookup (class IN), bounded by the step's time-out and the run's deadline.
  Validated Lookup(const std::string& name, int type);

 private:
  const Context& ctx_;
  ub_ctx* ub_ = nullptr;
  std::string initError_;
};

// The domain and each MX host: signed and validating.
ItemResult DnssecItem(const Context& ctx, Resolver& dns, Validator& v, const MxInfo& mx);
// TLSA at _25._tcp.<mx> for every MX, used only when validated, matched
// against the chain each MX presents at its vetted addresses.
ItemResult DaneItem(const Context& ctx, Validator& v, const MxInfo& mx);

}  // namespace checks
