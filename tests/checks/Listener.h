#pragma once
// A loopback TCP listener of the test's own: counts the connections it
// accepts and plays a fixed behaviour on each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace checks::test {

// A listening TCP socket on 127.0.0.1 at a free port.
inline int ListenOnLoopback(uint16_t* port, int backlog = 8) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

class Listener {
 public:
  enum class Mode {
    Silent,      // greets, then reads and says nothing
    EndlessLine,  // greets, then answers EHLO with a line that never ends
    Script,      // greets, then answers each line as the script says
    Mute         // accepts and never says a word
  };
  // The reply to one line the client sent (without its CRLF); "" closes.
  using Reply = std::function<std::string(const std::string& line)>;

  explicit Listener(Mode mode, Reply script = {}) : mode_(mode), script_(std::move(script)) {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }
  size_t BytesSent() const { return sent_; }
  // Every byte clients sent, as received.
  std::string Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      Play(c);
      close(c);
    }
  }
  void Play(int c) {
    if (mode_ != Mode::Mute) Send(c, "220 listener.test ESMTP\r\n");
    char buf[512];
    if (mode_ == Mode::EndlessLine) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0 || recv(c, buf, sizeof buf, 0) <= 0) return;
      Send(c, "250-");
      std::string chunk(16384, 'x');
      // Bounded: far past any ceiling a test sets, then the listener gives up.
      for (int i = 0; i < 4096 && !stop_; ++i) {
        if (!Send(c, chunk)) return;
      }
      return;
    }
    if (mode_ == Mode::Script) {
      std::string pending;
      for (int lines = 0; lines < 200 && !stop_;) {
        pollfd p{c, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r <= 0) continue;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.append(buf, static_cast<size_t>(n));
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find("\r\n")) != std::string::npos; ++lines) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 2);
          std::string reply = script_(line);
          if (reply.empty() || !Send(c, reply)) return;
        }
      }
      return;
    }
    // Silent: read whatever comes until the peer leaves or the test ends.
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r > 0 && recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }
  bool Send(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
      sent_ += static_cast<size_t>(n);
    }
    return true;
  }

  Mode mode_;
  Reply script_;
  mutable std::mutex mu_;
  std::string received_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

}  // namespace checks::test
