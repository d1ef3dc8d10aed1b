/*
 * Serves HTTP/1.x, plain or over TLS, from one epoll thread that owns the connections and a pool
 * of threads that runs the handler. Drive moves a connection through reading, handling, writing
 * and draining; Dispatch queues a complete request, a worker puts the reply in done and wakes the
 * loop, and Finish sends it. One mutex guards the two queues, the pool's stop flag and swaps of
 * the TLS context. Bind must succeed before Run, which returns after Stop or when epoll fails.
 */
#include "server/front/Front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

// The cast matters: tolower is undefined for negative char values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Headers in the order and form the client has always seen: alphabetical,
// "Connection: close" on the last reply of a connection, "Keep-Alive" otherwise.
std::string FormatReply(const FrontReply& r, bool close, const FrontOptions& o) {
  // Content-Length counts the body's bytes; on a kept connection it is how the client finds the
  // end of the reply.
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  if (!close)
    out += "Keep-Alive: timeout=" + std::to_string(o.idleSeconds) + ", max=" +
           std::to_string(o.requestsPerConnection) + "\r\n";
  if (!r.setCookie.empty()) out += "Set-Cookie: " + r.setCookie + "\r\n";
  return out + "\r\n" + r.body;
}

// The usual round is Reading, Handling, Writing and back to Reading. A refused request skips the
// handler, and a closing reply leads from Writing to Draining.
enum class Phase { Reading, Handling, Writing, Draining };
// ParseHead answers More even when the head is complete, since the body is still to be parsed;
// headDone tells the two cases apart. Failed leaves the reply's status in failStatus.
enum class Parsed { More, Complete, Failed };

// What one connection must remember between calls of Drive. Workers never touch it: they get a
// FrontRequest and the id.
struct Conn {
  uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string client;
  Phase phase = Phase::Reading;
  // Set on accept, at the first byte of a request, after a kept reply and when draining starts;
  // Expire acts on it.
  Clock::time_point deadline;
  bool started = false;  // a byte of the current request came
  int served = 0;
  // in holds bytes received but not yet parsed, and out is sent from outPos on.
  std::string in, out;
  size_t outPos = 0;
  bool closeAfter = false;
  size_t drained = 0;

  // The request being read.
  bool headDone = false;
  std::string method, target;
  bool close = false, chunked = false, expectContinue = false, continued = false;
  size_t length = 0;
  std::string cookie, body;
  int chunkState = 0;  // 0 size line, 1 data, 2 CRLF after data, 3 trailers
  size_t chunkLeft = 0;
  int failStatus = 0;

  // Leaves in alone, because it may already hold the start of the next request. served also stays,
  // as it counts over the whole connection.
  void NextRequest() {
    headDone = started = close = chunked = expectContinue = continued = false;
    method.clear();
    target.clear();
    cookie.clear();
    body.clear();
    length = chunkLeft = 0;
    chunkState = failStatus = 0;
  }
};

