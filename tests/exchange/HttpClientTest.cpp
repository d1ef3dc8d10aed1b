// The HTTP client against a real loopback server: what reaches the service,
// byte for byte, and how replies and failures come back. Built twice: with the
// blocking Post, and with the transfer driven by this thread's Qt event loop
// as the windows drive it.

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "exchange/HttpClient.h"
#include "tests/support/TestServer.h"
#ifdef SORVANE_HTTP_ON_EVENT_LOOP
#include "exchange/Exchange.h"
#endif

using namespace std::chrono_literals;

namespace {

const std::string kPath = "/Test/kt_pelto.php";

HttpReply PostWith(HttpClient& client, const std::string& url, const std::string& body) {
#ifdef SORVANE_HTTP_ON_EVENT_LOOP
  return PostOnEventLoop(client, url, body);
#else
  return client.Post(url, body);
#endif
}

Headers Sorted(Headers h) {
  std::sort(h.begin(), h.end());
  return h;
}

// The headers every request carries, whatever its method.
Headers Common(const std::string& host) {
  return {{"Host", host},
          {"User-Agent", "Mozilla/3.0 (compatible; Indy Library)"},
          {"Accept", "text/html, */*"},
          {"Connection", "keep-alive"},
          {"Accept-Encoding", "identity"}};
}

Headers PostHeaders(const std::string& host, std::size_t length) {
  Headers h = Common(host);
  h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  h.emplace_back("Content-Length", std::to_string(length));
  return h;
}

class HttpClientTest : public ::testing::Test {
 protected:
  TestServer server;
  HttpClient http;
};

TEST_F(HttpClientTest, PostCarriesExactlyTheFixedHeadersAndTheBody) {
  server.Serve(kPath, Reply::Ok("ServiceID=7"));
  const std::string body = "DomainName=example.com&Operation=check";

  HttpReply reply = PostWith(http, server.Url(kPath + "?From=Pelto&x=1"), body);

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ServiceID=7");
  auto conns = server.Connections();
  ASSERT_EQ(conns.size(), 1u);
  const Request& req = conns[0].request();
  EXPECT_EQ(req.requestLine, "POST " + kPath + "?From=Pelto&x=1 HTTP/1.0");
  EXPECT_EQ(Sorted(req.headers), Sorted(PostHeaders(server.HostHeader(), body.size())));
  // Nothing but the head and the body went over the wire.
  std::size_t headEnd = conns[0].raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(conns[0].raw.substr(headEnd + 4), body);
  EXPECT_EQ(conns[0].requests.size(), 1u);
}

TEST_F(HttpClientTest, HostNamesThePortOnlyWhenItIsNot80) {
  struct Case {
    std::string url, route, host;
  } cases[] = {
      {"http://service.test" + kPath, "service.test:80", "service.test"},
      {"http://service.test:80" + kPath, "service.test:80", "service.test"},
      {"http://service.test:8780" + kPath, "service.test:8780", "service.test:8780"},
      {"http://127.0.0.1" + kPath, "127.0.0.1:80", "127.0.0.1"},
  };
  server.Serve(kPath, Reply::Ok());
  for (const Case& c : cases) {
    HttpClient client;
    client.RouteToLoopback(c.route, server.Port());
    server.Clear();
    EXPECT_EQ(PostWith(client, c.url, "a=1").status, 200) << c.url;
    ASSERT_EQ(server.Connections().size(), 1u) << c.url;
    EXPECT_EQ(server.Connections()[0].Header("Host"), c.host) << c.url;
  }
}

TEST_F(HttpClientTest, BodyBytesGoUnchanged) {
  server.Serve(kPath, Reply::Ok());
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // GBK text
  const std::string bodies[] = {
      std::string("Contact=a&b=c%20d+e\r\nline2\nx\0y", 31) + "&Name=" + gbk + "&Operation=register",
      "",
      std::string("\0\0", 2),
  };
  for (const std::string& body : bodies) {
    server.Clear();
    PostWith(http, server.Url(kPath), body);
    auto conns = server.Connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].body(), body);
    EXPECT_EQ(conns[0].Header("Content-Length"), std::to_string(body.size()));
  }
}

