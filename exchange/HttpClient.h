#pragma once
// The program's one HTTP client (libcurl, one easy handle kept for the run):
// HTTP/1.0 POST, a fresh connection per exchange, the fixed request headers,
// an in-memory cookie store, redirects followed (302/303 become a GET without
// body, the others repeat the POST), time-outs of our own.
//
// A transfer runs on the calling thread. Post blocks until the reply is in;
// Start hands the waiting to an event loop the caller already runs (libcurl's
// multi interface: the loop watches the sockets and the time the client names
// and calls back). Both take the same path through libcurl.

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A failure below HTTP; carries libcurl's message.
class EHttpTransport : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transfer was ended on request (HttpClient::Cancel).
class EHttpCancelled : public EHttpTransport {
 public:
  using EHttpTransport::EHttpTransport;
};

struct HttpReply {
  long status = 0;   // final status; 200 on redirect-limit success
  std::string body;  // as received
};

class HttpClient {
 public:
  static constexpr long kConnectTimeoutMs = 15000;
  static constexpr long kTotalTimeoutMs = 60000;
  static constexpr long kMaxRedirects = 15;
  // No real reply comes near this; a larger one is refused as a transport failure.
  static constexpr std::size_t kMaxReplyBytes = 8u * 1024u * 1024u;
  // How often a transfer that sees no traffic looks for a Cancel.
  static constexpr long kCancelCheckMs = 200;

  // What an event loop does for a transfer begun with Start. The client says
  // which sockets to watch and when to be called; the loop calls SocketReady
  // and TimeReached and nothing else.
  class EventLoop {
   public:
    virtual ~EventLoop() = default;
    // Watch fd for reading and/or writing; both false: stop watching it.
    virtual void WatchSocket(int fd, bool read, bool write) = 0;
    // Call TimeReached once after ms milliseconds, replacing any earlier
    // request; -1: no call wanted.
    virtual void CallAfter(long ms) = 0;
  };

  HttpClient();  // cheap: libcurl is set up by the first transfer
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Posts body to url and returns the final reply (any status). Throws
  // EHttpTransport on a failure below HTTP. Reaching the redirect limit gives
  // status 200 and an empty body. Not reentrant.
  HttpReply Post(const std::string& url, const std::string& body);

  // The same transfer, driven by loop: returns at once; Running() stays true
  // until the reply is in or the transfer failed, then Finish() gives what
  // Post would have returned or thrown. loop must outlive the transfer.
  void Start(const std::string& url, const std::string& body, EventLoop& loop);
  void SocketReady(int fd, bool readable, bool writable);
  void TimeReached();
  bool Running() const;
  HttpReply Finish();

  void SetTimeouts(long connectMs, long totalMs);

  // Ends the transfer under way, from any thread: it fails with
  // EHttpCancelled within kCancelCheckMs or so, also while no byte arrives.
  // A request made while no transfer runs is forgotten when the next starts.
  void Cancel() { cancel_ = true; }

  // Connections meant for hostPort ("name:port") go to 127.0.0.1:loopbackPort
  // instead; the request itself (Host header, cookies) is unchanged. Lets tests
  // serve any host name, port 80 included, from a loopback server.
  void RouteToLoopback(const std::string& hostPort, long loopbackPort);

 private:
  struct Transfer;

  void SetUp();
  void Prepare();
  void BeginHop();
  void Collect();
  void EndHop(int code);
  void Fail(std::exception_ptr failure);
  void AfterStep();
  static int OnSocket(void* easy, int fd, int what, void* client, void* socketData);
  static int OnTimer(void* multi, long ms, void* client);
  static int Progress(void* client, long long, long long, long long, long long);

  void* curl_ = nullptr;   // CURL*, made by the first transfer; keeps the cookies
  void* multi_ = nullptr;  // CURLM*
  std::unique_ptr<Transfer> transfer_;
  long long curlWakeMs_ = -1;  // when libcurl wants its time-outs looked at (steady ms), -1: not
  std::atomic<bool> cancel_{false};
  long connectMs_ = kConnectTimeoutMs;
  long totalMs_ = kTotalTimeoutMs;
  std::vector<std::string> routes_;
};
