#pragma once
// The program's one HTTP client (libcurl easy handle kept for the run):
// HTTP/1.0 POST, a fresh connection per exchange, the fixed request headers,
// an in-memory cookie store, redirects followed (302/303 become a GET without
// body, the others repeat the POST), time-outs of our own.

#include <atomic>
#include <cstddef>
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

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Posts body to url and returns the final reply (any status). Throws
  // EHttpTransport on a failure below HTTP. Reaching the redirect limit gives
  // status 200 and an empty body. Not reentrant; callable from a worker thread.
  HttpReply Post(const std::string& url, const std::string& body);

  void SetTimeouts(long connectMs, long totalMs);

  // Ends the transfer under way, from any thread: Post throws EHttpCancelled
  // within about a second (libcurl looks at the request at least that often,
  // also while no byte arrives). A request made while no transfer runs is
  // forgotten when the next Post starts.
  void Cancel() { cancel_ = true; }

  // Connections meant for hostPort ("name:port") go to 127.0.0.1:loopbackPort
  // instead; the request itself (Host header, cookies) is unchanged. Lets tests
  // serve any host name, port 80 included, from a loopback server.
  void RouteToLoopback(const std::string& hostPort, long loopbackPort);

 private:
  static int Progress(void* client, long long, long long, long long, long long);

  void* curl_;  // CURL*
  std::atomic<bool> cancel_{false};
  long connectMs_ = kConnectTimeoutMs;
  long totalMs_ = kTotalTimeoutMs;
  std::vector<std::string> routes_;
};
