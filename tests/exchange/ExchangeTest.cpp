// The exchange as the operations see it: its log lines, the reply lines, the
// HTTP error path, transport failures, and the calling thread during the wait.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <string>

#include "log/uLogFile.h"
#include "exchange/Exchange.h"
#include "tests/support/LogRead.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"

using namespace std::chrono_literals;

namespace {

const std::string kPath = "/Test/kt_pelto.php";

// "yyyy-mm-dd hh:nn:ss:" at pos.

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.MakeDir("logs");
    AppLog = new TLogFile;
  }
  void TearDown() override {
    delete AppLog;
    AppLog = nullptr;
  }

  // The log's messages, time stamps taken off: "msg\r\nmsg\r\n".
  std::string LogText() const { return WithoutStamps(LogBytes(dir.Path() + "/logs")); }

  TempWorkDir dir;
  TestServer server;
  HttpClient http;
};

// The body is trimmed at both ends, then split at CR, LF or CRLF. An empty line inside survives:
// the second row gives five lines, the fourth of them empty. The log gets the trimmed text with
// its inner line ends untouched.
TEST_F(ExchangeTest, SuccessReplyIsTrimmedAndSplitIntoLines) {
  // These bytes are not valid UTF-8, so a conversion on the way would damage them in the lines or
  // the log.
  const std::string gbk = "\xD5\xFD\xD4\xDA";
  struct Case {
    std::string body;
    TStringList lines;
    std::string logged;  // text after "Http response: \r\n"
  } cases[] = {
      {"\r\n  ServiceID=7\r\nOptMsg=sent ok \r\n\r\n  ", {"ServiceID=7", "OptMsg=sent ok"},
       "ServiceID=7\r\nOptMsg=sent ok"},
      {"a=1\rb=2\nc=3\r\n\r\nd=4", {"a=1", "b=2", "c=3", "", "d=4"}, "a=1\rb=2\nc=3\r\n\r\nd=4"},
      {"\n\nNews=" + gbk + "=x\n", {"News=" + gbk + "=x"}, "News=" + gbk + "=x"},
      {"", {}, ""},
      {" \r\n\t ", {}, ""},
  };
  std::string expectedLog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.Enqueue(Reply::Ok(c.body));
    // A line left in place shows whether the call replaces the caller's list or adds to it.
    TStringList lines = {"left over"};

    EXPECT_TRUE(PostExchange(http, server.Url(kPath), "Operation=check", lines));

    EXPECT_EQ(lines, c.lines);
    expectedLog += "visit: " + server.Url(kPath) + "\r\nHttp response: \r\n" + c.logged + "\r\n";
    EXPECT_EQ(LogText(), expectedLog);
  }
}

TEST_F(ExchangeTest, HttpErrorLogsTheBodyAsReceivedAndReturnsFalse) {
  for (int status : {404, 500, 302}) {  // a 302 without a Location is no redirect
    SCOPED_TRACE(status);
    server.Clear();
    server.Enqueue(Reply::Status(status, " <html>Broken</html>\r\n\r\n").SetCookie("e=1"));
    TStringList lines = {"left over"};

    EXPECT_FALSE(PostExchange(http, server.Url(kPath), "a=1", lines));

    EXPECT_TRUE(lines.empty());
    // One request per status proves that the 302 was not followed; Clear above starts the count
    // anew.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  // Unlike a success, the body is logged untrimmed. It ends in two line ends of its own and the
  // log adds the third.
  const std::string one = "visit: " + server.Url(kPath) + "\r\nHttp Error Message: \r\n <html>Broken</html>\r\n\r\n\r\n";
  EXPECT_EQ(LogText(), one + one + one);
}

TEST_F(ExchangeTest, RedirectLimitIsAnEmptySuccess) {
  // The path redirects to itself until the client gives up, which it reports as status 200 with an
  // empty body. The caller cannot tell this from an empty reply.
  server.Serve(kPath, Reply::Redirect(301, kPath));
  TStringList lines = {"left over"};
  EXPECT_TRUE(PostExchange(http, server.Url(kPath), "a=1", lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(LogText(), "visit: " + server.Url(kPath) + "\r\nHttp response: \r\n\r\n");
}

TEST_F(ExchangeTest, TransportFailureLeavesOnlyTheVisitLine) {
  struct Case {
    const char* name;
    Reply reply;
    bool refused;
  } cases[] = {
      {"refused", Reply::Ok(), true},
      {"dropped mid-reply", Reply::Dropped("ServiceID=", 50), false},
      {"not HTTP", Reply::NotHttp(), false},
      {"silent peer", Reply::Silent(), false},
      {"oversize", Reply::Ok(std::string(HttpClient::kMaxReplyBytes + 10, 'x')), false},
  };
  http.SetTimeouts(1000, 400);
  std::string expectedLog;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.refused ? server.RefusingUrl(kPath) : server.Url(kPath);
    // A reply queued for the refused row would not be fetched and would answer the next row
    // instead.
    if (!c.refused) server.Enqueue(c.reply);
    TStringList lines = {"left over"};

    EXPECT_THROW(PostExchange(http, url, "a=1", lines), EHttpTransport);

    // The exception must leave the caller's list emptied and the in-progress flag down, or the
    // next row would be refused as busy.
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(ExchangeInProgress());
    expectedLog += "visit: " + url + "\r\n";
    EXPECT_EQ(LogText(), expectedLog);
  }
}

TEST_F(ExchangeTest, CallingThreadKeepsServingEventsDuringTheWait) {
  // The 20 ms timer can tick just when this thread's event loop runs, and here that is during the
  // wait alone. Hence each tick must find an exchange in progress. The 400 ms delay leaves room
  // for about twenty ticks, well over the five required.
  server.Serve(kPath, Reply::Ok("a=1").After(400ms));
  int ticks = 0, busyTicks = 0;
  bool nestedRefused = false;
  QTimer repaint;
  repaint.setInterval(20);
  QObject::connect(&repaint, &QTimer::timeout, [&] {
    ++ticks;
    if (ExchangeInProgress()) ++busyTicks;
    // The third tick starts a second exchange from inside the first one's wait, on the same
    // client.
    if (ticks == 3) {
      TStringList nested;
      try {
        PostExchange(http, server.Url(kPath), "nested=1", nested);
      } catch (const EExchangeBusy&) {
        nestedRefused = true;
      }
    }
  });
  repaint.start();
  TStringList lines;

  EXPECT_FALSE(ExchangeInProgress());
  EXPECT_TRUE(PostExchange(http, server.Url(kPath), "a=1", lines));

  EXPECT_FALSE(ExchangeInProgress());
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(busyTicks, ticks);
  EXPECT_TRUE(nestedRefused);
  EXPECT_EQ(lines, TStringList{"a=1"});
  // The refused nested call sent and logged nothing.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(LogText(), "visit: " + server.Url(kPath) + "\r\nHttp response: \r\na=1\r\n");
}

TEST_F(ExchangeTest, WorksWithoutALog) {
  delete AppLog;
  // With the pointer null, TearDown's delete does nothing; left as it was, the log would be
  // deleted twice.
  AppLog = nullptr;
  server.Serve(kPath, Reply::Ok("x=1"));
  TStringList lines;
  EXPECT_TRUE(PostExchange(http, server.Url(kPath), "a=1", lines));
  EXPECT_EQ(lines, TStringList{"x=1"});
}

}  // namespace