TEST_F(HttpClientTest, EveryExchangeOpensItsOwnConnectionAndClosesIt) {
  // The server answers HTTP/1.1 and keeps the connection open: a client that
  // kept it would send the next request on the same connection.
  server.Serve(kPath, Reply::Ok("a=1").Header("Connection", "keep-alive"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PostWith(http, server.Url(kPath), "n=" + std::to_string(i)).body, "a=1");

  auto conns = server.Connections();
  ASSERT_EQ(conns.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(conns[i].requests.size(), 1u);
    EXPECT_EQ(conns[i].body(), "n=" + std::to_string(i));
  }
  // Each connection is closed by the client once its reply is in.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    conns = server.Connections();
    if (std::all_of(conns.begin(), conns.end(), [](const Connection& c) { return c.closedByPeer; })) break;
    std::this_thread::sleep_for(10ms);
  }
  for (const Connection& c : conns) EXPECT_TRUE(c.closedByPeer);
}

// A cookie set by the first reply of any kind comes back on later requests
// to its path, and not elsewhere.
TEST_F(HttpClientTest, CookiesComeBackWhereHostAndPathMatch) {
  struct Case {
    const char* name;
    Reply first;
    std::string cookie;       // on the next request to the same path
    std::string otherCookie;  // on a request to another path
  } cases[] = {
      {"success", Reply::Ok("a=1").SetCookie("sid=abc; path=/Test"), "sid=abc", ""},
      {"error page", Reply::Status(500, "oops").SetCookie("sid=err; path=/Test"), "sid=err", ""},
      {"redirect", Reply::Redirect(302, "/Test/next.php").SetCookie("sid=red; path=/Test"), "sid=red", ""},
      {"Set-Cookie2", Reply::Ok().SetCookie2("sid2=v2; Version=1; Path=/Test"), "sid2=v2", ""},
      {"Set-Cookie2 on error", Reply::Status(404).SetCookie2("sid2=e2; Version=\"1\"; Path=\"/Test\""), "sid2=e2", ""},
      {"default path", Reply::Ok().SetCookie("sid=dir"), "sid=dir", ""},
      {"Set-Cookie2 default path", Reply::Ok().SetCookie2("sid2=dir; Version=1"), "sid2=dir", ""},
      {"two in one Set-Cookie2", Reply::Ok().SetCookie2("b=2; Version=1; Path=/Test, c=3; Version=1; Path=/"),
       "b=2; c=3", "c=3"},
      {"both kinds", Reply::Ok().SetCookie("a=1; path=/").SetCookie2("b=2; Version=1; Path=/Test"), "b=2; a=1",
       "a=1"},
      {"removed by Max-Age=0",
       Reply::Ok().SetCookie("a=1; path=/").SetCookie2("a=1; Version=1; Path=/; Max-Age=0"), "", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    HttpClient client;
    srv.Enqueue(c.first);
    srv.Serve("/Test/next.php", Reply::Ok());
    srv.Serve(kPath, Reply::Ok());
    srv.Serve("/Other/x.php", Reply::Ok());

    PostWith(client, srv.Url(kPath), "a=1");
    auto first = srv.Requests();
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(first[0].HasHeader("Cookie"));
    if (first.size() > 1) {
      EXPECT_EQ(first[1].Header("Cookie"), c.cookie);  // the redirected request
    }
    srv.Clear();
    PostWith(client, srv.Url(kPath), "a=2");
    PostWith(client, srv.Url("/Other/x.php"), "a=3");

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Cookie"), c.cookie);
    EXPECT_EQ(reqs[1].Header("Cookie"), c.otherCookie);
  }
}

TEST_F(HttpClientTest, CookiesStayWithTheirHost) {
  http.RouteToLoopback("service.test:80", server.Port());
  http.RouteToLoopback("other.test:80", server.Port());
  server.Enqueue(Reply::Ok().SetCookie("sid=1; path=/").SetCookie2("v2=2; Version=1; Path=/"));
  server.Serve(kPath, Reply::Ok());
  // A Set-Cookie2 naming a domain the host is not in is refused.
  server.Enqueue(Reply::Ok().SetCookie2("evil=1; Version=1; Domain=.other.test; Path=/"));

  PostWith(http, "http://service.test" + kPath, "a=1");
  PostWith(http, "http://service.test" + kPath, "a=2");
  PostWith(http, "http://service.test" + kPath, "a=3");
  PostWith(http, "http://other.test" + kPath, "a=4");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Header("Cookie"), "sid=1; v2=2");
  EXPECT_EQ(reqs[2].Header("Cookie"), "sid=1; v2=2");
  EXPECT_FALSE(reqs[3].HasHeader("Cookie"));
}

