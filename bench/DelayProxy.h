#pragma once
// A user-space proxy that holds every chunk for a fixed one-way delay: the
// kernel here has no netem, so network latency is made by hand. TCP and UDP,
// each listener forwarding to one real address. Event loops on epoll, a few
// threads at most; every buffer and table is bounded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Route {
  std::string listenAddress;  // IPv4 or IPv6 literal
  uint16_t listenPort = 0;
  std::string upstreamAddress;
  uint16_t upstreamPort = 0;
  bool udp = false;
};

class DelayProxy {
 public:
  // oneWay is added to each direction; a TCP connection's first server bytes
  // come two round trips after the client's connect, as over a real path.
  DelayProxy(std::chrono::microseconds oneWay, int loops);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // Binds in the calling thread's network namespace (throws on failure).
  void Listen(const Route& route);
  // IPv4 addresses the upstream sockets are bound to in turn, so that the
  // real servers' per-client limits see many clients, as many applicants'
  // servers would; empty: the kernel's choice.
  void SpreadSources(std::vector<std::string> sources) { sources_ = std::move(sources); }
  // Starts the loops. upstreamNetns >= 0: they join that network namespace
  // first, so the listeners and the real servers may live in different ones.
  void Start(int upstreamNetns = -1);
  void Stop();

  // CPU time the loop threads used so far.
  double CpuSeconds() const;
  uint64_t Connections() const { return connections_.load(); }
  uint64_t Datagrams() const { return datagrams_.load(); }
  uint64_t Failures() const { return failures_.load(); }  // upstream connects refused, buffers over the cap

  struct Loop;

 private:
  std::chrono::microseconds oneWay_;
  std::vector<std::string> sources_;
  std::atomic<uint64_t> nextSource_{0};
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> connections_{0}, datagrams_{0}, failures_{0};
  friend struct Loop;
};

}  // namespace bench
