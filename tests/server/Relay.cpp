/*
 * Runs a small SMTP server on loopback, in one background thread. Start binds the socket and
 * launches Serve, which accepts one connection at a time and hands each to Session; Session reads
 * commands and replies through Conn and queues what DATA delivers. The message list is shared with
 * the test's thread under the mutex, the stop flag and connection count are atomics. Port and
 * messages outlive a Stop, so a restarted relay carries on with both.
 */
#include "tests/server/Relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

// One connection, plain until TLS starts.
struct Conn {
  int fd;
  // Once set, Read and Write go through TLS, and Session changes what it offers and accepts.
  SSL* ssl = nullptr;
  std::string buffer;

  // Returns the next line without its CR LF. Bytes after it stay in the buffer for the next call,
  // so commands that arrive together are handed out one by one. False means ten seconds of
  // silence, a closed connection or an error.
  bool Read(std::string& line) {
    for (int rounds = 0; rounds < 10000; ++rounds) {
      size_t nl = buffer.find("\r\n");
      if (nl != std::string::npos) {
        line = buffer.substr(0, nl);
        buffer.erase(0, nl + 2);
        return true;
      }
      // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
      // for them; it would wait for data that is already here.
      if (!ssl || SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
      }
      char buf[4096];
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(recv(fd, buf, sizeof buf, 0));
      if (n <= 0) return false;
      buffer.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  void Write(const std::string& text) {
    std::string out = text + "\r\n";
    if (ssl) {
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    } else {
      send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
  bool StartTls(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_accept(ssl) == 1;
  }
};

}  // namespace

// The key is written without a passphrase, as TestRelay loads it unattended. True means the
// command exited with status 0.
bool MakeCertificate(const std::string& name, const std::string& cert, const std::string& key) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                    " -out " + cert + " -subj /CN=" + name + " -addext subjectAltName=DNS:" + name +
                    ",IP:127.0.0.1 -days 1 >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TestRelay::TestRelay(std::string cert, std::string key, bool implicitTls)
    : cert_(std::move(cert)), key_(std::move(key)), implicit_(implicitTls) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("relay certificate cannot be loaded");
  // Last, because the new thread may use ctx_ at once.
  Start();
}

TestRelay::~TestRelay() {
  // Joins the thread before the context it uses is freed.
  Stop();
  SSL_CTX_free(ctx_);
}

void TestRelay::Start() {
  if (listenFd_ >= 0) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restart bind the same port while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Zero on the first start, so the kernel picks a free port; getsockname reads it back and later
  // starts ask for that one.
  a.sin_port = htons(static_cast<uint16_t>(port_));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    throw std::runtime_error("relay cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listenFd_ = fd;
  // Reset before the thread exists, or Serve would leave its loop at once after a restart.
  stop_ = false;
  thread_ = std::thread([this, fd] { Serve(fd); });
}

void TestRelay::Stop() {
  if (listenFd_ < 0) return;
  stop_ = true;
  // Serve looks at the flag between connections, so a session under way runs to its end first.
  thread_.join();
  close(listenFd_);
  listenFd_ = -1;
}

std::vector<std::string> TestRelay::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void TestRelay::Serve(int listenFd) {
  while (!stop_) {
    pollfd p{listenFd, POLLIN, 0};
    // The 100 ms limit is what lets an idle relay notice stop_.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Session(fd);
    close(fd);
  }
}

void TestRelay::Session(int fd) {
  Conn c{fd, nullptr, {}};
  if (implicit_ && !c.StartTls(ctx_)) return;
  c.Write("220 relay.test ESMTP");
  std::string line, data;
  bool inData = false, authed = false;
  // Bounded: a session ends after a few hundred commands at most.
  for (int n = 0; n < 100000 && c.Read(line); ++n) {
    if (inData) {
      if (line == ".") {
        inData = false;
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(data);
        c.Write("250 2.0.0 queued");
      } else {
        // Undoes SMTP dot stuffing: "..a" is stored as ".a", while a lone "." has ended the
        // message above.
        data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
      }
      continue;
    }
    std::string verb = line.substr(0, line.find(' '));
    for (char& ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (verb == "EHLO") {
      // AUTH is offered once TLS is on, STARTTLS before that, so a client has to greet again after
      // the handshake.
      c.Write(c.ssl ? "250-relay.test\r\n250 AUTH PLAIN" : "250-relay.test\r\n250 STARTTLS");
    } else if (verb == "STARTTLS" && !c.ssl) {
      c.Write("220 go ahead");
      if (!c.StartTls(ctx_)) break;
    } else if (verb == "AUTH" && c.ssl) {
      // Any login will do; without an initial response, one is asked for.
      if (line.find(' ', 5) == std::string::npos) {
        c.Write("334 ");
        if (!c.Read(line)) break;
      }
      authed = true;
      c.Write("235 2.7.0 ok");
    } else if (verb == "MAIL" && authed) {
      data.clear();
      c.Write("250 ok");
    } else if (verb == "RCPT" && authed) {
      c.Write("250 ok");
    } else if (verb == "DATA" && authed) {
      inData = true;
      c.Write("354 go");
    } else if (verb == "QUIT") {
      c.Write("221 bye");
      break;
    } else {
      c.Write("530 5.7.0 not now");
    }
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
}
