// The one reader of the probe mailbox that the server's runs share, against
// a real POP3 server of the test's own on loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "checks/ProbePoller.h"
#include "tests/checks/Pop3Listener.h"

namespace checks {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "Pr0be:secret/1";

// Ends in CRLF, so the server sends it back unchanged and a test can compare the whole text.
std::string TestMessage(const std::string& token) {
  return "From: <monitor@loopback.test>\r\nTo: <probe@loopback.test>\r\nX-Sorvane-Check: " + token +
         "\r\n\r\nbody of " + token + "\r\n";
}

// Puts the time in the first eight hex digits and a fixed tail after it: 1700000000 gives
// 6553f1000123456789abcdef. With it a test can make a message that looks old.
std::string TokenMadeAt(std::time_t t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(t));
  return std::string(buf) + "0123456789abcdef";
}

// Google Test builds a new fixture for each test, so each starts with an empty box and zero
// counters. A poller is local to its test and is gone before the server.
struct ProbePollerTest : ::testing::Test {
  test::Pop3Listener server{kPassword};
  Settings s;
  Particulars p;
  Target target;

  void SetUp() override {
    s.probePop3Host = test::Pop3Listener::kHost;
    s.probePop3Port = server.Port();
    s.probeUser = "probe@loopback.test";
    s.probePassword = kPassword;
    s.caFile = server.CaFile();
    s.connectTimeout = 2s;
    s.stepTimeout = 2s;
    s.pollInterval = 50ms;
    target = {test::Pop3Listener::kHost, server.Port(), {*Address::Parse("127.0.0.1")}, false};
  }
  // One run's wait: `tokens` awaited until `wait` from now.
  PollOutcome Await(ProbePoller& poller, std::vector<Awaited>& list, std::chrono::milliseconds wait) {
    // The context's time lies 20 s ahead, past the longest wait used here, 10 s.
    Context ctx{p, s, Clock::now() + 20s, {}, {}};
    return poller.Await(ctx, target, list, Clock::now() + wait);
  }
  void ExpectNoPassword(const PollOutcome& o) {
    EXPECT_EQ(o.transcript.find(kPassword), std::string::npos) << o.transcript;
    // The masked line must be there, or a transcript without a login would pass the check above.
    EXPECT_NE(o.transcript.find("PASS ***"), std::string::npos) << o.transcript;
  }
};

// Connections are counted rather than logins, so even a poller that connected without logging in
// would fail.
TEST_F(ProbePollerTest, LogsInOnlyWhileARunWaits) {
  ProbePoller poller(s);
  std::this_thread::sleep_for(500ms);  // ten poll intervals
  EXPECT_EQ(server.Accepted(), 0);

  const std::string token = NewToken();
  server.Add(TestMessage(token));
  std::vector<Awaited> list{{token, Clock::now()}};
  PollOutcome o = Await(poller, list, 5s);
  EXPECT_TRUE(list[0].found) << o.transcript;
  EXPECT_TRUE(o.code.empty()) << o.code;
  ExpectNoPassword(o);
  const int sessions = server.Accepted();
  EXPECT_GE(sessions, 1);

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.Accepted(), sessions) << "nobody waits: no login";
}

TEST_F(ProbePollerTest, TakesOutOnlyRegisteredAndLongLateTestMessages) {
  const std::string plain = "From: <someone@loopback.test>\r\nSubject: not ours\r\n\r\nhello\r\n";
  const std::string other = TestMessage(NewToken());  // another run's, not registered
  // Two hours old by its token, which no run registered; the box below must have lost it and still
  // hold the fresh unregistered one.
  const std::string late = TestMessage(TokenMadeAt(std::time(nullptr) - 7200));
  const std::string token = NewToken();
  for (const auto& m : {plain, other, late, TestMessage(token)}) server.Add(m);
  ProbePoller poller(s);
  std::vector<Awaited> list{{token, Clock::now()}};
  list[0].keep = true;
  PollOutcome o = Await(poller, list, 5s);
  ASSERT_TRUE(list[0].found) << o.transcript;
  EXPECT_EQ(list[0].message, TestMessage(token));
  // The server erases at QUIT alone, so this also shows that the session had got that far by the
  // time the box is read.
  EXPECT_EQ(server.Messages(), (std::vector<std::string>{plain, other}));

  // Rounds for a token that never comes leave the others alone too.
  std::vector<Awaited> never{{NewToken(), Clock::now()}};
  Await(poller, never, 300ms);
  EXPECT_FALSE(never[0].found);
  EXPECT_GE(server.Accepted(), 2);
  EXPECT_EQ(server.Messages(), (std::vector<std::string>{plain, other}));
}

TEST_F(ProbePollerTest, AWaiterWhoseDeadlinePassesEndsWhileAnotherGoesOn) {
  ProbePoller poller(s);
  const std::string mine = NewToken(), yours = NewToken();
  std::vector<Awaited> longList{{yours, Clock::now()}};
  // launch::async forces a second thread; a deferred call would not start until get, and the two
  // waits must overlap.
  auto longWait = std::async(std::launch::async, [&] { return Await(poller, longList, 10s); });
  std::vector<Awaited> shortList{{mine, Clock::now()}};
  auto started = Clock::now();
  PollOutcome early = Await(poller, shortList, 300ms);
  EXPECT_FALSE(shortList[0].found);
  EXPECT_TRUE(early.code.empty()) << early.code;
  // Well short of the other run's 10 s, so the 300 ms waiter was not held until that one ended.
  EXPECT_LT(Clock::now() - started, 5s);
  ExpectNoPassword(early);
  // A zero wait only asks: timeout means the call is still running.
  ASSERT_EQ(longWait.wait_for(0s), std::future_status::timeout) << "the other run still waits";

  server.Add(TestMessage(yours));
  ASSERT_EQ(longWait.wait_for(8s), std::future_status::ready);
  PollOutcome late = longWait.get();
  EXPECT_TRUE(longList[0].found) << late.transcript;
  EXPECT_TRUE(server.Messages().empty());
}

TEST_F(ProbePollerTest, AFailedLoginIsTriedOnceMoreThenEveryWaiterHasTheReason) {
  s.probePassword = "Wr0ng:pass/word";
  ProbePoller poller(s);
  std::vector<Awaited> a{{NewToken(), Clock::now()}}, b{{NewToken(), Clock::now()}};
  auto other = std::async(std::launch::async, [&] { return Await(poller, b, 5s); });
  PollOutcome first = Await(poller, a, 5s);
  PollOutcome second = other.get();
  for (const PollOutcome* o : {&first, &second}) {
    EXPECT_EQ(o->code, "auth.denied") << o->transcript;
    EXPECT_NE(o->transcript.find("(the login is tried once more)"), std::string::npos) << o->transcript;
    // Looks for the wrong password, the one sent here, which ExpectNoPassword would not search
    // for.
    EXPECT_EQ(o->transcript.find(s.probePassword), std::string::npos) << o->transcript;
  }
  // Two tries shared by both runs make 2 logins and separate ones would make 4, so the upper bound
  // of 3 tells them apart.
  EXPECT_GE(server.Logins(), 2);
  EXPECT_LE(server.Logins(), 3) << "the two runs' tries are shared";
}

}  // namespace
}  // namespace checks
