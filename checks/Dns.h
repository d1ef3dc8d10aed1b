#pragma once
// Lookups through c-ares against the configured server only (DNS, never the
// hosts file). One Resolver serves one thread; every wait is bounded.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "checks/Targets.h"

namespace checks {

struct Mx {
  int preference = 0;
  std::string host;
};

enum class DnsStatus { Ok, NoData, NotFound, Timeout, Error };

template <class T>
struct DnsAnswer {
  DnsStatus status = DnsStatus::Error;
  std::string error;  // c-ares' own words when status is Error
  std::vector<T> records;
};

class Resolver {
 public:
  // `timeout` bounds each lookup; `deadline` bounds all of them.
  Resolver(const std::string& server, uint16_t port, std::chrono::milliseconds timeout,
           std::chrono::steady_clock::time_point deadline);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  bool Ready() const { return channel_ != nullptr; }
  const std::string& InitError() const { return initError_; }

  DnsAnswer<Mx> LookupMx(const std::string& name);
  // A and AAAA together; an address literal answers itself.
  DnsAnswer<Address> LookupAddresses(const std::string& name);
  DnsAnswer<std::string> LookupPtr(const Address& a);
  DnsAnswer<std::string> LookupTxt(const std::string& name);
  // The name `name` is an alias of (its CNAME record), if it is one.
  DnsAnswer<std::string> LookupCname(const std::string& name);
  // The zone `name` belongs to: itself or the nearest parent with an SOA
  // record; empty when none answers.
  std::string LookupZone(const std::string& name);

 private:
  void Wait(const int& pending);
  struct Channel;
  Channel* channel_ = nullptr;
  std::string initError_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
};

const char* DnsStatusText(DnsStatus s);

}  // namespace checks
