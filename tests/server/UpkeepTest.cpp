// Health of the workers, retention of old runs with the space given back,
// on a real database and real worker threads; the engine replaced by a
// runner the test holds.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "server/front/Health.h"
#include "server/store/sqlite/SqliteStore.h"
#include "server/Upkeep.h"
#include "server/jobs/Workers.h"
#include "tests/support/TempDir.h"

using namespace server;

namespace {

// A gate between the test thread and a worker thread. The mutex guards both flags, and neither
// goes back to false, so a notify that comes before the wait is not lost and a run that starts
// after Release passes straight through.
struct Hold {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, started = false;

  // Runs on a worker thread in place of the engine. The 20 s cap lets that thread go on even if
  // the test fails before it calls Release; the result is the same empty one either way.
  checks::RunResult Run() {
    std::unique_lock<std::mutex> lock(m);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    return {};
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; });
  }
};

Particulars Applicant() {
  Particulars p;
  p.domain = "example.com";
  p.smtp = p.pop3 = "mail.example.com";
  p.testUser = "tester";
  p.testPass = "Pa55-secret-word";
  p.email = "admin@example.com";
  return p;
}

// Polls up to 100 times, 50 ms apart, so about 5 s at most. The last answer stays in *last, which
// lets a failed expectation print its text.
bool WaitHealth(const HealthSources& s, bool ok, Health* last) {
  for (int i = 0; i < 100; ++i) {
    *last = CheckHealth(s);
    if (last->ok == ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ServerUpkeep, HealthFailsWhenAWorkerHangsOrStops) {
  TempWorkDir dir;
  SqliteStore store("server.db");
  std::string id = store.CreateService(Applicant(), Status::Approved, "2024-05-06 07:08:09");
  // Declared before the workers, so it is destroyed after them: the runner below holds it by
  // reference.
  Hold hold;
  WorkerOptions o;
  o.workers = 2;
  o.database = "server.db";
  o.runner = [&](const checks::Particulars&, const checks::Groups&, const checks::Settings&) { return hold.Run(); };
  o.composer = [](const RunContext&, const checks::RunResult&) { return StoredReport{}; };
  o.clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
  Workers workers(std::move(o));
  HealthSources s;
  s.pingStore = [&] { store.Ping(); };
  s.workers = [&] { return workers.Health(); };
  // A small fixed lag, so that at first only the store and the workers can change the verdict.
  s.schedulerLagMs = [] { return int64_t{100}; };
  // With no slack, a run counts as stuck soon after 300 ms, well within the 5 s WaitHealth polls
  // and the 20 s Hold keeps it.
  s.runDeadlineMs = 300;
  s.stuckSlackMs = 0;
  Health h;

  EXPECT_FALSE(CheckHealth(s).ok);  // not started: no worker alive
  workers.Start();
  ASSERT_TRUE(WaitHealth(s, true, &h)) << h.text;
  EXPECT_NE(h.text.find("workers 2 of 2 alive"), std::string::npos) << h.text;

  // A run held past its deadline: the worker is stuck.
  ASSERT_EQ(store.EnqueueRun(id, "check", GroupSet{true}, std::time(nullptr), 0), Enqueued::Queued);
  // Makes sure a worker is really inside the runner before the test waits for the verdict to turn
  // bad.
  ASSERT_TRUE(hold.WaitStarted());
  EXPECT_TRUE(WaitHealth(s, false, &h)) << h.text;
  EXPECT_NE(h.text.find("longest run under way"), std::string::npos) << h.text;
  hold.Release();
  EXPECT_TRUE(WaitHealth(s, true, &h)) << h.text;

  // Stopped workers, and a scheduler that has not looked for too long.
  ASSERT_TRUE(workers.Stop(std::chrono::seconds(5)));
  h = CheckHealth(s);
  EXPECT_FALSE(h.ok);
  EXPECT_NE(h.text.find("workers 0 of 2 alive (unhealthy)"), std::string::npos) << h.text;
  // A made-up state of two workers out of two takes the stopped ones out of the picture, so the
  // scheduler's lag alone decides below: 100 ms passes, 120000 ms (two minutes) and the negative
  // value fail.
  s.workers = [] { return Workers::State{2, 2, {}}; };
  EXPECT_TRUE(CheckHealth(s).ok);
  s.schedulerLagMs = [] { return int64_t{120000}; };
  EXPECT_FALSE(CheckHealth(s).ok);
  s.schedulerLagMs = [] { return int64_t{-1}; };
  EXPECT_FALSE(CheckHealth(s).ok);
}

// Asks over a connection of its own, so it sees what the store has committed. A query that fails
// or gives no row returns -1 and cannot pass for a count of 0.
int64_t Count(const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open("server.db", &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

off_t FileSize(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_size : -1;
}

TEST(ServerUpkeep, RetentionDeletesOnlyOldRunsAndGivesTheSpaceBack) {
  TempWorkDir dir;
  SqliteStore store("server.db");
  int64_t now = std::time(nullptr), day = 86400;
  // Eight items of 256 KiB make about 2 MiB for each finished run, enough for the file to shrink
  // visibly.
  std::string big(256 * 1024, 'x');  // a long transcript
  struct Case {
    const char* name;
    int64_t finishedDaysAgo;  // -1: still queued; -2: running since long ago
    RunState state;
    bool mailQueued;
    bool kept;
  } cases[] = {
      {"old done", 100, RunState::Done, false, false},
      {"old failed", 91, RunState::Failed, false, false},
      {"old, report still in the outbox", 100, RunState::Done, true, true},
      {"recent", 89, RunState::Done, false, true},
      {"running since long ago", -2, RunState::Running, false, true},
      {"queued long ago", -1, RunState::Queued, false, true},  // last: a claim takes the oldest
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    std::string id = store.CreateService(Applicant(), Status::Approved, "2024-05-06 07:08:09");
    // Every run is queued 200 days back, so the age of the request cannot be what decides: the
    // queued and the running one are just as old and must stay.
    int64_t run = 0, at = now - 200 * day;
    ASSERT_EQ(store.EnqueueRun(id, "check", GroupSet{true}, at, 0, &run), Enqueued::Queued);
    ids.push_back(run);
    if (c.finishedDaysAgo == -1) continue;
    // Each earlier run was claimed before the next was queued, so the only run this claim can take
    // is the one just made.
    ASSERT_TRUE(store.ClaimRun(at));
    if (c.finishedDaysAgo == -2) continue;
    StoredReport report;
    report.subject = "subject";
    report.body = "body";
    for (int i = 0; i < 8; ++i) report.items.push_back({"item" + std::to_string(i), "pass", "", "", "", big, 1});
    // Finish times fall on both sides of the 90-day limit: 91 days ago is past it, 89 is not.
    ASSERT_TRUE(store.FinishRun(run, c.state, "pass", "", now - c.finishedDaysAgo * day, report, "", c.mailQueued));
  }
  store.Ping();
  // The write-ahead log counts too, since pages just written may not have reached the main file
  // yet.
  off_t before = FileSize("server.db") + FileSize("server.db-wal");

  // Three finished runs are older than 90 days (100, 91 and 100), but one still has its report in
  // the outbox, which leaves 2.
  EXPECT_EQ(store.DeleteRunsFinishedBefore(now - 90 * day), 2);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(store.FindRun(ids[i]).has_value(), cases[i].kept) << cases[i].name;
  EXPECT_EQ(Count("SELECT count(DISTINCT run_id) FROM run_items"), 2);  // the outbox's and the recent one's
  store.GiveBackSpace();
  // SQLite puts deleted pages on a free list and keeps the file's size; an empty list shows they
  // were really handed back.
  EXPECT_EQ(Count("PRAGMA freelist_count"), 0);
  // Two deleted runs held 2 x 8 x 256 KiB = 4 MiB; asking for only 200 KiB an item (3276800 bytes)
  // leaves room for overhead.
  EXPECT_LT(FileSize("server.db"), before - 2 * 8 * 200 * 1024) << before;

  // Once more: nothing left to delete, and the space stays small.
  EXPECT_EQ(store.DeleteRunsFinishedBefore(now - 90 * day), 0);
  store.GiveBackSpace();
  // Index 3 is the "recent" case: its report must still be readable after the file was shrunk.
  EXPECT_EQ(store.Report(ids[3]).has_value(), true);
}

// The watchdog hears from the service only while it is healthy, so that
// systemd restarts one that is not.
TEST(ServerUpkeep, TheWatchdogHearsNothingWhileUnhealthy) {
  TempWorkDir dir;
  std::string path = dir.Path() + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // The test plays systemd's end of the notify socket, bound before Start so that the first beat
  // has somewhere to go.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Counts the beats that arrive within ms. Each poll waits 20 ms at most, so the loop ends on
  // time even when nothing comes.
  auto beats = [&](int ms) {
    int n = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;) {
      pollfd p{fd, POLLIN, 0};
      char buf[64];
      // The message must be exactly these ten bytes; other notifications are read and dropped
      // without being counted.
      if (poll(&p, 1, 20) > 0 && recv(fd, buf, sizeof buf, 0) == 10 && std::string(buf, 10) == "WATCHDOG=1") ++n;
    }
    return n;
  };
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // In microseconds, so 100 ms: each 600 ms window below spans six such periods.
  setenv("WATCHDOG_USEC", "100000", 1);
  // Atomic because the test changes it while upkeep, running alongside, reads it through the
  // callback.
  std::atomic<bool> healthy{true};
  UpkeepOptions o;
  o.database = "server.db";
  o.retentionDays = 0;
  o.healthy = [&] { return healthy.load(); };
  o.clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
  Upkeep upkeep(std::move(o));
  upkeep.Start();
  EXPECT_GT(beats(600), 0);
  healthy = false;
  beats(100);  // one may have been on its way
  EXPECT_EQ(beats(600), 0);
  healthy = true;
  EXPECT_GT(beats(600), 0);
  upkeep.Stop();
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  close(fd);
}

}  // namespace