TEST_F(HttpClientTest, RedirectsRepeatThePostOrBecomeAGet) {
  struct Case {
    int status;
    bool absolute;
    bool repeatsPost;
  } cases[] = {{301, true, true}, {302, false, false}, {303, true, false}, {307, false, true}, {308, true, true}};
  const std::string body = "DomainName=example.com&Operation=check";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.Clear();
    server.Enqueue(Reply::Redirect(c.status, c.absolute ? server.Url("/moved.php?q=1") : "/moved.php?q=1"));
    server.Serve("/moved.php", Reply::Ok("Moved=yes"));

    HttpReply reply = PostWith(http, server.Url(kPath), body);

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "Moved=yes");
    auto conns = server.Connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].body(), body);
    const Request& next = conns[1].request();
    if (c.repeatsPost) {
      EXPECT_EQ(next.requestLine, "POST /moved.php?q=1 HTTP/1.0");
      EXPECT_EQ(next.body, body);
      EXPECT_EQ(Sorted(next.headers), Sorted(PostHeaders(server.HostHeader(), body.size())));
    } else {
      EXPECT_EQ(next.requestLine, "GET /moved.php?q=1 HTTP/1.0");
      EXPECT_EQ(conns[1].raw.substr(conns[1].raw.find("\r\n\r\n") + 4), "");
      EXPECT_EQ(Sorted(next.headers), Sorted(Common(server.HostHeader())));
    }
  }
}

TEST_F(HttpClientTest, RedirectLimitEndsAsAnEmptySuccess) {
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    server.Clear();
    server.Serve("/loop.php", Reply::Redirect(status, "/loop.php").Header("X", "y"));
    server.Serve(kPath, Reply::Redirect(status, "/loop.php"));

    HttpReply reply = PostWith(http, server.Url(kPath), "a=1");

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(server.ConnectionCount(), static_cast<std::size_t>(HttpClient::kMaxRedirects + 1));
  }
}

TEST_F(HttpClientTest, InterimContinueIsSkippedAndStatusesComeBack) {
  server.Enqueue(Reply::Ok("a=1").WithInterim100());
  server.Enqueue(Reply::Status(404, " <html>Not here</html>\r\n"));
  server.Enqueue(Reply::Status(204));

  HttpReply first = PostWith(http, server.Url(kPath), "x=1");
  HttpReply second = PostWith(http, server.Url(kPath), "x=2");
  HttpReply third = PostWith(http, server.Url(kPath), "x=3");

  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "a=1");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, " <html>Not here</html>\r\n");
  EXPECT_EQ(third.status, 204);
  EXPECT_EQ(third.body, "");
}

