#include "bench/DelayProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <queue>
#include <stdexcept>
#include <unordered_map>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBuffered = 8u << 20;   // per direction of a connection
constexpr size_t kMaxConnections = 3000;    // per loop, two descriptors each
// Resolvers take a fresh source port per query: a flow is one query and its
// retries, so it is forgotten soon, and their number stays far below the
// process's descriptors.
constexpr size_t kMaxFlows = 3000;  // UDP clients per loop
constexpr auto kFlowIdle = std::chrono::seconds(3);

enum Kind : uint64_t { kWake = 1, kTcpListen, kUdpListen, kConnSide, kFlow };

uint64_t Tag(Kind k, uint64_t v) { return (static_cast<uint64_t>(k) << 56) | v; }

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Addr Parse(const std::string& host, uint16_t port) {
  Addr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not an address: " + host);
  }
  return a;
}

std::string Key(const sockaddr_storage& ss, socklen_t len) {
  return std::string(reinterpret_cast<const char*>(&ss), len);
}

}  // namespace

// Binds fd to the next source address when spreading applies.
void BindSource(int fd, int family, const std::vector<std::string>& sources, std::atomic<uint64_t>& next) {
  if (sources.empty() || family != AF_INET) return;
  Addr a = Parse(sources[next++ % sources.size()], 0);
  bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len);
}

struct DelayProxy::Loop {
  struct Conn {
    int fd[2] = {-1, -1};  // 0: the client's side, 1: the real server's
    std::string out[2];    // due bytes waiting to be written to fd[i]
    bool readDone[2] = {false, false};
    bool shutWanted[2] = {false, false}, shutDone[2] = {false, false};
    bool connected = false;
    uint32_t mask[2] = {0, 0};
    bool added[2] = {false, false};
    size_t queued[2] = {0, 0};  // bytes held in the delay queue towards fd[i]
  };
  struct Flow {
    int fd = -1;         // connected to the real server
    int listener = -1;   // answers go back through it
    Addr client;
    Clock::time_point used;
    std::string key;
  };
  enum EvKind { kData, kConnect, kUp, kDown };
  struct Event {
    Clock::time_point due;
    uint64_t seq;
    EvKind kind;
    uint64_t id;
    int side;  // kData: the side written to
    bool eof;
    std::string data;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };
  struct TcpListener {
    int fd;
    Addr upstream;
  };
  struct UdpListener {
    int fd;
    Addr upstream;
  };

  DelayProxy* owner;
  int ep = -1, wake = -1;
  std::atomic<bool> stop{false};
  std::atomic<clockid_t> cpuClock{0};
  std::atomic<bool> hasClock{false};
  std::atomic<double> finalCpu{-1};
  std::vector<TcpListener> tcp;
  std::vector<UdpListener> udp;
  std::unordered_map<uint64_t, Conn> conns;
  std::unordered_map<uint64_t, Addr> connUpstream;
  std::unordered_map<uint64_t, Flow> flows;
  std::unordered_map<std::string, uint64_t> flowOf;  // client address + listener -> flow
  std::priority_queue<Event, std::vector<Event>, Later> events;
  uint64_t seq = 0, nextId = 1;

