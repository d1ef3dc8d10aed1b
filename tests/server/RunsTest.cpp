// The job table, the workers, the schedule and the sealed password, with a
// runner that the test controls in place of the check engine.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "server/Crypto.h"
#include "server/jobs/Scheduler.h"
#include "server/front/Service.h"
#include "server/store/sqlite/SqliteStore.h"
#include "server/jobs/Workers.h"
#include "tests/support/TempDir.h"

using namespace server;

namespace {

// A runner whose runs wait until the test releases them.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  std::string lastPassword;

  checks::RunResult Run(const checks::Particulars& p) {
    std::unique_lock<std::mutex> lock(m);
    ++started;
    lastPassword = p.testPassword;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    checks::RunResult r;
    checks::ItemResult item;
    item.id = checks::ItemId::SmtpAuth;
    item.verdict = checks::Verdict::Fail;
    item.code = "auth.rejected";
    item.transcript = "AUTH PLAIN ***\r\n535 no\r\n";
    r.items.push_back(item);
    r.overall = checks::Verdict::Fail;
    return r;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= n; });
  }
};

Particulars Applicant(const std::string& domain) {
  Particulars p;
  p.domain = domain;
  p.smtp = "mail." + domain;
  p.pop3 = "mail." + domain;
  p.testUser = "tester";
  p.testPass = "Pa55-secret-word";
  p.email = "admin@" + domain;
  return p;
}

