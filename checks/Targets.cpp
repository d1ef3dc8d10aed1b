#include "checks/Targets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace checks {

std::optional<Address> Address::Parse(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family, a.bytes, buf, sizeof buf);
  a.text = buf;
  return a;
}

bool Address::operator==(const Address& o) const {
  return family == o.family && std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
}

std::optional<Net> Net::Parse(const std::string& cidr) {
  Net n;
  auto slash = cidr.find('/');
  auto addr = Address::Parse(cidr.substr(0, slash));
  if (!addr) return std::nullopt;
  n.base = *addr;
  int max = addr->family == AF_INET ? 32 : 128;
  if (slash == std::string::npos) {
    n.prefix = max;
  } else {
    std::string p = cidr.substr(slash + 1);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    n.prefix = std::stoi(p);
    if (n.prefix > max) return std::nullopt;
  }
  return n;
}

bool Net::Contains(const Address& a) const {
  if (a.family != base.family) return false;
  int full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.bytes, base.bytes, full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (base.bytes[full] & mask);
}

namespace {

struct Range {
  const char* cidr;
  AddressClass cls;
};

// Special-purpose ranges (IANA registries) that are never a public mail host.
const Range kRanges[] = {
    {"0.0.0.0/8", AddressClass::Reserved},
    {"10.0.0.0/8", AddressClass::Private},
    {"100.64.0.0/10", AddressClass::Reserved},  // carrier-grade NAT
    {"127.0.0.0/8", AddressClass::Loopback},
    {"169.254.0.0/16", AddressClass::LinkLocal},
    {"172.16.0.0/12", AddressClass::Private},
    {"192.0.0.0/24", AddressClass::Reserved},
    {"192.0.2.0/24", AddressClass::Reserved},   // documentation
    {"192.88.99.0/24", AddressClass::Reserved},
    {"192.168.0.0/16", AddressClass::Private},
    {"198.18.0.0/15", AddressClass::Reserved},  // benchmarking
    {"198.51.100.0/24", AddressClass::Reserved},
    {"203.0.113.0/24", AddressClass::Reserved},
    {"224.0.0.0/4", AddressClass::Multicast},
    {"240.0.0.0/4", AddressClass::Reserved},    // includes broadcast
    {"::/128", AddressClass::Reserved},
    {"::1/128", AddressClass::Loopback},
    {"64:ff9b::/96", AddressClass::Reserved},
    {"64:ff9b:1::/48", AddressClass::Reserved},
    {"100::/64", AddressClass::Reserved},
    {"2001::/23", AddressClass::Reserved},
    {"2001:db8::/32", AddressClass::Reserved},
    {"fc00::/7", AddressClass::Private},
    {"fe80::/10", AddressClass::LinkLocal},
    {"fec0::/10", AddressClass::Private},
    {"ff00::/8", AddressClass::Multicast},
};

const std::vector<Net>& SpecialNets() {
  static const std::vector<Net> nets = [] {
    std::vector<Net> v;
    for (const auto& r : kRanges) v.push_back(*Net::Parse(r.cidr));
    return v;
  }();
  return nets;
}

// An IPv4 address carried inside an IPv6 one (mapped ::ffff:a.b.c.d,
// compatible ::a.b.c.d, 6to4 2002:a.b.c.d::) is judged as that IPv4 address.
std::optional<Address> Embedded4(const Address& a) {
  if (a.family != AF_INET6) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (std::memcmp(a.bytes, mapped, 12) == 0) {
    v4 = a.bytes + 12;
  } else if (a.bytes[0] == 0x20 && a.bytes[1] == 0x02) {
    v4 = a.bytes + 2;
  } else {
    static const uint8_t zero[12] = {};
    if (std::memcmp(a.bytes, zero, 12) == 0 && (a.bytes[12] | a.bytes[13] | a.bytes[14]) != 0) v4 = a.bytes + 12;
  }
  if (!v4) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, v4, buf, sizeof buf);
  return Address::Parse(buf);
}

}  // namespace

AddressClass Classify(const Address& a, const std::vector<Address>& own) {
  if (auto v4 = Embedded4(a)) return Classify(*v4, own);
  for (size_t i = 0; i < SpecialNets().size(); ++i) {
    if (SpecialNets()[i].Contains(a)) return kRanges[i].cls;
  }
  for (const auto& o : own) {
    if (o == a) return AddressClass::Own;
  }
  return AddressClass::Public;
}

const char* ClassCode(AddressClass c) {
  switch (c) {
    case AddressClass::Public: return "target.public";
    case AddressClass::Loopback: return "target.loopback";
    case AddressClass::Private: return "target.private";
    case AddressClass::LinkLocal: return "target.link_local";
    case AddressClass::Multicast: return "target.multicast";
    case AddressClass::Reserved: return "target.reserved";
    case AddressClass::Own: return "target.own";
  }
  return "target.reserved";
}

std::vector<Address> OwnAddresses() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (auto a = Address::Parse(buf)) out.push_back(*a);
  }
  freeifaddrs(list);
  return out;
}

std::optional<Refusal> Vet(const std::vector<Address>& addrs, const std::vector<Net>& allowed,
                           const std::vector<Address>& own) {
  for (const auto& a : addrs) {
    AddressClass c = Classify(a, own);
    if (c == AddressClass::Public) continue;
    bool listed = false;
    for (const auto& n : allowed) listed = listed || n.Contains(a);
    if (!listed) return Refusal{ClassCode(c), a};
  }
  return std::nullopt;
}

std::vector<Net> AllowedNets(const Settings& s, std::vector<std::string>* bad) {
  std::vector<Net> nets;
  for (const auto& n : s.allowedNetworks) {
    if (auto p = Net::Parse(n.cidr)) {
      nets.push_back(*p);
    } else if (bad) {
      bad->push_back(n.cidr);
    }
  }
  return nets;
}

}  // namespace checks