  explicit Loop(DelayProxy* o) : owner(o) {
    ep = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep < 0 || wake < 0) throw std::runtime_error("epoll/eventfd");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = Tag(kWake, 0);
    epoll_ctl(ep, EPOLL_CTL_ADD, wake, &e);
  }
  ~Loop() {
    for (auto& [id, c] : conns)
      for (int fd : c.fd)
        if (fd >= 0) close(fd);
    for (auto& [id, f] : flows) close(f.fd);
    for (auto& l : tcp) close(l.fd);
    for (auto& l : udp) close(l.fd);
    close(wake);
    close(ep);
  }

  Clock::duration Delay() const { return owner->oneWay_; }

  void Push(Clock::time_point due, EvKind k, uint64_t id, int side, bool eof, std::string data) {
    events.push(Event{due, seq++, k, id, side, eof, std::move(data)});
  }

  void Watch(Conn& c, uint64_t id, int side) {
    side &= 1;  // tells the compiler the index is 0 or 1
    uint32_t want = 0;
    if (!c.readDone[side] && (side == 0 || c.connected)) want |= EPOLLIN;
    if (side == 1 && !c.connected) want |= EPOLLOUT;
    if (!c.out[side].empty() && (side == 0 || c.connected)) want |= EPOLLOUT;
    if (c.fd[side] < 0 || (c.added[side] && want == c.mask[side])) return;
    if (!want) {
      // Nothing more to read or write there: a hung-up socket must not wake the loop.
      if (c.added[side]) epoll_ctl(ep, EPOLL_CTL_DEL, c.fd[side], nullptr);
      c.added[side] = false;
      c.mask[side] = 0;
      return;
    }
    epoll_event e{};
    e.events = want;
    e.data.u64 = Tag(kConnSide, (id << 1) | static_cast<uint64_t>(side));
    epoll_ctl(ep, c.added[side] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd[side], &e);
    c.added[side] = true;
    c.mask[side] = want;
  }

  void CloseConn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    for (int fd : it->second.fd)
      if (fd >= 0) close(fd);  // also leaves the epoll set
    conns.erase(it);
    connUpstream.erase(id);
  }

  void AcceptAll(const TcpListener& l) {
    for (int n = 0; n < 256; ++n) {
      int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (conns.size() >= kMaxConnections) {
        close(fd);
        owner->failures_++;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      uint64_t id = nextId++;
      Conn& c = conns[id];
      c.fd[0] = fd;
      connUpstream[id] = l.upstream;
      owner->connections_++;
      Watch(c, id, 0);
      // The handshake's round trip and the first leg towards the server.
      Push(Clock::now() + 3 * Delay(), kConnect, id, 1, false, {});
    }
  }

  void Connect(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    const Addr& up = connUpstream[id];
    int fd = socket(up.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      owner->failures_++;
      CloseConn(id);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    BindSource(fd, up.ss.ss_family, owner->sources_, owner->nextSource_);
    it->second.fd[1] = fd;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&up.ss), up.len) == 0) {
      it->second.connected = true;
      Watch(it->second, id, 1);
      Flush(id, 1);
      return;
    }
    if (errno != EINPROGRESS) {
      owner->failures_++;
      CloseConn(id);
      return;
    }
    Watch(it->second, id, 1);
  }

  // Writes what is due towards side; shuts that side down once the other
  // side's end has been delivered; closes when both ends are.
  void Flush(uint64_t id, int side) {
    side &= 1;
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (side == 1 && !c.connected) return;
    while (!c.out[side].empty()) {
      ssize_t n = send(c.fd[side], c.out[side].data(), c.out[side].size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        CloseConn(id);
        return;
      }
      c.out[side].erase(0, static_cast<size_t>(n));
    }
    if (c.out[side].empty() && c.shutWanted[side] && !c.shutDone[side]) {
      shutdown(c.fd[side], SHUT_WR);
      c.shutDone[side] = true;
    }
    if (c.shutDone[0] && c.shutDone[1]) {
      CloseConn(id);
      return;
    }
    Watch(c, id, side);
  }

  void ReadSide(uint64_t id, int side, uint32_t events) {
    side &= 1;
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (side == 1 && !c.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd[1], SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        owner->failures_++;
        CloseConn(id);
        return;
      }
      c.connected = true;
      Watch(c, id, 1);
      Flush(id, 1);
      return;
    }
    if (events & EPOLLERR) {
      CloseConn(id);
      return;
    }
    if (events & EPOLLOUT) {
      Flush(id, side);
      if (conns.find(id) == conns.end()) return;
    }
    if (!(events & (EPOLLIN | EPOLLHUP)) || c.readDone[side]) {
      Watch(c, id, side);
      return;
    }
    char buf[65536];
    for (int n = 0; n < 16; ++n) {
      ssize_t r = recv(c.fd[side], buf, sizeof buf, 0);
      if (r > 0) {
        int to = 1 - side;
        c.queued[to] += static_cast<size_t>(r);
        if (c.queued[to] + c.out[to].size() > kMaxBuffered) {
          owner->failures_++;
          CloseConn(id);
          return;
        }
        Push(Clock::now() + Delay(), kData, id, to, false, std::string(buf, static_cast<size_t>(r)));
        continue;
      }
      if (r == 0) {
        if (side == 0 && !c.connected) {
          // Gone before the server was reached (a client's time-out): nothing to pass on.
          CloseConn(id);
          return;
        }
        c.readDone[side] = true;
        Push(Clock::now() + Delay(), kData, id, 1 - side, true, {});
        Watch(c, id, side);
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      CloseConn(id);  // a reset: passed on at once
      return;
    }
  }

  void DataDue(Event& e) {
    e.side &= 1;
    auto it = conns.find(e.id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    c.queued[e.side] -= std::min(c.queued[e.side], e.data.size());
    c.out[e.side] += e.data;
    if (e.eof) c.shutWanted[e.side] = true;
    Flush(e.id, e.side);
  }

  void FromClient(const UdpListener& l, int index) {
    char buf[65536];
    for (int n = 0; n < 256; ++n) {
      Addr from;
      from.len = sizeof from.ss;
      ssize_t r = recvfrom(l.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.ss), &from.len);
      if (r < 0) return;
      std::string key = Key(from.ss, from.len) + static_cast<char>(index);
      auto f = flowOf.find(key);
      uint64_t id;
      if (f == flowOf.end()) {
        if (flows.size() >= kMaxFlows) Sweep();
        if (flows.size() >= kMaxFlows) {
          owner->failures_++;
          continue;
        }
        int fd = socket(l.upstream.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) BindSource(fd, l.upstream.ss.ss_family, owner->sources_, owner->nextSource_);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&l.upstream.ss), l.upstream.len) != 0) {
          if (fd >= 0) close(fd);
          owner->failures_++;
          continue;
        }
        id = nextId++;
        flows[id] = Flow{fd, l.fd, from, Clock::now(), key};
        flowOf[key] = id;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = Tag(kFlow, id);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
      } else {
        id = f->second;
      }
      flows[id].used = Clock::now();
      owner->datagrams_++;
      Push(Clock::now() + Delay(), kUp, id, 0, false, std::string(buf, static_cast<size_t>(r)));
    }
  }

  void FromServer(uint64_t id) {
    auto it = flows.find(id);
    if (it == flows.end()) return;
    char buf[65536];
    for (int n = 0; n < 256; ++n) {
      ssize_t r = recv(it->second.fd, buf, sizeof buf, 0);
      if (r < 0) return;
      it->second.used = Clock::now();
      Push(Clock::now() + Delay(), kDown, id, 0, false, std::string(buf, static_cast<size_t>(r)));
    }
  }

  void Due(Event& e) {
    switch (e.kind) {
      case kData: DataDue(e); break;
      case kConnect: Connect(e.id); break;
      case kUp: {
        auto it = flows.find(e.id);
        if (it != flows.end()) send(it->second.fd, e.data.data(), e.data.size(), 0);
        break;
      }
      case kDown: {
        auto it = flows.find(e.id);
        if (it != flows.end())
          sendto(it->second.listener, e.data.data(), e.data.size(), 0,
                 reinterpret_cast<const sockaddr*>(&it->second.client.ss), it->second.client.len);
        break;
      }
    }
  }

  void Sweep() {
    auto now = Clock::now();
    for (auto it = flows.begin(); it != flows.end();) {
      if (now - it->second.used > kFlowIdle) {
        close(it->second.fd);
        flowOf.erase(it->second.key);
        it = flows.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Run(int netns) {
    if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) {
      owner->failures_++;
      return;
    }
    clockid_t cid;
    if (pthread_getcpuclockid(pthread_self(), &cid) == 0) {
      cpuClock = cid;
      hasClock = true;
    }
    auto lastSweep = Clock::now();
    epoll_event evs[256];
    while (!stop.load()) {
      int timeout = 1000;
      if (!events.empty()) {
        auto wait = events.top().due - Clock::now();
        long long ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
      }
      int n = epoll_wait(ep, evs, 256, timeout);
      for (int i = 0; i < n; ++i) {
        uint64_t tag = evs[i].data.u64;
        auto kind = static_cast<Kind>(tag >> 56);
        uint64_t v = tag & ((1ull << 56) - 1);
        switch (kind) {
          case kWake: {
            uint64_t x;
            [[maybe_unused]] ssize_t r = read(wake, &x, sizeof x);
            break;
          }
          case kTcpListen: AcceptAll(tcp[v]); break;
          case kUdpListen: FromClient(udp[v], static_cast<int>(v)); break;
          case kConnSide: ReadSide(v >> 1, static_cast<int>(v & 1), evs[i].events); break;
          case kFlow: FromServer(v); break;
        }
      }
      // Everything due, bounded so that the sockets are read again soon.
      for (int k = 0; k < 4096 && !events.empty() && events.top().due <= Clock::now(); ++k) {
        Event e = std::move(const_cast<Event&>(events.top()));
        events.pop();
        Due(e);
      }
      if (Clock::now() - lastSweep > std::chrono::seconds(1)) {
        Sweep();
        lastSweep = Clock::now();
      }
    }
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    finalCpu = static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  }
};

DelayProxy::DelayProxy(std::chrono::microseconds oneWay, int loops) : oneWay_(oneWay) {
  if (loops < 1) loops = 1;
  for (int i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>(this));
}

DelayProxy::~DelayProxy() { Stop(); }

void DelayProxy::Listen(const Route& r) {
  Addr at = Parse(r.listenAddress, r.listenPort);
  Addr up = Parse(r.upstreamAddress, r.upstreamPort);
  // One socket per loop on the same address: the kernel spreads clients.
  for (size_t i = 0; i < loops_.size(); ++i) {
    int fd = socket(at.ss.ss_family, (r.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (at.ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at.ss), at.len) != 0 || (!r.udp && listen(fd, 4096) != 0)) {
      int e = errno;
      close(fd);
      throw std::runtime_error("bind " + r.listenAddress + ":" + std::to_string(r.listenPort) + ": " +
                               std::strerror(e));
    }
    Loop& l = *loops_[i];
    epoll_event e{};
    e.events = EPOLLIN;
    if (r.udp) {
      e.data.u64 = Tag(kUdpListen, l.udp.size());
      l.udp.push_back({fd, up});
    } else {
      e.data.u64 = Tag(kTcpListen, l.tcp.size());
      l.tcp.push_back({fd, up});
    }
    epoll_ctl(l.ep, EPOLL_CTL_ADD, fd, &e);
  }
}

void DelayProxy::Start(int upstreamNetns) {
  for (auto& l : loops_) threads_.emplace_back([loop = l.get(), upstreamNetns] { loop->Run(upstreamNetns); });
}

void DelayProxy::Stop() {
  for (auto& l : loops_) {
    l->stop = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(l->wake, &one, sizeof one);
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

double DelayProxy::CpuSeconds() const {
  double s = 0;
  for (const auto& l : loops_) {
    if (l->finalCpu >= 0) {
      s += l->finalCpu;
      continue;
    }
    if (!l->hasClock) continue;
    timespec ts{};
    if (clock_gettime(l->cpuClock.load(), &ts) == 0) s += static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  }
  return s;
}

}  // namespace bench
