#pragma once
// The HTTP front: one event thread (epoll) accepts connections and reads
// each request whole, under a deadline for the whole request and the size
// limits, however its body is framed; complete requests go to a small pool
// of threads that answer them. Slow or greedy clients hold only a socket and
// a few bytes of buffer, never a thread. Plain HTTP, or HTTPS when given a
// certificate.

#include <functional>
#include <memory>
#include <string>

namespace server {

struct FrontRequest {
  std::string method;
  std::string path;  // without the query
  std::string client;  // the peer's address, e.g. "127.0.0.1"
  std::string cookie;  // the Cookie header lines, joined by "; "
  std::string body;
};

struct FrontReply {
  int status = 200;
  std::string contentType;  // empty: no body
  std::string body;
  std::string setCookie;  // empty: none
};

struct FrontOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string tlsCert, tlsKey;  // both set: HTTPS
  size_t maxBody = 64 * 1024;
  size_t maxHead = 16 * 1024;
  int requestSeconds = 10;      // from the first byte to the reply's last
  int idleSeconds = 1;          // a kept-alive connection may wait this long for its next request
  int requestsPerConnection = 20;
  int connections = 1024;       // open connections at most
  int connectionsPerAddress = 32;
  int threads = 4;              // answering requests
  size_t queued = 512;          // complete requests waiting for a thread
};

class Front {
 public:
  // Answers a complete POST to the path; runs on one of the pool's threads.
  using Handler = std::function<FrontReply(const FrontRequest&)>;

  Front(FrontOptions options, Handler handler);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Loads the certificate and binds; the port bound (>0), or 0 with why set.
  int Bind(std::string* why);
  // Loads another certificate (both empty: plain HTTP) for the connections
  // that come from now on; false, with the one in use kept, when it does
  // not load.
  bool Reload(const std::string& tlsCert, const std::string& tlsKey);
  // Serves until Stop; false when the event loop failed.
  bool Run();
  void Stop();  // from any thread, also before Run

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