// Bytes read: >0; 0 at the end; -1 would block; -2 failed.
ssize_t ReadSome(Conn& c, char* buf, size_t n) {
  if (c.ssl) {
    // SSL_get_error also looks at the thread's error queue, so an old entry there could turn a
    // mere wait into a failure.
    ERR_clear_error();
    int r = SSL_read(c.ssl, buf, static_cast<int>(n));
    if (r > 0) return r;
    int e = SSL_get_error(c.ssl, r);
    // TLS may need to write in order to read, for instance during the handshake. The socket is
    // registered for both directions, so either event resumes it.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
  }
  ssize_t r = recv(c.fd, buf, n, 0);
  if (r >= 0) return r;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

ssize_t WriteSome(Conn& c, const char* buf, size_t n) {
  if (c.ssl) {
    ERR_clear_error();
    int r = SSL_write(c.ssl, buf, static_cast<int>(n));
    if (r > 0) return r;
    int e = SSL_get_error(c.ssl, r);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : -2;
  }
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
  // would end the process.
  ssize_t r = send(c.fd, buf, n, MSG_NOSIGNAL);
  if (r >= 0) return r;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

// Eighteen digits stay below 2^63, so the caller's stoull cannot overflow. A sign, a blank or a
// list such as "5, 5" is rejected.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

Parsed Fail(Conn& c, int status) {
  c.failStatus = status;
  return Parsed::Failed;
}

Parsed ParseHead(Conn& c, const FrontOptions& o) {
  size_t end = c.in.find("\r\n\r\n");
  // Without an end of head yet, the limit is applied to what has piled up, so endless headers are
  // cut off.
  if (end == std::string::npos) return c.in.size() > o.maxHead ? Fail(c, 431) : Parsed::More;
  if (end > o.maxHead) return Fail(c, 431);
  std::string head = c.in.substr(0, end);
  // Whatever follows the blank line stays in the input: body bytes, or the next request.
  c.in.erase(0, end + 4);
  c.headDone = true;

  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // The target lies between the first and the last space. "GET /a HTTP/1.1" gives "/a"; a line
  // with a single space has s1 == s2 and is refused.
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return Fail(c, 400);
  c.method = line.substr(0, s1);
  c.target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string version = line.substr(s2 + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return Fail(c, 400);
  if (c.target.empty() || c.target[0] != '/') return Fail(c, 400);

  bool hasLength = false, hasEncoding = false;
  std::string encoding;
  // pos stands on the line end before the next header, hence the "+ 2" below. With no headers it
  // is npos and the loop is skipped.
  size_t pos = lineEnd;
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    size_t colon = h.find(':');
    // A leading blank would be a folded continuation of the previous header; folding is refused,
    // not joined.
    if (colon == std::string::npos || colon == 0 || h[0] == ' ' || h[0] == '\t') return Fail(c, 400);
    std::string name = Lower(h.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return Fail(c, 400);
    std::string value = Trim(h.substr(colon + 1));
    if (name == "content-length") {
      if (!AllDigits(value)) return Fail(c, 400);
      size_t v = std::stoull(value);
      // A repeated length is accepted only if it agrees with the first.
      if (hasLength && v != c.length) return Fail(c, 400);
      c.length = v;
      hasLength = true;
    } else if (name == "transfer-encoding") {
      encoding = Lower(value);
      hasEncoding = true;
    } else if (name == "connection") {
      if (Lower(value).find("close") != std::string::npos) c.close = true;
    } else if (name == "expect") {
      if (Lower(value) != "100-continue") return Fail(c, 400);
      // Only HTTP/1.1 knows the interim "100 Continue" reply, so a 1.0 client gets none.
      c.expectContinue = version == "HTTP/1.1";
    } else if (name == "cookie") {
      c.cookie += (c.cookie.empty() ? "" : "; ") + value;
    }
  }
  // A body framed two ways could be read differently by a proxy in front.
  if (hasEncoding && hasLength) return Fail(c, 400);
  if (hasEncoding) {
    if (encoding != "chunked") return Fail(c, 501);
    c.chunked = true;
  } else if (!hasLength && c.method == "POST") {
    return Fail(c, 411);
  }
  // A chunked request passes here with length 0; ParseBody applies the limit to it chunk by chunk.
  if (c.length > o.maxBody) return Fail(c, 413);
  return Parsed::More;
}

// Moves body bytes from the input as they come, so that no framing can make
// the server hold more than the limit.
Parsed ParseBody(Conn& c, const FrontOptions& o) {
  if (!c.chunked) {
    // Takes no more than the declared length, so a following request stays in the input. With
    // length 0 the body is complete at once.
    size_t take = std::min(c.in.size(), c.length - c.body.size());
    c.body.append(c.in, 0, take);
    c.in.erase(0, take);
    return c.body.size() == c.length ? Parsed::Complete : Parsed::More;
  }
  // For "5\r\nhello\r\n0\r\n\r\n", state 0 reads 5, state 1 copies "hello", state 2 takes the
  // empty line, state 0 reads 0 and state 3 ends at the blank line. The state is kept in c, so
  // input may break off anywhere.
  while (true) {
    if (c.chunkState == 0 || c.chunkState == 2 || c.chunkState == 3) {
      size_t eol = c.in.find("\r\n");
      if (eol == std::string::npos) return c.in.size() > 1024 ? Fail(c, 400) : Parsed::More;
      std::string line = c.in.substr(0, eol);
      c.in.erase(0, eol + 2);
      if (c.chunkState == 2) {
        if (!line.empty()) return Fail(c, 400);
        c.chunkState = 0;
        continue;
      }
      if (c.chunkState == 3) {
        if (line.empty()) return Parsed::Complete;
        continue;  // a trailer field, not kept
      }
      // Anything after ";" is a chunk extension and is ignored.
      std::string size = line.substr(0, line.find(';'));
      size = Trim(size);
      // Eight hex digits are at most FFFFFFFF, which fits unsigned long, so stoul cannot throw.
      if (size.empty() || size.size() > 8 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return Fail(c, 400);
      c.chunkLeft = std::stoul(size, nullptr, 16);
      if (c.chunkLeft == 0) {
        c.chunkState = 3;
        continue;
      }
      // Checked on the announced size, before any of the chunk's data is stored.
      if (c.body.size() + c.chunkLeft > o.maxBody) return Fail(c, 413);
      c.chunkState = 1;
    }
    if (c.chunkState == 1) {
      size_t take = std::min(c.in.size(), c.chunkLeft);
      c.body.append(c.in, 0, take);
      c.in.erase(0, take);
      c.chunkLeft -= take;
      if (c.chunkLeft > 0) return Parsed::More;
      c.chunkState = 2;
    }
  }
}

// Returns null on any failure, a key that does not match the certificate included, and frees the
// context first.
SSL_CTX* LoadTls(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    return nullptr;
  }
  // Partial writes let SSL_write report progress that Drive adds to outPos. The second mode lifts
  // OpenSSL's demand that a retry pass the same buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

// While Run is going, the connection maps belong to its thread and need no lock; jobs, done,
// poolStopping and tls are shared and used under mutex.
struct Front::Impl {
  FrontOptions options;
  Handler handler;
  int listenFd = -1, epollFd = -1, wakeFd = -1;
  SSL_CTX* tls = nullptr;
  std::atomic<bool> stopping{false};

  // Keyed by id, not descriptor, because the system reuses descriptor numbers. A late event or
  // reply for a closed connection then finds nothing instead of another client.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::unordered_map<int, uint64_t> byFd;
  // Open connections per client address; an entry goes when its count reaches zero, so the map
  // does not grow with past clients.
  std::map<std::string, int> perAddress;
  uint64_t nextId = 1;

  // The pool: complete requests in, replies out.
  struct Job {
    uint64_t conn;
    FrontRequest request;
  };
  struct Done {
    uint64_t conn;
    FrontReply reply;
  };
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> jobs;
  std::deque<Done> done;
  bool poolStopping = false;
  std::vector<std::thread> pool;

  ~Impl() {
    // The workers go first, since they still write to wakeFd.
    StopPool();
    for (auto& [id, c] : conns) Release(*c);
    if (listenFd >= 0) close(listenFd);
    if (epollFd >= 0) close(epollFd);
    if (wakeFd >= 0) close(wakeFd);
    if (tls) SSL_CTX_free(tls);
  }

  void Wake() {
    uint64_t one = 1;
    // The eventfd adds up wakes, so several may arrive as one event. A write that would overflow
    // the counter fails, but the descriptor is readable then anyway.
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }

  // Waits for handlers under way but leaves queued jobs unhandled. Clearing the pool lets both Run
  // and the destructor call it.
  void StopPool() {
    {
      // Setting the flag under the lock keeps a worker from missing the notification between its
      // test and its sleep.
      std::lock_guard<std::mutex> lock(mutex);
      poolStopping = true;
    }
    work.notify_all();
    for (std::thread& t : pool) t.join();
    pool.clear();
  }

  void Worker() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      work.wait(lock, [&] { return poolStopping || !jobs.empty(); });
      if (poolStopping) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      // The handler runs unlocked, so several threads may be inside it at once and it must allow
      // that.
      lock.unlock();
      FrontReply reply;
      try {
        reply = handler(job.request);
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it becomes a
        // 500 reply.
        reply = FrontReply{500, "text/plain", "internal error\r\n", ""};
      }
      lock.lock();
      done.push_back({job.conn, std::move(reply)});
      Wake();
    }
  }

  void Release(Conn& c) {
    if (c.ssl) SSL_free(c.ssl);
    if (c.fd >= 0) close(c.fd);
    c.ssl = nullptr;
    c.fd = -1;
  }

  void Drop(Conn& c) {
    auto at = perAddress.find(c.client);
    if (at != perAddress.end() && --at->second <= 0) perAddress.erase(at);
    // Must come before Release, which sets fd to -1.
    byFd.erase(c.fd);
    Release(c);
    conns.erase(c.id);  // c is gone after this
  }

  void Accept() {
    // Takes connections until accept4 fails. The listening socket is level-triggered, so any still
    // waiting are reported again.
    while (true) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      char text[INET6_ADDRSTRLEN] = "";
      if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
      else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
      std::string client = text;
      // Looking up a new address creates an entry with 0, which is why the refusal below erases
      // it. With a limit of 2, the third connection finds 2 and is refused.
      int& mine = perAddress[client];
      if (static_cast<int>(conns.size()) >= options.connections || mine >= options.connectionsPerAddress) {
        if (mine == 0) perAddress.erase(client);
        close(fd);  // refused at once: it holds nothing of ours
        continue;
      }
      ++mine;
      auto c = std::make_unique<Conn>();
      c->id = nextId++;
      c->fd = fd;
      c->client = client;
      c->deadline = Clock::now() + std::chrono::seconds(options.requestSeconds);
      SSL_CTX* ctx;
      {
        std::lock_guard<std::mutex> lock(mutex);  // a reload may swap it
        ctx = tls;
        if (ctx) c->ssl = SSL_new(ctx);  // holds its own reference to ctx
      }
      if (ctx) {
        if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
          // c is not in conns yet, so Drop does not apply and the count is taken back by hand.
          if (--mine == 0) perAddress.erase(client);
          Release(*c);
          continue;
        }
        SSL_set_accept_state(c->ssl);
      }
      epoll_event ev{};
      // Edge-triggered for both directions, so the registration never changes, but Drive must go
      // on until a call would block or it loses an event.
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
      ev.data.u64 = c->id;
      Conn& ref = *c;
      conns[c->id] = std::move(c);
      byFd[fd] = ref.id;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        Drop(ref);
        continue;
      }
      Drive(ref.id);
    }
  }

  // Only queues the reply; the sending is done by Drive's loop.
  void Answer(Conn& c, const FrontReply& reply, bool close) {
    c.closeAfter = close;
    c.out += FormatReply(reply, close, options);
    c.phase = Phase::Writing;
  }

  // Always closes, since after a bad request it may be unclear where the next one starts.
  void Refuse(Conn& c, int status) { Answer(c, FrontReply{status, "", "", ""}, true); }

  // Carries a connection as far as it goes without blocking.
  void Drive(uint64_t id) {
    // A missing id is normal: an earlier event of the same batch may have dropped the connection.
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    char buf[16384];
    while (true) {
      // Anything to send goes first (also "100 Continue" while reading).
      while (c.outPos < c.out.size()) {
        ssize_t n = WriteSome(c, c.out.data() + c.outPos, c.out.size() - c.outPos);
        if (n == -1) return;
        if (n < 0) return Drop(c);
        c.outPos += static_cast<size_t>(n);
      }
      c.out.clear();
      c.outPos = 0;

      // Input that comes now is left unread and its edge is spent; the Drive call in Finish picks
      // it up.
      if (c.phase == Phase::Handling) return;
      if (c.phase == Phase::Writing) {
        ++c.served;
        if (c.closeAfter) {
          // Read what the client still sends for a moment, so that it sees
          // the reply rather than a reset.
          if (!c.ssl) shutdown(c.fd, SHUT_WR);
          c.phase = Phase::Draining;
          c.deadline = Clock::now() + std::chrono::seconds(1);
          continue;
        }
        // The loop goes on with bytes already in c.in before it reads, because no event would
        // announce a request that came along with the last one.
        c.phase = Phase::Reading;
        c.NextRequest();
        c.deadline = Clock::now() + std::chrono::seconds(options.idleSeconds);
        continue;
      }
      if (c.phase == Phase::Draining) {
        ssize_t n = ReadSome(c, buf, sizeof buf);
        if (n == -1) return;
        // The deadline limits the time spent draining and this the amount: with maxBody 1000, more
        // than 4000 bytes end it.
        if (n <= 0 || (c.drained += static_cast<size_t>(n)) > 4 * options.maxBody) return Drop(c);
        continue;
      }

      // Reading: take what came, then look for more.
      if (!c.in.empty()) {
        // The first byte replaces the idle deadline with the request's own. Later bytes do not
        // extend it, so a trickling client still runs out of time.
        if (!c.started) {
          c.started = true;
          c.deadline = Clock::now() + std::chrono::seconds(options.requestSeconds);
        }
        Parsed p = Parsed::More;
        if (!c.headDone) p = ParseHead(c, options);
        if (p == Parsed::More && c.headDone) p = ParseBody(c, options);
        if (p == Parsed::Failed) {
          Refuse(c, c.failStatus);
          continue;
        }
        if (p == Parsed::Complete) {
          Dispatch(c);
          continue;
        }
        // Sent only while the body is incomplete and the input used up; continued limits it to
        // once per request.
        if (c.headDone && c.expectContinue && !c.continued && c.in.empty()) {
          c.continued = true;
          c.out = "HTTP/1.1 100 Continue\r\n\r\n";
          continue;
        }
      }
      ssize_t n = ReadSome(c, buf, sizeof buf);
      if (n == -1) return;
      if (n <= 0) return Drop(c);
      c.in.append(buf, static_cast<size_t>(n));
    }
  }

  void Dispatch(Conn& c) {
    FrontRequest r;
    r.method = c.method;
    // The handler gets the path without its query string: "/a?b=1" becomes "/a".
    r.path = c.target.substr(0, c.target.find('?'));
    r.client = c.client;
    r.cookie = c.cookie;
    r.body = std::move(c.body);
    c.body.clear();
    c.phase = Phase::Handling;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A full queue is answered with 503 at once, so waiting requests cannot pile up in memory.
      if (jobs.size() < options.queued) {
        jobs.push_back({c.id, std::move(r)});
        work.notify_one();
        return;
      }
    }
    Refuse(c, 503);
  }

  void Finish() {
    std::deque<Done> ready;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Swapping keeps the lock short: replies are sent without holding up the workers.
      ready.swap(done);
    }
    for (Done& d : ready) {
      auto it = conns.find(d.conn);
      // The connection may have been dropped while its handler ran; the reply is then discarded.
      if (it == conns.end() || it->second->phase != Phase::Handling) continue;
      Conn& c = *it->second;
      // served rises only once a reply is written, hence the "+ 1": with a limit of 100, the
      // hundredth reply finds 99 and closes.
      Answer(c, d.reply, c.close || c.served + 1 >= options.requestsPerConnection);
      Drive(d.conn);
    }
  }

  // Connections past their deadline: a request under way is told 408, an
  // idle or draining one is closed.
  void Expire() {
    Clock::time_point now = Clock::now();
    // Ids are collected first because Drop erases from conns, which would break the loop over it.
    std::vector<uint64_t> late;
    for (auto& [id, c] : conns) {
      if (c->deadline <= now) late.push_back(id);
    }
    for (uint64_t id : late) {
      Conn& c = *conns[id];
      // An empty out makes sure the 408 does not land in the middle of an unsent "100 Continue".
      if (c.phase == Phase::Reading && c.started && c.outPos == 0 && c.out.empty()) {
        Refuse(c, 408);
        c.deadline = now + std::chrono::seconds(1);
        Drive(id);
      } else {
        Drop(c);
      }
    }
  }
};

