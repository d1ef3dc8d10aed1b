#pragma once
// Which addresses the engine may connect to. A host is vetted as a whole:
// one refused address refuses the host, so a name cannot point the engine
// at an inside machine by mixing in a public address.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks/Engine.h"

namespace checks {

struct Address {
  int family = 0;               // AF_INET or AF_INET6
  uint8_t bytes[16] = {};       // 4 or 16 used
  std::string text;             // as inet_ntop writes it

  static std::optional<Address> Parse(const std::string& text);
  bool operator==(const Address& o) const;
};

struct Net {
  Address base;
  int prefix = 0;
  static std::optional<Net> Parse(const std::string& cidr);  // "a.b.c.d/n", "x::/n", or a bare address
  bool Contains(const Address& a) const;
};

enum class AddressClass { Public, Loopback, Private, LinkLocal, Multicast, Reserved, Own };

// Public only for global unicast outside every special-purpose block that is
// not globally reachable, and not one of `own`.
AddressClass Classify(const Address& a, const std::vector<Address>& own);
const char* ClassCode(AddressClass c);  // "target.loopback", ...

// The addresses of this machine's interfaces.
std::vector<Address> OwnAddresses();

struct Refusal {
  std::string code;     // target.*
  Address address;
};

// Whether the kernel routes `a` to this machine itself (a local route, not
// only an interface's address). True when the kernel cannot be asked.
bool RoutedLocally(const Address& a);

// The first address of `addrs` that may not be connected to, if any.
std::optional<Refusal> Vet(const std::vector<Address>& addrs, const std::vector<Net>& allowed,
                           const std::vector<Address>& own);

// Parses every network of the settings; unparsable entries are reported in `bad`.
std::vector<Net> AllowedNets(const Settings& s, std::vector<std::string>* bad = nullptr);

}  // namespace checks
