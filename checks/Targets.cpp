/*
 * Parses addresses and networks, sorts addresses into classes, and decides from this whether a
 * connection may be made. Vet is where it comes together: an address inside an allowed network
 * passes at once, any other must be classed as public by the table of special blocks and this
 * machine's own addresses, and must not be routed locally by the kernel. Addresses are kept as
 * bytes in network order beside their text, and comparisons use the bytes.
 */
#include "checks/Targets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace checks {

// Accepts numeric addresses, not host names. The text is written anew from the bytes, so different
// spellings of one address come out alike: "2001:DB8:0::1" becomes "2001:db8::1".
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
  // Compares the bytes that the family uses, 4 or 16, and leaves the text aside.
  return family == o.family && std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
}

std::optional<Net> Net::Parse(const std::string& cidr) {
  Net n;
  auto slash = cidr.find('/');
  // Without a slash, substr(0, npos) takes the whole string, and the prefix below becomes the full
  // length: a network of one address.
  auto addr = Address::Parse(cidr.substr(0, slash));
  if (!addr) return std::nullopt;
  n.base = *addr;
  int max = addr->family == AF_INET ? 32 : 128;
  if (slash == std::string::npos) {
    n.prefix = max;
  } else {
    std::string p = cidr.substr(slash + 1);
    // Digits only and three at most, so stoi can neither throw nor overflow; "/", "/-1" and "/+8"
    // are refused here and "/33" on IPv4 below.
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
  // Also keeps a /128 from reading bytes[16], one past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (base.bytes[full] & mask);
}

namespace {

struct Range {
  const char* cidr;
  AddressClass cls;
};

// IANA's special-purpose registries (IPv4 and IPv6): the blocks that are not
// globally reachable, and those no mail host is ever in. Anything else of
// IPv6 outside 2000::/3, the global unicast space, is refused below.
const Range kRanges[] = {
    {"0.0.0.0/8", AddressClass::Reserved},
    {"10.0.0.0/8", AddressClass::Private},
    {"100.64.0.0/10", AddressClass::Reserved},  // carrier-grade NAT
    {"127.0.0.0/8", AddressClass::Loopback},
    {"169.254.0.0/16", AddressClass::LinkLocal},
    {"172.16.0.0/12", AddressClass::Private},
    {"192.0.0.0/24", AddressClass::Reserved},
    {"192.0.2.0/24", AddressClass::Reserved},   // documentation
    {"192.31.196.0/24", AddressClass::Reserved},  // AS112
    {"192.52.193.0/24", AddressClass::Reserved},  // AMT
    {"192.88.99.0/24", AddressClass::Reserved},
    {"192.168.0.0/16", AddressClass::Private},
    {"192.175.48.0/24", AddressClass::Reserved},  // AS112 delegation
    {"198.18.0.0/15", AddressClass::Reserved},  // benchmarking
    {"198.51.100.0/24", AddressClass::Reserved},
    {"203.0.113.0/24", AddressClass::Reserved},
    {"224.0.0.0/4", AddressClass::Multicast},
    {"240.0.0.0/4", AddressClass::Reserved},    // includes broadcast
    {"::1/128", AddressClass::Loopback},
    {"fc00::/7", AddressClass::Private},
    {"fe80::/10", AddressClass::LinkLocal},
    {"fec0::/10", AddressClass::Private},
    {"ff00::/8", AddressClass::Multicast},
    {"2001::/23", AddressClass::Reserved},      // protocol assignments (Teredo, ORCHID, ...)
    {"2001:db8::/32", AddressClass::Reserved},  // documentation
    {"3fff::/20", AddressClass::Reserved},      // documentation (RFC 9637)
    {"5f00::/16", AddressClass::Reserved},      // segment routing
};

// Parsed once, on first use. The order is that of kRanges, because Classify uses one index for
// both. Each entry must parse, as the result is dereferenced without a test.
const std::vector<Net>& SpecialNets() {
  static const std::vector<Net> nets = [] {
    std::vector<Net> v;
    for (const auto& r : kRanges) v.push_back(*Net::Parse(r.cidr));
    return v;
  }();
  return nets;
}

// An IPv4 address carried inside an IPv6 one that the kernel or a relay
// would reach (mapped ::ffff:a.b.c.d, 6to4 2002:a.b.c.d::) is judged as that
// IPv4 address. Other IPv6 forms of IPv4 (compatible, translated, NAT64)
// lie outside 2000::/3 and are refused as they are.
std::optional<Address> Embedded4(const Address& a) {
  if (a.family != AF_INET6) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (std::memcmp(a.bytes, mapped, 12) == 0) {
    v4 = a.bytes + 12;
  } else if (a.bytes[0] == 0x20 && a.bytes[1] == 0x02) {
    v4 = a.bytes + 2;
  }
  if (!v4) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, v4, buf, sizeof buf);
  return Address::Parse(buf);
}

}  // namespace

AddressClass Classify(const Address& a, const std::vector<Address>& own) {
  // The recursion goes one level deep, since an IPv4 address embeds nothing further.
  if (auto v4 = Embedded4(a)) return Classify(*v4, own);
  for (size_t i = 0; i < SpecialNets().size(); ++i) {
    if (SpecialNets()[i].Contains(a)) return kRanges[i].cls;
  }
  // The mask keeps the top three bits, so first bytes 0x20 to 0x3f, which is 2000::/3, go on.
  if (a.family == AF_INET6 && (a.bytes[0] & 0xe0) != 0x20) return AddressClass::Reserved;
  // Comes after the table, so an own address in a private block is reported as private; Own is
  // left for those that would pass as public.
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
  // On failure the list is empty; Vet still asks the kernel about the route of each public
  // address.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces without an address appear with a null pointer.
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

// Sends one route request over netlink and reads one answer. A route of type RTN_LOCAL means that
// this machine would receive the packets itself.
bool RoutedLocally(const Address& a) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return true;  // the kernel cannot be asked: the address is not vetted
  // Waits one second at most for the answer, so a lost reply cannot hang the check.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int len = a.family == AF_INET ? 4 : 16;
  struct {
    nlmsghdr h;
    rtmsg r;
    char attrs[64];
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = static_cast<unsigned char>(a.family);
  req.r.rtm_dst_len = static_cast<unsigned char>(len * 8);
  // The destination attribute starts at the aligned end of the route header. It needs 4 bytes of
  // header and up to 16 of address, well within attrs.
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), a.bytes, len);
  // The final length must include the attribute, or the kernel would not see the destination.
  req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Stays true if sending fails or no usable message comes back, so the address is then refused.
  bool local = true;
  if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n))) {
      if (h->nlmsg_type == RTM_NEWROUTE) {
        local = static_cast<rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL;
      } else if (h->nlmsg_type == NLMSG_ERROR) {
        local = false;  // no route at all: nothing of this machine answers there
      }
    }
  }
  close(fd);
  return local;
}

std::optional<Refusal> Vet(const std::vector<Address>& addrs, const std::vector<Net>& allowed,
                           const std::vector<Address>& own) {
  for (const auto& a : addrs) {
    bool listed = false;
    for (const auto& n : allowed) listed = listed || n.Contains(a);
    // An allowed network overrides every later test, loopback and own addresses included.
    if (listed) continue;
    AddressClass c = Classify(a, own);
    // The kernel is asked only about addresses that look public, which saves the query for those
    // already refused.
    if (c == AddressClass::Public && RoutedLocally(a)) c = AddressClass::Own;
    if (c != AddressClass::Public) return Refusal{ClassCode(c), a};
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
