#pragma once
// A real HTTP server on a loopback port for tests. It records every TCP
// connection byte for byte and answers with scripted replies.
//
//   TestServer server;                                   // 127.0.0.1, free port
//   server.Serve("/Test/kt_pelto.php", Reply::Ok("ServiceID=7\r\n"));
//   server.Enqueue(Reply::Redirect(302, "/next"));       // one-shot, goes first
//   ... client posts to server.Url("/Test/kt_pelto.php") ...
//   auto conns = server.Connections();                   // one per TCP connection
//   EXPECT_EQ(conns[0].Header("Content-Type"), "application/x-www-form-urlencoded");
//
// Which reply a request gets: the next queued one (Enqueue) if any, else the
// reply served for its path (Serve, path without query), else the default
// (SetDefault; at first 404 "Not Found").

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Headers = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status
  Headers headers;     // in this order, after the status line
  std::string body;
  // Content-Length sent; empty: the body's size. Larger than the body plus
  // closeAfter makes a connection dropped in the middle of the reply.
  std::optional<std::size_t> contentLength;
  bool interim100 = false;                   // "HTTP/1.1 100 Continue" first
  std::chrono::milliseconds delay{0};        // wait before answering
  std::optional<std::string> raw;            // these bytes instead of a reply
  bool silent = false;                       // read the request, never answer
  bool closeAfter = false;                   // close the connection after it

  // Builders.
  static Reply Ok(std::string body = {});
  static Reply Status(int status, std::string body = {});  // e.g. an error page
  static Reply Redirect(int status, std::string location);
  static Reply Dropped(std::string partialBody, std::size_t announcedLength);
  static Reply NotHttp(std::string bytes = "SSH-2.0-OpenSSH_9.2\r\n");
  static Reply Hangup();  // close the connection without a byte
  static Reply Silent();

  // Modifiers, chainable: Reply::Ok("a=1").SetCookie("sid=1; path=/").After(300ms)
  Reply& Header(std::string name, std::string value);
  Reply& SetCookie(std::string cookie);
  Reply& SetCookie2(std::string cookie);
  Reply& WithInterim100();
  Reply& After(std::chrono::milliseconds wait);
  Reply& Close();
};

// One request as the server read it.
struct Request {
  std::string method, target, version;  // the request line's three parts
  std::string requestLine;              // e.g. "POST /x?y HTTP/1.0"
  Headers headers;                      // in order, names and values as sent
  std::string body;                     // Content-Length bytes

  std::string Path() const;  // target without the query
  // First value of a header, case-insensitive name; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  std::vector<std::string> HeaderNames() const;
};

// One TCP connection: every byte received and the requests parsed from them.
struct Connection {
  std::string raw;
  std::vector<Request> requests;
  bool closedByPeer = false;

  // The connection's first request (the usual case).
  const Request& request() const;
  std::string requestLine() const { return request().requestLine; }
  std::string Header(const std::string& name) const { return request().Header(name); }
  bool HasHeader(const std::string& name) const { return request().HasHeader(name); }
  const std::string& body() const { return request().body; }
};

class TestServer {
 public:
  TestServer();  // listens on 127.0.0.1, a free port
  ~TestServer();  // stops, drops open connections, joins its threads
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  std::string Origin() const;                     // "http://127.0.0.1:<port>"
  std::string Url(const std::string& path) const;  // Origin() + path
  std::string HostHeader() const;                  // "127.0.0.1:<port>"

  void Serve(const std::string& path, Reply reply);
  void Enqueue(Reply reply);
  void SetDefault(Reply reply);

  // Snapshot of every connection so far, in the order they were accepted.
  std::vector<Connection> Connections() const;
  std::size_t ConnectionCount() const;
  // Every request of every connection, in order.
  std::vector<Request> Requests() const;
  // Waits until n requests in all have been read; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();  // forgets the recorded connections

  // A URL on a loopback port that refuses connections (bound, never
  // listening, so no one else takes it while the server lives).
  std::string RefusingUrl(const std::string& path) const;

 private:
  struct Slot;
  void AcceptLoop();
  void Handle(std::shared_ptr<Slot> slot, int fd);
  Reply Choose(const Request& request);
  bool WaitReadable(int fd, int timeoutMs) const;  // false: stopping

  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  int port_ = 0;
  int refuseFd_ = -1;
  int refusePort_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::deque<Reply> queue_;
  std::map<std::string, Reply> byPath_;
  Reply default_;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  bool stopping_ = false;
};
