#pragma once
// A loopback TCP listener of the test's own: counts the connections it
// accepts and plays a fixed behaviour on each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace checks::test {

class Listener {
 public:
  enum class Mode {
    Silent,      // greets, then reads and says nothing
    EndlessLine  // greets, then answers EHLO with a line that never ends
  };

  explicit Listener(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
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
    Send(c, "220 listener.test ESMTP\r\n");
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
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

}  // namespace checks::test
