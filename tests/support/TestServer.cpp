#include "tests/support/TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/Ascii.h"

namespace {

std::string Strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

const char* ReasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int BoundSocket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string Serialize(const Reply& r) {
  std::string out;
  if (r.interim100) out += "HTTP/1.1 100 Continue\r\n\r\n";
  out += "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? ReasonOf(r.status) : r.reason) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : r.headers) {
    if (AsciiLowered(name) == "content-length") hasLength = true;
    out += name + ": " + value + "\r\n";
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(r.contentLength.value_or(r.body.size())) + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// Parses one request head ("line CRLF headers CRLF CRLF") into req.
void ParseHead(const std::string& head, Request& req) {
  std::size_t eol = head.find("\r\n");
  req.requestLine = head.substr(0, eol);
  std::size_t s1 = req.requestLine.find(' ');
  std::size_t s2 = s1 == std::string::npos ? std::string::npos : req.requestLine.find(' ', s1 + 1);
  req.method = req.requestLine.substr(0, s1);
  if (s1 != std::string::npos) req.target = req.requestLine.substr(s1 + 1, s2 == std::string::npos ? s2 : s2 - s1 - 1);
  if (s2 != std::string::npos) req.version = req.requestLine.substr(s2 + 1);
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      req.headers.emplace_back(line, "");
    } else {
      req.headers.emplace_back(line.substr(0, colon), Strip(line.substr(colon + 1)));
    }
  }
}

}  // namespace

// ---- Reply ----

Reply Reply::Ok(std::string body) { return Status(200, std::move(body)); }

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::Dropped(std::string partialBody, std::size_t announcedLength) {
  Reply r = Ok(std::move(partialBody));
  r.contentLength = announcedLength;
  r.closeAfter = true;
  return r;
}

Reply Reply::NotHttp(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  r.closeAfter = true;
  return r;
}

Reply Reply::Hangup() {
  Reply r;
  r.raw = std::string();
  r.closeAfter = true;
  return r;
}

Reply Reply::Silent() {
  Reply r;
  r.silent = true;
  return r;
}

Reply& Reply::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::SetCookie(std::string cookie) { return Header("Set-Cookie", std::move(cookie)); }
Reply& Reply::SetCookie2(std::string cookie) { return Header("Set-Cookie2", std::move(cookie)); }
Reply& Reply::WithInterim100() {
  interim100 = true;
  return *this;
}
Reply& Reply::After(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}
Reply& Reply::Close() {
  closeAfter = true;
  return *this;
}

// ---- Request / Connection ----

std::string Request::Path() const { return target.substr(0, target.find('?')); }

std::string Request::Header(const std::string& name) const {
  std::string want = AsciiLowered(name);
  for (const auto& [n, v] : headers)
    if (AsciiLowered(n) == want) return v;
  return {};
}

bool Request::HasHeader(const std::string& name) const {
  std::string want = AsciiLowered(name);
  for (const auto& h : headers)
    if (AsciiLowered(h.first) == want) return true;
  return false;
}

std::vector<std::string> Request::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

const Request& Connection::request() const {
  static const Request none;
  return requests.empty() ? none : requests.front();
}

// ---- TestServer ----

struct TestServer::Slot {
  Connection conn;
};

TestServer::TestServer() {
  default_ = Reply::Status(404, "Not Found");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  listenFd_ = BoundSocket(port_);
  if (listen(listenFd_, 16) != 0) throw std::runtime_error("listen failed");
  refuseFd_ = BoundSocket(refusePort_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  char b = 1;
  (void)!write(wakeWrite_, &b, 1);  // every poll in the server sees it from now on
  acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
  close(listenFd_);
  close(refuseFd_);
  close(wakeRead_);
  close(wakeWrite_);
}

std::string TestServer::Origin() const { return "http://" + HostHeader(); }
std::string TestServer::Url(const std::string& path) const { return Origin() + path; }
std::string TestServer::HostHeader() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestServer::RefusingUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(refusePort_) + path;
}

void TestServer::Serve(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  byPath_[path] = std::move(reply);
}

void TestServer::Enqueue(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(reply));
}

void TestServer::SetDefault(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(reply);
}

std::vector<Connection> TestServer::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Connection> out;
  for (const auto& s : slots_) out.push_back(s->conn);
  return out;
}

std::size_t TestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

std::vector<Request> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> out;
  for (const auto& s : slots_) out.insert(out.end(), s->conn.requests.begin(), s->conn.requests.end());
  return out;
}

bool TestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& s : slots_) count += s->conn.requests.size();
    return count >= n;
  });
}

void TestServer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.clear();
}

Reply TestServer::Choose(const Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue_.empty()) {
    Reply r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  auto it = byPath_.find(request.Path());
  return it != byPath_.end() ? it->second : default_;
}

bool TestServer::WaitReadable(int fd, int timeoutMs) const {
  pollfd p[2] = {{wakeRead_, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    int n = poll(p, fd < 0 ? 1 : 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[0].revents & POLLIN)) return false;
    return true;  // readable, or the time is up
  }
}

void TestServer::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(listenFd_, -1)) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto slot = std::make_shared<Slot>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    slots_.push_back(slot);
    handlers_.emplace_back([this, slot, fd] { Handle(slot, fd); });
    changed_.notify_all();
  }
}

void TestServer::Handle(std::shared_ptr<Slot> slot, int fd) {
  std::string pending;  // received bytes not yet parsed
  // Reads more bytes into pending; false when the peer closed or we stop.
  auto readMore = [&]() -> bool {
    if (!WaitReadable(fd, -1)) return false;
    char buf[16384];
    ssize_t n;
    do n = recv(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      slot->conn.closedByPeer = true;
      changed_.notify_all();
      return false;
    }
    slot->conn.raw.append(buf, static_cast<std::size_t>(n));
    pending.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
    return true;
  };
  // Sends every byte unless the peer goes away or we stop.
  auto sendAll = [&](const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      pollfd p[2] = {{wakeRead_, POLLIN, 0}, {fd, POLLOUT, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents & POLLIN) return;
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  };
  auto sleepFor = [&](std::chrono::milliseconds d) -> bool {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      if (!WaitReadable(-1, static_cast<int>(left.count()))) return false;
    }
  };

  // Serves requests on the connection until it ends.
  auto serve = [&] {
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
        if (!readMore()) return;
      Request req;
      ParseHead(pending.substr(0, headEnd), req);
      pending.erase(0, headEnd + 4);
      std::size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
      while (pending.size() < length)
        if (!readMore()) return;
      req.body = pending.substr(0, length);
      pending.erase(0, length);

      Reply reply = Choose(req);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->conn.requests.push_back(req);
        changed_.notify_all();
      }
      if (reply.delay.count() > 0 && !sleepFor(reply.delay)) return;
      if (reply.silent) {
        while (readMore()) {
        }
        return;
      }
      sendAll(reply.raw ? *reply.raw : Serialize(reply));
      if (reply.closeAfter) return;
    }
  };
  serve();
  close(fd);
}