TEST_F(HttpClientTest, FailuresBelowHttpThrowWithTheClientsMessage) {
  const std::string huge(HttpClient::kMaxReplyBytes + 1, 'x');
  struct Case {
    const char* name;
    Reply reply;
    const char* message;  // part of the libcurl text
  } cases[] = {
      {"dropped mid-reply", Reply::Dropped("ServiceID=", 100), "closed"},
      {"closed without a reply", Reply::Hangup(), "Empty reply"},
      {"not HTTP", Reply::NotHttp(), "HTTP/0.9"},
      {"silent peer", Reply::Silent(), "timed out"},
      {"announced oversize", Reply::Ok(huge), "size"},
      {"unannounced oversize", Reply::NotHttp("HTTP/1.0 200 OK\r\n\r\n" + huge), "larger than"},
      {"redirect to another protocol", Reply::Redirect(302, "ftp://127.0.0.1/x"), "not supported"},
  };
  http.SetTimeouts(1000, 700);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(c.reply);
    auto start = std::chrono::steady_clock::now();
    try {
      PostWith(http, server.Url(kPath), "a=1");
      ADD_FAILURE() << "no exception";
    } catch (const EHttpTransport& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  try {
    PostWith(http, server.RefusingUrl(kPath), "a=1");
    ADD_FAILURE() << "no exception";
  } catch (const EHttpTransport& e) {
    EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
  }
  // The client is still good for the next exchange.
  server.Serve(kPath, Reply::Ok("ok=1"));
  EXPECT_EQ(PostWith(http, server.Url(kPath), "a=1").body, "ok=1");
}

TEST_F(HttpClientTest, EnvironmentProxyIsIgnored) {
  setenv("http_proxy", server.RefusingUrl("").c_str(), 1);
  setenv("HTTP_PROXY", server.RefusingUrl("").c_str(), 1);
  server.Serve(kPath, Reply::Ok("direct=1"));
  HttpReply reply = PostWith(http, server.Url(kPath), "a=1");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(reply.body, "direct=1");
}

}  // namespace

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsASilentTransferAndOnlyThatOne) {
  server.Serve(kPath, Reply::Ok("ok=1"));
  // A request made while nothing runs is forgotten by the next transfer.
  http.Cancel();
  EXPECT_EQ(PostWith(http, server.Url(kPath), "a=1").status, 200);
  server.Clear();
  server.Enqueue(Reply::Silent());

  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([this] {
    ASSERT_TRUE(server.WaitForRequests(1));
    std::this_thread::sleep_for(200ms);
    http.Cancel();
  });
  EXPECT_THROW(PostWith(http, server.Url(kPath), "a=1"), EHttpCancelled);
  canceller.join();
  // libcurl looks at the request at least once a second, also while no byte comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(PostWith(http, server.Url(kPath), "a=1").body, "ok=1");
}

#ifndef SORVANE_HTTP_ON_EVENT_LOOP
namespace {

// A loop of the test's own: it only records what the client asks of it.
class RecordingLoop : public HttpClient::EventLoop {
 public:
  void WatchSocket(int fd, bool read, bool write) override {
    const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    if (events) {
      fds[fd] = events;
    } else {
      fds.erase(fd);
    }
  }
  void CallAfter(long ms) override { wakeMs = ms; }

  // One wait on what was asked for, handed back to the client.
  void Drive(HttpClient& client) {
    std::vector<pollfd> polled;
    for (const auto& [fd, events] : fds) polled.push_back(pollfd{fd, events, 0});
    if (poll(polled.data(), polled.size(), wakeMs < 0 ? 1000 : static_cast<int>(wakeMs)) <= 0) {
      client.TimeReached();
      return;
    }
    for (const pollfd& p : polled)
      if (p.revents && client.Running()) client.SocketReady(p.fd, p.revents & ~POLLOUT, p.revents & ~POLLIN);
  }

  std::map<int, short> fds;
  long wakeMs = -1;
};

TEST_F(HttpClientTest, AStartedTransferMovesOnlyWhenItsLoopCallsBack) {
  // The reply is late enough that Start itself can never see it.
  server.Serve(kPath, Reply::Ok("a=1").After(50ms));
  RecordingLoop loop;
  http.Start(server.Url(kPath), "a=1", loop);
  std::this_thread::sleep_for(300ms);

  // Whatever reached the socket meanwhile waits for the loop; it was told
  // what to watch and to call back soon enough to see a Cancel.
  EXPECT_TRUE(http.Running());
  EXPECT_FALSE(loop.fds.empty());
  EXPECT_GE(loop.wakeMs, 0);
  EXPECT_LE(loop.wakeMs, HttpClient::kCancelCheckMs);

  for (int i = 0; i < 500 && http.Running(); ++i) loop.Drive(http);
  EXPECT_EQ(http.Finish().body, "a=1");
  EXPECT_EQ(server.Requests().size(), 1u);
  // The loop is released: no socket to watch, no call wanted.
  EXPECT_TRUE(loop.fds.empty());
  EXPECT_EQ(loop.wakeMs, -1);

  // A Cancel is seen at the next call, with no traffic at all.
  server.Enqueue(Reply::Silent());
  http.Start(server.Url(kPath), "a=2", loop);
  for (int i = 0; i < 50 && server.Requests().size() < 2; ++i) loop.Drive(http);
  http.Cancel();
  http.TimeReached();
  EXPECT_FALSE(http.Running());
  EXPECT_THROW(http.Finish(), EHttpCancelled);
  EXPECT_TRUE(loop.fds.empty());
}

}  // namespace
#endif