class RunsTest : public ::testing::Test {
 protected:
  std::string Approved(const std::string& domain) {
    return store.CreateService(Applicant(domain), Status::Approved, "2024-05-06 07:08:09");
  }
  WorkerOptions Options(int workers) {
    WorkerOptions o;
    o.workers = workers;
    o.database = "server.db";
    o.runner = [this](const checks::Particulars& p, const checks::Groups&, const checks::Settings&) {
      return gate.Run(p);
    };
    o.composer = [](const RunContext& ctx, const checks::RunResult&) {
      StoredReport r;
      r.subject = ctx.run.serviceId + " fail";
      r.body = "body";
      // A server that echoed the password: the report must not keep it.
      r.items.push_back({"smtp.auth", "fail", "auth.rejected", "", "", "-ERR Pa55-secret-word rejected", 1});
      return r;
    };
    o.clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
    return o;
  }
  bool WaitState(int64_t run, RunState state) {
    for (int i = 0; i < 200; ++i) {
      if (store.FindRun(run)->state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  TempWorkDir dir;
  SqliteStore store{"server.db"};
  Gate gate;
};

TEST_F(RunsTest, PasswordIsSealedUnderAPrivateKeyFile) {
  std::string id = Approved("example.com");
  EXPECT_EQ(store.TestPassword(id), "Pa55-secret-word");
  EXPECT_EQ((dir.ReadFile("server.db") + dir.ReadFile("server.db-wal")).find("Pa55-secret-word"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat("server.db.key", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A sealed password opens only under its key and its own service id.
  SecretBox box("server.db.key");
  std::string sealed = box.Seal("pw", "SV000001");
  EXPECT_EQ(box.Open(sealed, "SV000001"), "pw");
  EXPECT_FALSE(box.Open(sealed, "SV000002"));
  sealed.back() ^= 1;
  EXPECT_FALSE(box.Open(sealed, "SV000001"));

  // A key that others may read is refused, as is one of the wrong size.
  chmod("server.db.key", 0644);
  EXPECT_THROW(SecretBox("server.db.key"), CryptoError);
  std::ofstream("short.key") << "abc";
  chmod("short.key", 0600);
  EXPECT_THROW(SecretBox("short.key"), CryptoError);
}

TEST_F(RunsTest, OneRunAtATimeAndAnHourlyLimit) {
  std::string id = Approved("example.com");
  GroupSet all{true, true, true, true, true};
  int64_t now = 1'700'000'000;
  EXPECT_EQ(store.EnqueueRun(id, "check", all, now, 3), Enqueued::Queued);
  EXPECT_EQ(store.EnqueueRun(id, "check", all, now, 3), Enqueued::Busy);
  for (int i = 0; i < 2; ++i) {
    auto run = store.ClaimRun(now);
    ASSERT_TRUE(run);
    EXPECT_EQ(store.EnqueueRun(id, "check", all, now, 3), Enqueued::Busy);
    store.FinishRun(run->id, RunState::Done, "pass", "", now, {}, "");
    EXPECT_EQ(store.EnqueueRun(id, "check", all, now, 3), Enqueued::Queued);
  }
  auto run = store.ClaimRun(now);
  store.FinishRun(run->id, RunState::Done, "pass", "", now, {}, "");
  EXPECT_EQ(store.EnqueueRun(id, "check", all, now + 3599, 3), Enqueued::LimitReached);
  EXPECT_EQ(store.EnqueueRun(id, "check", all, now + 3601, 3), Enqueued::Queued);
  run = store.ClaimRun(now);
  store.FinishRun(run->id, RunState::Done, "pass", "", now, {}, "");

  // The reply names the limit.
  std::string other = Approved("other.com");
  ServiceOptions o;
  o.runsPerHour = 1;
  Service service(store, o);
  std::string body = "DomainName=other.com&ServiceID=" + other + "&TestDNS=1&Operation=check";
  EXPECT_EQ(service.Handle(body).Text(), "OptMsg=check_queued\r\n");
  EXPECT_EQ(service.Handle(body).Text(), "OptMsg=check_already_running\r\n");
  auto r = store.ClaimRun(std::time(nullptr));
  ASSERT_TRUE(r);
  store.FinishRun(r->id, RunState::Done, "pass", "", std::time(nullptr), {}, "");
  EXPECT_EQ(service.Handle(body).Text(), "OptMsg=check_limit_reached\r\n");
}

TEST_F(RunsTest, WorkersAreBoundedAndOneServiceCannotHoldThemAll) {
  std::string a = Approved("a.example"), b = Approved("b.example"), c = Approved("c.example");
  GroupSet dns{true};
  int64_t ids[3];
  int64_t now = std::time(nullptr);
  store.EnqueueRun(a, "check", dns, now, 0, &ids[0]);
  store.EnqueueRun(b, "monitor", dns, now, 0, &ids[1]);
  store.EnqueueRun(c, "check", dns, now, 0, &ids[2]);
  Workers workers(Options(2));
  workers.Start();
  ASSERT_TRUE(gate.WaitStarted(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gate.started, 2);  // the third waits for a free worker
  EXPECT_EQ(gate.lastPassword, "Pa55-secret-word");
  // Checks a customer asked for go before monitoring, though queued later.
  EXPECT_EQ(store.FindRun(ids[1])->state, RunState::Queued);
  gate.Release();
  for (int64_t id : ids) EXPECT_TRUE(WaitState(id, RunState::Done)) << id;
  EXPECT_TRUE(workers.Stop(std::chrono::seconds(5)));

  // The monitoring run set the time the client is told; the checks did not.
  EXPECT_NE(store.FindService(b)->lastMonitor, "");
  EXPECT_EQ(store.FindService(a)->lastMonitor, "");
  auto report = store.Report(ids[0]);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->subject, a + " fail");
  ASSERT_EQ(report->items.size(), 1u);
  EXPECT_EQ(report->items[0].transcript, "-ERR *** rejected");
  EXPECT_EQ(store.FindRun(ids[0])->verdict, "fail");
  EXPECT_EQ(store.FindRun(ids[0])->mailStatus, "not sent: no relay configured");
}

TEST_F(RunsTest, RestartDuringARunMarksItFailedWithNothingHalfWritten) {
  std::string id = Approved("example.com");
  int64_t run = 0;
  store.EnqueueRun(id, "monitor", GroupSet{true}, std::time(nullptr), 0, &run);
  {
    auto workers = std::make_unique<Workers>(Options(1));
    workers->Start();
    ASSERT_TRUE(gate.WaitStarted(1));
    // The server stops with the run under way.
    EXPECT_FALSE(workers->Stop(std::chrono::milliseconds(100)));
    EXPECT_EQ(store.FindRun(run)->state, RunState::Running);
    SqliteStore restarted("server.db");
    EXPECT_EQ(restarted.FailInterruptedRuns(std::time(nullptr), "the server stopped during the run"), 1);
    gate.Release();  // the old run ends late: its result must not land
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  RunRow r = *store.FindRun(run);
  EXPECT_EQ(r.state, RunState::Failed);
  EXPECT_EQ(r.error, "the server stopped during the run");
  EXPECT_TRUE(store.Report(run)->items.empty());
  EXPECT_EQ(store.FindService(id)->lastMonitor, "");
  // The service may run again.
  EXPECT_EQ(store.EnqueueRun(id, "check", GroupSet{true}, std::time(nullptr), 0), Enqueued::Queued);
}

// Times below are in Asia/Shanghai (UTC+8, no daylight saving time).
int64_t At(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class ScheduleTest : public RunsTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz = tz ? tz : "";
    hadTz = tz != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string savedTz;
  bool hadTz = false;
};

TEST_F(ScheduleTest, LatestSlotOfDailyAndWeeklySchedules) {
  // 2024-05-08 is a Wednesday; WeekDay 0 is Monday.
  struct Case {
    int method, dayTime, weekTime, weekDay;
    int64_t now, slot;
  } cases[] = {
      {0, 7, -1, -1, At(2024, 5, 8, 7, 0), At(2024, 5, 8, 7, 0)},
      {0, 7, -1, -1, At(2024, 5, 8, 6, 59), At(2024, 5, 7, 7, 0)},
      {0, 0, -1, -1, At(2024, 5, 1, 0, 30), At(2024, 5, 1, 0, 0)},
      {1, -1, 9, 2, At(2024, 5, 8, 9, 0), At(2024, 5, 8, 9, 0)},
      {1, -1, 9, 2, At(2024, 5, 8, 8, 0), At(2024, 5, 1, 9, 0)},
      {1, -1, 23, 6, At(2024, 5, 8, 12, 0), At(2024, 5, 5, 23, 0)},
      {1, -1, 0, 0, At(2024, 5, 6, 0, 0), At(2024, 5, 6, 0, 0)},
      {0, -1, 7, 0, At(2024, 5, 8, 12, 0), 0},
  };
  for (const Case& c : cases) {
    Schedule s;
    s.method = c.method;
    s.dayTime = c.dayTime;
    s.weekTime = c.weekTime;
    s.weekDay = c.weekDay;
    EXPECT_EQ(LatestSlot(s, c.now), c.slot) << c.method << " " << c.dayTime << " " << c.weekTime << " " << c.now;
  }
}

TEST_F(ScheduleTest, RunsAtTheHourAndOnceForSlotsMissedWhileDown) {
  std::string id = Approved("example.com");
  int64_t saved = At(2024, 5, 8, 10, 0);
  ServiceOptions o;
  o.epochClock = [&] { return saved; };
  Service service(store, o);
  ASSERT_EQ(service.Handle("DomainName=example.com&ServiceID=" + id +
                           "&Enable=1&Method=0&DayTime=7&WeekTime=7&WeekDay=0&Operation=monitor").Get("OptMsg"),
            "monitor_saved");
  // Today's 07:00 was before the schedule existed.
  EXPECT_EQ(QueueDueRuns(store, saved + 3600), 0);
  EXPECT_EQ(QueueDueRuns(store, At(2024, 5, 9, 6, 59)), 0);
  EXPECT_EQ(QueueDueRuns(store, At(2024, 5, 9, 7, 0)), 1);
  EXPECT_EQ(QueueDueRuns(store, At(2024, 5, 9, 7, 0) + 1), 0);
  ASSERT_EQ(store.Runs(id).size(), 1u);
  EXPECT_EQ(store.Runs(id)[0].kind, "monitor");
  auto run = store.ClaimRun(At(2024, 5, 9, 7, 0));
  store.FinishRun(run->id, RunState::Done, "pass", "", At(2024, 5, 9, 7, 1), {}, "2024-05-09 07:01:00");

  // Down from the 9th to the 12th at noon: three slots missed, one run.
  SqliteStore restarted("server.db");
  EXPECT_EQ(QueueDueRuns(restarted, At(2024, 5, 12, 12, 0)), 1);
  EXPECT_EQ(store.Runs(id).size(), 2u);
  EXPECT_EQ(QueueDueRuns(restarted, At(2024, 5, 12, 13, 0)), 0);

  // Monitoring switched off: nothing more.
  ASSERT_EQ(service.Handle("DomainName=example.com&ServiceID=" + id +
                           "&Enable=0&Method=0&DayTime=7&WeekTime=7&WeekDay=0&Operation=monitor").Get("OptMsg"),
            "monitor_saved");
  EXPECT_EQ(QueueDueRuns(store, At(2024, 5, 20, 12, 0)), 0);
}

}  // namespace

namespace {

// Clock changes in two zones: a repeated hour is served once, a skipped
// hour at the first valid time after it.
TEST_F(ScheduleTest, ClockChangesServeEachSlotOnce) {
  struct Case {
    const char* zone;
    int hour;
    int64_t dayBefore;   // a UTC time on the day before, after its slot
    int64_t firstValid;  // the slot's first valid time on the day of the change
  } cases[] = {
      // 2024-10-27 Berlin: 02:00-02:59 twice (CEST, then CET); 02:00 CEST is 00:00 UTC.
      {"Europe/Berlin", 2, 1729900800, 1729987200},
      // 2024-03-31 Berlin: 02:00-02:59 does not exist; 03:00 CEST is 01:00 UTC.
      {"Europe/Berlin", 2, 1711785600, 1711846800},
      // 2024-11-03 New York: 01:00-01:59 twice (EDT, then EST); 01:00 EDT is 05:00 UTC.
      {"America/New_York", 1, 1730592000, 1730610000},
      // 2024-03-10 New York: 02:00-02:59 does not exist; 03:00 EDT is 07:00 UTC.
      {"America/New_York", 2, 1709985600, 1710054000},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    std::string id = Approved(std::string("dst") + std::to_string(c.firstValid) + ".example");
    Schedule s;
    s.enable = 1;
    s.method = 0;
    s.dayTime = c.hour;
    s.savedAt = "2024-01-01 00:00:00";
    s.lastSlot = LatestSlot(s, c.dayBefore);
    store.SaveSchedule(id, s);
    // The scheduler looks again and again, from two hours before to three after.
    for (int64_t t = c.firstValid - 7200; t <= c.firstValid + 10800; t += 300) {
      QueueDueRuns(store, t);
      // Each run ends at once, so a slot owed twice would be queued twice.
      while (auto run = store.ClaimRun(t)) store.FinishRun(run->id, RunState::Done, "pass", "", t, {}, "");
      ASSERT_EQ(store.Runs(id).size(), t >= c.firstValid ? 1u : 0u) << c.zone << " at " << t;
    }
    EXPECT_EQ(store.Runs(id).back().queuedAt, c.firstValid) << c.zone << ": the first valid time";
  }
}

// A short password is also an ordinary word: only the transcripts lose it,
// by protocol position and in its literal and base64 forms.
TEST_F(RunsTest, RedactionTouchesTranscriptsOnly) {
  Particulars p = Applicant("short.example");
  p.testPass = "mail";
  std::string id = store.CreateService(p, Status::Approved, "2024-05-06 07:08:09");
  int64_t run = 0;
  store.EnqueueRun(id, "check", GroupSet{true}, std::time(nullptr), 0, &run);
  WorkerOptions o = Options(1);
  const std::string plain = "AHRlc3RlcgBtYWls";  // base64 of "\0tester\0mail"
  o.composer = [&](const RunContext&, const checks::RunResult&) {
    StoredReport r;
    r.subject = "mail system report";
    r.body = "Your mail server accepts mail.";
    r.items.push_back({"smtp.auth", "fail", "auth.rejected", "the mail server refused the login",
                       "check the mail account", "C: AUTH PLAIN " + plain + "\nC: PASS mail\nS: 334 VXNlcm5hbWU6\n"
                       "C: bWFpbA==\nS: -ERR mail rejected\n", 1});
    return r;
  };
  gate.Release();
  Workers workers(std::move(o));
  workers.Start();
  ASSERT_TRUE(WaitState(run, RunState::Done));
  EXPECT_TRUE(workers.Stop(std::chrono::seconds(5)));
  StoredReport r = *store.Report(run);
  EXPECT_EQ(r.subject, "mail system report");
  EXPECT_EQ(r.body, "Your mail server accepts mail.");
  EXPECT_EQ(r.items[0].reason, "the mail server refused the login");
  EXPECT_EQ(r.items[0].advice, "check the mail account");
  EXPECT_EQ(r.items[0].transcript,
            "C: AUTH PLAIN ***\nC: PASS ***\nS: 334 VXNlcm5hbWU6\nC: ***\nS: -ERR *** rejected\n");
}

// A database on a filesystem that fills up: the run ends failed and says why.
class FullDiskTest : public RunsTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
    disk = dir.Path() + "/disk";
    dir.MakeDir("disk");
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=256k tmpfs " + disk).c_str()), 0);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) std::system(("umount " + disk).c_str());
  }
  std::string disk;
  bool mounted = false;
};

TEST_F(FullDiskTest, ARunThatCannotStoreItsResultEndsFailedWithTheReason) {
  std::string db = disk + "/full.db";
  SqliteStore small(db, "server.db.key");
  std::string id = small.CreateService(Applicant("full.example"), Status::Approved, "2024-05-06 07:08:09");
  int64_t run = 0;
  small.EnqueueRun(id, "check", GroupSet{true}, std::time(nullptr), 0, &run);
  WorkerOptions o = Options(1);
  o.database = db;
  o.keyFile = "server.db.key";
  o.composer = [](const RunContext&, const checks::RunResult&) {
    StoredReport r;
    r.items.push_back({"smtp.auth", "fail", "auth.rejected", "", "", std::string(1 << 20, 'x'), 1});
    return r;
  };
  gate.Release();
  Workers workers(std::move(o));
  workers.Start();
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = small.FindRun(run)->state == RunState::Failed;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended);
  EXPECT_NE(small.FindRun(run)->error.find("full"), std::string::npos) << small.FindRun(run)->error;
  EXPECT_TRUE(workers.Stop(std::chrono::seconds(5)));
}

}  // namespace

namespace {

// A run is taken at most twice: a stop or a crash queues it again once, a
// second one fails it, and a late result of a given-up attempt is dropped.
TEST_F(RunsTest, AnInterruptedRunIsTakenAgainOnceOnly) {
  std::string id = Approved("example.com");
  int64_t run = 0, now = std::time(nullptr);
  store.EnqueueRun(id, "monitor", GroupSet{true}, now, 0, &run);
  struct Step {
    int attempts;
    RunState after;
  } steps[] = {{1, RunState::Queued}, {2, RunState::Failed}};
  for (const Step& s : steps) {
    auto taken = store.ClaimRun(now);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->attempts, s.attempts);
    store.RecoverInterruptedRuns(now, "the server stopped twice during the run");
    EXPECT_EQ(store.FindRun(run)->state, s.after) << s.attempts;
  }
  EXPECT_EQ(store.FindRun(run)->error, "the server stopped twice during the run");
  EXPECT_FALSE(store.ClaimRun(now));

  // The first attempt ends late, after the run was taken again.
  int64_t other = 0;
  store.EnqueueRun(Approved("late.example"), "check", GroupSet{true}, now, 0, &other);
  store.ClaimRun(now);
  store.RecoverInterruptedRuns(now, "stopped");
  store.ClaimRun(now);
  EXPECT_FALSE(store.FinishRun(other, RunState::Done, "pass", "", now, {}, "", false, 1));
  EXPECT_TRUE(store.FinishRun(other, RunState::Done, "pass", "", now, {}, "", false, 2));
}

// A sealed password the key does not open is the operator's matter: no
// check runs with an empty password, and the customer is not told theirs is wrong.
TEST_F(RunsTest, APasswordThatDoesNotOpenIsAnOperatorError) {
  std::string id = Approved("example.com");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("server.db", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE services SET test_pass_sealed = zeroblob(48)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THROW(store.TestPassword(id), SealError);
  int64_t run = 0;
  store.EnqueueRun(id, "check", GroupSet{true}, std::time(nullptr), 0, &run);
  std::ostringstream log;
  WorkerOptions o = Options(1);
  o.log = &log;
  gate.Release();
  Workers workers(std::move(o));
  workers.Start();
  ASSERT_TRUE(WaitState(run, RunState::Failed));
  EXPECT_TRUE(workers.Stop(std::chrono::seconds(5)));
  EXPECT_EQ(gate.started, 0);
  EXPECT_EQ(store.FindRun(run)->error.find("wrong"), std::string::npos);
  EXPECT_NE(store.FindRun(run)->error.find("could not be read on the server"), std::string::npos);
  EXPECT_NE(log.str().find("operator: the sealed test password of " + id), std::string::npos) << log.str();
}

}  // namespace

// "Changes only": a monitoring report is mailed when something changed or
// failed, and once a week; every other run's report is kept, not mailed.
// The real composer compares each run with the previous one in the store.
#include "server/report/Report.h"

namespace {

TEST_F(RunsTest, ChangesOnlyMailsChangesFailuresAndAWeeklySummary) {
  std::string quietOne = Approved("quiet.example"), everyRun = Approved("every.example");
  store.SetChangesOnly(quietOne, true);
  EXPECT_TRUE(store.ChangesOnly(quietOne));
  EXPECT_FALSE(store.ChangesOnly(everyRun));
  std::atomic<int64_t> clock{1'800'000'000};
  std::atomic<checks::Verdict> verdict{checks::Verdict::Pass};
  WorkerOptions o = Options(1);
  o.runner = [&](const checks::Particulars&, const checks::Groups&, const checks::Settings&) {
    checks::RunResult r;
    checks::ItemResult it;
    it.id = checks::ItemId::SmtpSecurity;
    it.verdict = verdict.load();
    it.code = it.verdict == checks::Verdict::Pass ? "security.ok" : "tls.expiring";
    it.args = {"mail.quiet.example", "2027-01-01", "3"};
    r.items = {it};
    r.overall = it.verdict;
    return r;
  };
  o.composer = [](const RunContext& ctx, const checks::RunResult& result) {
    return ComposeReport(ctx, result, checks::Language::English);
  };
  o.sender = [](const RunContext&, const StoredReport&) { return std::string("sent"); };
  o.clock = [&] { return clock.load(); };
  Workers workers(std::move(o));
  workers.Start();

  using V = checks::Verdict;
  const struct {
    int day;
    V verdict;
    bool mailed;
    const char* tag;  // in the subject
  } steps[] = {
      {0, V::Pass, true, "pass ("},                       // nothing to compare with
      {1, V::Pass, false, "pass, no change ("},
      {2, V::Warning, true, "warning, 1 change ("},
      {3, V::Warning, false, "warning, no change ("},
      {10, V::Warning, true, "warning, no change, weekly summary ("},  // a week since the last mail
      {11, V::Fail, true, "fail, 1 change ("},
      {12, V::Fail, true, "fail, no change ("},  // failing still
  };
  for (const auto& s : steps) {
    clock = 1'800'000'000 + s.day * 86400;
    verdict = s.verdict;
    for (const std::string& id : {quietOne, everyRun}) {
      int64_t run = 0;
      ASSERT_EQ(store.EnqueueRun(id, "monitor", GroupSet{true, true, true, true, true}, clock, 0, &run),
                Enqueued::Queued);
      workers.Wake();
      ASSERT_TRUE(WaitState(run, RunState::Done)) << s.day;
      RunRow row = *store.FindRun(run);
      std::string subject = store.Report(run)->subject;
      bool mailed = id == everyRun || s.mailed;
      EXPECT_EQ(row.mailState, mailed ? "queued" : "") << "day " << s.day << " " << id;
      if (!mailed) {
        EXPECT_EQ(row.mailStatus, "not mailed: no change (changes only)");
      }
      if (id == quietOne) {
        EXPECT_NE(subject.find(s.tag), std::string::npos) << "day " << s.day << ": " << subject;
      }
      store.MailSent(run, "sent", clock);
    }
  }
  EXPECT_TRUE(workers.Stop(std::chrono::seconds(5)));
}

}  // namespace

namespace {

// Every customer's default hour is 07:00: the wave is spread over the hour,
// each service at its own fixed point of it, never before the hour, and each
// run's lateness in the log is measured from its own time.
TEST_F(ScheduleTest, TheWaveIsSpreadWithinTheHourAndEachRunsLatenessIsItsOwn) {
  const int kServices = 600;
  const int64_t kSpread = 3000;
  int64_t saved = At(2024, 5, 8, 10, 0);
  std::vector<std::string> ids;
  for (int i = 0; i < kServices; ++i) {
    ids.push_back(Approved("wave" + std::to_string(i) + ".example"));
    Schedule s;
    s.enable = 1;
    s.savedAt = "2024-05-08 10:00:00";
    s.lastSlot = saved;
    store.SaveSchedule(ids.back(), s);
  }
  SchedulerOptions options;
  options.spread = kSpread;
  options.batch = 97;  // batches that do not divide the wave
  int64_t slot = At(2024, 5, 9, 7, 0);
  std::map<int64_t, int> perMinute;
  std::ostringstream log;
  int64_t t = 0;
  options.clockMs = [&] { return t * 1000; };
  for (t = slot - 120; t <= slot + 3600; t += 60) {
    int queued = QueueDueRuns(store, t, &log, t, options);
    if (queued > 0) perMinute[(t - slot) / 60] += queued;
    while (auto run = store.ClaimRun(t)) store.FinishRun(run->id, RunState::Done, "pass", "", t, {}, "");
  }
  int total = 0, busiest = 0;
  for (const auto& [minute, n] : perMinute) {
    EXPECT_GE(minute, 0) << "a run started before its hour";
    EXPECT_LT(minute * 60, kSpread + 60) << "a run started after the spread";
    total += n;
    busiest = std::max(busiest, n);
  }
  EXPECT_EQ(total, kServices);
  EXPECT_LE(busiest, kServices / 20) << "the wave is bunched";
  for (const std::string& id : ids) {
    std::vector<RunRow> runs = store.Runs(id);
    ASSERT_EQ(runs.size(), 1u) << id;
    int64_t due = slot + SpreadOffset(id, kSpread);
    EXPECT_GE(runs[0].queuedAt, due) << id;
    EXPECT_LT(runs[0].queuedAt, due + 60) << id;
    // The offset is the service's own: the same in every process.
    EXPECT_EQ(SpreadOffset(id, kSpread), SpreadOffset(std::string(id), kSpread));
  }
  // Lateness per run: the clock here steps by a minute, so each run is late
  // by its own distance to the next step, not by one figure per tick.
  std::istringstream lines(log.str());
  std::string line;
  std::set<int64_t> lateness;
  int logged = 0;
  while (std::getline(lines, line)) {
    size_t open = line.rfind(" (");
    ASSERT_NE(line.find(" queued ("), std::string::npos) << line;
    int64_t ms = std::stoll(line.substr(open + 2));
    EXPECT_GE(ms, 0) << line;
    EXPECT_LT(ms, 60000) << line;
    lateness.insert(ms / 1000);
    ++logged;
  }
  EXPECT_EQ(logged, kServices);
  EXPECT_GT(lateness.size(), 30u) << "one lateness figure per tick";
}

// The next slot of a schedule, in ordinary weeks and across the clock changes.
TEST_F(ScheduleTest, NextSlotIsTheFirstSlotAfter) {
  Schedule daily;
  daily.dayTime = 7;
  Schedule weekly;
  weekly.method = 1;
  weekly.weekTime = 9;
  weekly.weekDay = 2;  // Wednesday
  struct Case {
    const Schedule* s;
    int64_t after, next;
  } cases[] = {
      {&daily, At(2024, 5, 9, 6, 59), At(2024, 5, 9, 7, 0)},
      {&daily, At(2024, 5, 9, 7, 0), At(2024, 5, 10, 7, 0)},
      {&daily, At(2024, 12, 31, 8, 0), At(2025, 1, 1, 7, 0)},
      {&weekly, At(2024, 5, 8, 9, 0), At(2024, 5, 15, 9, 0)},  // the 8th is a Wednesday
      {&weekly, At(2024, 5, 8, 8, 59), At(2024, 5, 8, 9, 0)},
      {&weekly, At(2024, 5, 9, 0, 0), At(2024, 5, 15, 9, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(NextSlot(*c.s, c.after), c.next) << c.after;
  Schedule bad;
  bad.dayTime = 24;
  EXPECT_EQ(NextSlot(bad, At(2024, 5, 9, 0, 0)), 0);
  // Each next slot is also what LatestSlot finds once it has come.
  for (int64_t t = At(2024, 3, 1, 0, 0); t < At(2024, 4, 1, 0, 0); t += 3 * 3600 + 17) {
    for (const Schedule* s : {&daily, &weekly}) {
      int64_t next = NextSlot(*s, t);
      EXPECT_EQ(LatestSlot(*s, next), next);
      EXPECT_LE(LatestSlot(*s, next - 1), t);
    }
  }
}

// A tick reads only what is due: once the scheduler has worked out each
// schedule's time, nothing is due again until then, and a service approved
// later is looked at once.
TEST_F(ScheduleTest, ATickReadsOnlyWhatIsDue) {
  int64_t saved = At(2024, 5, 8, 10, 0);
  for (int i = 0; i < 2000; ++i) {
    Schedule s;
    s.enable = 1;
    s.dayTime = i % 24;
    s.savedAt = "2024-05-08 10:00:00";
    s.lastSlot = saved;
    store.SaveSchedule(Approved("due" + std::to_string(i) + ".example"), s);
  }
  std::string later = store.CreateService(Applicant("later.example"), Status::Pending, "2024-05-08 10:00:00");
  Schedule s;
  s.enable = 1;
  s.lastSlot = saved - 86400;  // yesterday's 07:00 is owed once approved
  store.SaveSchedule(later, s);
  EXPECT_EQ(store.DueSchedules(saved, 5000).size(), 2001u);  // saved: worked out at the next tick
  EXPECT_EQ(QueueDueRuns(store, saved), 0);
  EXPECT_TRUE(store.DueSchedules(saved, 5000).empty());
  // The next hour brings the schedules of that hour only.
  std::vector<DueSchedule> due = store.DueSchedules(At(2024, 5, 8, 11, 0), 5000);
  EXPECT_EQ(due.size(), 83u);  // i % 24 == 11 for 83 of 2000
  for (const DueSchedule& d : due) EXPECT_EQ(d.schedule.dayTime, 11);
  EXPECT_EQ(QueueDueRuns(store, At(2024, 5, 8, 11, 0)), static_cast<int>(due.size()));
  // The pending service was set aside; approving it makes it due at once.
  EXPECT_TRUE(store.Runs(later).empty());
  store.SetStatus(later, Status::Approved, "2024-05-08 11:30:00");
  EXPECT_EQ(QueueDueRuns(store, At(2024, 5, 8, 11, 30)), 1);
  EXPECT_EQ(store.Runs(later).size(), 1u);
  // Switched off: off the index.
  s.enable = 0;
  store.SaveSchedule(later, s);
  EXPECT_TRUE(store.DueSchedules(At(2024, 6, 1, 0, 0), 5000).size() == 2000u);
}

// A worker holds its run by a lease it renews; a run whose worker died goes
// back to the queue once when the lease runs out, then fails; a late result
// of the given-up attempt is dropped.
TEST_F(RunsTest, ARunWhoseLeaseRunsOutGoesBackOnce) {
  std::string id = Approved("lease.example");
  int64_t run = 0, now = 1'800'000'000;
  store.EnqueueRun(id, "monitor", GroupSet{true}, now, 0, &run);
  auto taken = store.TakeRun(now, "a:1", now + 60);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->owner, "a:1");
  EXPECT_EQ(store.RenewLeases("a:1", now + 120), 1);
  EXPECT_EQ(store.RenewLeases("b:2", now + 120), 0);
  EXPECT_EQ(store.RecoverExpiredLeases(now + 100, "gone"), std::make_pair(0, 0));  // renewed in time
  EXPECT_EQ(store.RecoverExpiredLeases(now + 121, "gone"), std::make_pair(1, 0));
  EXPECT_EQ(store.FindRun(run)->state, RunState::Queued);
  EXPECT_EQ(store.FindRun(run)->owner, "");
  taken = store.TakeRun(now + 130, "b:2", now + 190);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->attempts, 2);
  // The first worker's late result is not the run's any more.
  EXPECT_FALSE(store.FinishRun(run, RunState::Done, "pass", "", now + 131, {}, "", false, 1));
  EXPECT_EQ(store.RecoverExpiredLeases(now + 191, "its worker stopped twice"), std::make_pair(0, 1));
  EXPECT_EQ(store.FindRun(run)->state, RunState::Failed);
  EXPECT_EQ(store.FindRun(run)->error, "its worker stopped twice");
  EXPECT_FALSE(store.TakeRun(now + 200, "b:2", now + 260));
}

// One run per service at a time holds in the database itself, not only in
// the code that queues.
TEST_F(RunsTest, TheDatabaseRefusesASecondRunUnderWay) {
  std::string id = Approved("one.example");
  store.EnqueueRun(id, "check", GroupSet{true}, 1'800'000'000, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("server.db", &db), SQLITE_OK);
  std::string sql = "INSERT INTO runs (service_id, kind, groups, state, queued_at) VALUES ('" + id +
                    "', 'monitor', 'dns', 'queued', 1)";
  EXPECT_NE(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace

namespace {

// Open descriptors of this process on the database file itself.
int DatabaseDescriptors() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rc;
    std::filesystem::path target = std::filesystem::read_symlink(e.path(), rc);
    if (!rc && target.filename() == "server.db") ++n;
  }
  return n;
}

// Runs in flight are bounded by the setting, not by database connections:
// 40 runs wait on the network at once over two shared connections.
TEST_F(RunsTest, ManyRunsInFlightShareAFewConnections) {
  const int kRuns = 40;
  std::vector<int64_t> ids(kRuns);
  for (int i = 0; i < kRuns; ++i)
    store.EnqueueRun(Approved("flight" + std::to_string(i) + ".example"), "check", GroupSet{true},
                     std::time(nullptr), 0, &ids[static_cast<size_t>(i)]);
  int before = DatabaseDescriptors();
  WorkerOptions o = Options(kRuns);
  o.storeConnections = 2;
  Workers workers(std::move(o));
  workers.Start();
  ASSERT_TRUE(gate.WaitStarted(kRuns)) << gate.started;
  // The pool's two, the dispatcher's and the lease keeper's connections.
  EXPECT_LE(DatabaseDescriptors() - before, 4);
  EXPECT_EQ(workers.Health().alive, kRuns);
  gate.Release();
  for (int64_t id : ids) EXPECT_TRUE(WaitState(id, RunState::Done)) << id;
  EXPECT_TRUE(workers.Stop(std::chrono::seconds(5)));
}

}  // namespace
