// The real sorvane-server's HTTP front against slow, greedy and oversized
// clients: real sockets on loopback (several 127.0.x.y source addresses),
// bounded in count and time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connected socket from the given loopback source address; -1 on failure.
int Connect(int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// What arrives until the server closes or the wait ends; *closed tells which.
std::string ReadUntilClosed(int fd, milliseconds wait, bool* closed = nullptr) {
  std::string data;
  auto end = Clock::now() + wait;
  if (closed) *closed = false;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Posts from a source address and waits for the whole reply (the server
// closes after "Connection: close").
std::string PostFrom(int port, const std::string& source, const std::string& body) {
  int fd = Connect(port, source);
  if (fd < 0) return "connect failed";
  std::string req = ClientRequest(port, body);
  req.replace(req.find("Connection: keep-alive"), 22, "Connection: close");
  SendAll(fd, req);
  std::string reply = ReadUntilClosed(fd, milliseconds(5000));
  close(fd);
  return reply;
}

long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string WithLimits(const std::string& limits) { return std::string(kLoopbackConfig) + "[limits]\n" + limits; }

TEST(ServerFront, SlowClientsLeaveNormalRequestsAnswered) {
  TempWorkDir dir;
  ServerProcess server;
  int port = server.Port();
  // 256 clients from 16 addresses, each sending its request a byte a second.
  std::vector<int> slow;
  for (int a = 1; a <= 16; ++a) {
    for (int i = 0; i < 16; ++i) {
      int fd = Connect(port, "127.0.3." + std::to_string(a));
      if (fd >= 0) slow.push_back(fd);
    }
  }
  ASSERT_EQ(slow.size(), 256u);
  const std::string request = ClientRequest(port, "Operation=getnews");
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    for (size_t at = 0; at < request.size() && !stop; ++at) {
      for (int fd : slow) send(fd, &request[at], 1, MSG_NOSIGNAL);
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::this_thread::sleep_for(milliseconds(1500));
  milliseconds worst{0};
  for (int i = 0; i < 8; ++i) {
    auto start = Clock::now();
    std::string reply = PostFrom(port, "127.0.0.1", "Operation=getnews");
    worst = std::max(worst, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    EXPECT_NE(reply.find("\r\n\r\nNewsID=0\r\nNews=\r\n"), std::string::npos) << reply;
    std::this_thread::sleep_for(milliseconds(200));
  }
  stop = true;
  dribble.join();
  for (int fd : slow) close(fd);
  EXPECT_LT(worst, milliseconds(1000)) << "slowest answer beside 256 slow clients";
}

TEST(ServerFront, AWholeRequestHasADeadline) {
  TempWorkDir dir;
  dir.WriteFile("front.toml", WithLimits("request_seconds = 2\n"));
  ServerProcess server({"--config", "front.toml"});
  int fd = Connect(server.Port(), "127.0.0.1");
  ASSERT_GE(fd, 0);
  // A byte every 300 ms keeps every read short but never ends the request.
  const std::string request = ClientRequest(server.Port(), "Operation=getnews");
  auto start = Clock::now();
  bool closed = false;
  std::string reply;
  for (size_t at = 0; at < request.size() && !closed && Clock::now() - start < std::chrono::seconds(8); ++at) {
    send(fd, &request[at], 1, MSG_NOSIGNAL);
    reply += ReadUntilClosed(fd, milliseconds(300), &closed);
  }
  auto took = Clock::now() - start;
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(ServerFront, TheBodyLimitHoldsHoweverTheBodyIsFramed) {
  TempWorkDir dir;
  ServerProcess server;
  int port = server.Port();
  std::string head = "POST /Test/kt_pelto.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string headers;
    std::string expect;  // status line start
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 413 "},
      {"no length", "", "HTTP/1.1 411 "},
      {"length and chunked", "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    int fd = Connect(port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    SendAll(fd, head + c.headers + "\r\n");
    // Up to 500 MiB of body in 1 MiB chunks, until the server stops taking it.
    std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    size_t sent = 0;
    for (int i = 0; i < 500; ++i) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 2000) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
      ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    std::string reply = ReadUntilClosed(fd, milliseconds(3000));
    close(fd);
    EXPECT_LT(sent, 64u << 20) << c.what << ": the server kept reading";
    // The reply may be lost to the reset of a body still on its way.
    if (!reply.empty()) {
      EXPECT_EQ(reply.rfind(c.expect, 0), 0u) << c.what << ": " << reply;
    }
  }

  // "Expect: 100-continue" with a body over the limit: refused before any body byte.
  int fd = Connect(port, "127.0.0.1");
  ASSERT_GE(fd, 0);
  SendAll(fd, head + "Content-Length: 524288000\r\nExpect: 100-continue\r\n\r\n");
  std::string refused = ReadUntilClosed(fd, milliseconds(3000));
  close(fd);
  EXPECT_EQ(refused, "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");

  // A chunked body within the limit is a request like any other.
  fd = Connect(port, "127.0.0.1");
  SendAll(fd, head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n9\r\nOperation\r\n8\r\n=getnews\r\n0\r\n\r\n");
  std::string ok = ReadUntilClosed(fd, milliseconds(3000));
  close(fd);
  EXPECT_NE(ok.find("\r\n\r\nNewsID=0\r\nNews=\r\n"), std::string::npos) << ok;

  long peak = PeakKib(server.Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 100 * 1024) << "peak resident KiB";
}

TEST(ServerFront, ConnectionsPerClientAddressAreCapped) {
  TempWorkDir dir;
  dir.WriteFile("front.toml", WithLimits("connections_per_address = 4\n"));
  ServerProcess server({"--config", "front.toml"});
  int port = server.Port();
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(port, "127.0.4.1"));
  std::this_thread::sleep_for(milliseconds(200));
  // The fifth from that address is closed at once without an answer.
  int extra = Connect(port, "127.0.4.1");
  ASSERT_GE(extra, 0);
  SendAll(extra, ClientRequest(port, "Operation=getnews"));
  bool closed = false;
  std::string got = ReadUntilClosed(extra, milliseconds(2000), &closed);
  close(extra);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.find("NewsID"), std::string::npos) << got;
  // Another address is served.
  EXPECT_NE(PostFrom(port, "127.0.4.2", "Operation=getnews").find("NewsID=0"), std::string::npos);
  for (int fd : held) close(fd);
  // And the address again once its connections are gone.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_NE(PostFrom(port, "127.0.4.1", "Operation=getnews").find("NewsID=0"), std::string::npos);
}

TEST(ServerFront, AFloodOfApplicationsFromOneAddressCreatesFewServices) {
  TempWorkDir dir;
  dir.WriteFile("front.toml", WithLimits("applications_per_hour = 5\n"));
  ServerProcess server({"--config", "front.toml", "--db", "flood.db"});
  const std::string body =
      "DomainName=mail.example.com&OldDomainName=&SMTPIp=smtp.example.com&POP3Ip=&TestUser=&TestPass=&ServiceID=&"
      "Email=admin@example.com&Qq=1&Msn=&Phone=&LinkMan=x&Operation=register";
  int limited = 0;
  auto end = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 2000 && Clock::now() < end; ++i) {
    if (Post(server.Port(), body).rfind("error=register_limit_reached#", 0) == 0) ++limited;
  }
  EXPECT_GE(limited, 1900);
  CommandResult list = RunServer({"list", "--db", "flood.db"});
  const std::regex id("\\bSV[A-Z2-9]{20}  ");
  EXPECT_EQ(std::distance(std::sregex_iterator(list.out.begin(), list.out.end(), id), std::sregex_iterator()), 5)
      << list.out;
}

}  // namespace