Front::Front(FrontOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->epollFd = epoll_create1(EPOLL_CLOEXEC);
  impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Defined here because destroying impl_ needs the complete Impl.
Front::~Front() = default;

// Returns the port in use, or 0 with a short word in why. TLS files are loaded first, so a bad
// certificate opens no socket.
int Front::Bind(std::string* why) {
  Impl& m = *impl_;
  const FrontOptions& o = m.options;
  if (!o.tlsCert.empty()) {
    m.tls = LoadTls(o.tlsCert, o.tlsKey);
    if (!m.tls) {
      if (why) *why = "tls";
      return 0;
    }
  }
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string port = std::to_string(o.port);
  if (getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    if (why) *why = "address";
    return 0;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second server share the port.
  int yes = 1;
  bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
            bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 1024) == 0;
  freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) close(fd);
    if (why) *why = "bind";
    return 0;
  }
  // With port 0 the system picks one, so the real number is read back.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  m.listenFd = fd;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

bool Front::Run() {
  Impl& m = *impl_;
  if (m.epollFd < 0 || m.wakeFd < 0 || m.listenFd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connection ids start at 1
  epoll_ctl(m.epollFd, EPOLL_CTL_ADD, m.listenFd, &ev);
  ev.data.u64 = UINT64_MAX;
  epoll_ctl(m.epollFd, EPOLL_CTL_ADD, m.wakeFd, &ev);
  for (int i = 0; i < std::max(1, m.options.threads); ++i) m.pool.emplace_back([&m] { m.Worker(); });

  epoll_event events[256];
  Clock::time_point nextSweep = Clock::now();
  bool ok = true;
  while (!m.stopping) {
    // The timeout lets Expire run on an idle server; after EINTR n is -1 and the event loop is
    // skipped.
    int n = epoll_wait(m.epollFd, events, 256, 100);
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        m.Accept();
      } else if (id == UINT64_MAX) {
        uint64_t count;
        // Reading resets the counter; otherwise the level-triggered eventfd would wake the loop
        // again at once.
        while (read(m.wakeFd, &count, sizeof count) > 0) {
        }
        m.Finish();
      } else {
        m.Drive(id);
      }
    }
    // Sweeps at most about every 100 ms, however many events come in.
    if (Clock::now() >= nextSweep) {
      m.Expire();
      nextSweep = Clock::now() + std::chrono::milliseconds(100);
    }
  }
  m.StopPool();
  return ok;
}

// Loads the new files before touching the old context, so a failure leaves the server as it was.
// An empty tlsCert makes new connections plain.
bool Front::Reload(const std::string& tlsCert, const std::string& tlsKey) {
  SSL_CTX* fresh = nullptr;
  if (!tlsCert.empty()) {
    fresh = LoadTls(tlsCert, tlsKey);
    if (!fresh) return false;
  }
  SSL_CTX* old;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    old = impl_->tls;
    impl_->tls = fresh;
  }
  if (old) SSL_CTX_free(old);  // connections under way keep theirs
  return true;
}

void Front::Stop() {
  // The flag is set before the wake, so the woken loop sees it.
  impl_->stopping = true;
  impl_->Wake();
}

}  // namespace server
