#pragma once
// Building blocks shared by the steps: results, gates between dependent
// items, the test messages' tokens.

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checks/Context.h"
#include "checks/Dns.h"
#include "checks/Engine.h"

namespace checks {

class Transfer;

bool HasReasonText(const std::string& code);

ItemResult Make(ItemId id, Verdict v, std::string code, std::vector<std::string> args = {});

// What an item found among several hosts or checks: the worse of two
// findings is kept (fail over warning over pass), the first of equals.
struct Finding {
  Verdict v = Verdict::Pass;
  std::string code;
  std::vector<std::string> args;
  void Keep(Verdict nv, std::string ncode, std::vector<std::string> nargs);
  // The item's result: the worst finding kept.
  void Onto(ItemResult& r) const;
  // The same, or the pass given when nothing worse was kept.
  void Onto(ItemResult& r, std::string okCode, std::vector<std::string> okArgs) const;
};
void AddFigure(ItemResult& r, std::string name, std::string value);
std::string Join(const std::vector<std::string>& v, const char* sep = ", ");

// What a dependent item needs to know of the item it waits for. When that
// item was not asked for, its failure is the dependent item's own (item empty).
struct Gate {
  bool ok = false;
  std::string item;                // key of the asked item that failed
  std::string code;                // otherwise: the failure itself
  std::vector<std::string> args;
  Target target;                   // a vetted host, where the gate is a resolution
  std::string token;               // a sent message, where the gate is a sending
  Clock::time_point sentAt{};
  std::shared_ptr<Transfer> session;  // a logged-in SMTP session, where the gate is the login
};

Gate Passed();
Gate FailedItem(ItemId id);
Gate FailedWith(std::string code, std::vector<std::string> args);
// The result of an item that cannot run because its gate is shut.
ItemResult Blocked(ItemId id, const Gate& g);

// 24 hex digits: the time it was made, then random ones.
std::string NewToken();
// When a token was made; 0 for text that is no token.
std::time_t TokenTime(const std::string& token);

// The port a service answers on: the one set, else each default in turn
// while none takes a connection. `attempt` makes one try and tells, in
// `never`, that no connection could be made at all; `t` gets the port and
// TLS mode of the last try, and the result carries every try's transcript.
ItemResult FirstAnswering(const Context& ctx, Target& t, uint16_t set, const std::vector<uint16_t>& defaults,
                          const std::function<ItemResult(const Target&, bool* never)>& attempt);

// Resolution plus the target policy: a gate with the vetted target, or the
// failure (host.unresolved, dns.*, target.*).
Gate ResolveTarget(const Context& ctx, Resolver& dns, const std::string& host, uint16_t port,
                   ItemResult* item);

// Reverse resolution of addresses, forward-confirmed.
void CheckReverse(Resolver& dns, const std::vector<Address>& addrs, ItemResult& r);

// MX records of the domain and the addresses of every exchanger.
struct MxInfo {
  Gate gate;  // ok when at least one exchanger resolves
  std::vector<Mx> mx;
  std::vector<std::pair<std::string, std::vector<Address>>> hosts;  // resolved exchangers, by preference
  bool implicit = false;  // no MX: the domain's own address receives
};
MxInfo LookupMx(const Context& ctx, Resolver& dns, ItemResult* item);

}  // namespace checks
