// The store's contract against both back-ends: a SQLite file in a temporary
// folder and a fresh database on one private PostgreSQL server for the
// whole program; then what only a shared database must hold (many
// connections at once, leadership, wake-ups, a restarted server).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "server/Crypto.h"
#include "server/jobs/HostSlots.h"
#include "server/store/Store.h"
#include "tests/support/PgServer.h"
#include "tests/support/TempDir.h"

using namespace server;
using Clock = std::chrono::steady_clock;

namespace {

// One server for the program, stopped by its pid when the program ends.
PgServer* g_pg = nullptr;
// Filled when the server could not be started, and printed by the PostgreSQL tests as the reason
// they fail.
std::string g_pgWhy;

// A failed start is kept as text instead of being thrown, so the SQLite tests still run and the
// PostgreSQL ones fail one by one in their SetUp.
class PgEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      server_ = std::make_unique<PgServer>();
      g_pg = server_.get();
    } catch (const std::exception& e) {
      g_pgWhy = e.what();
    }
  }
  void TearDown() override {
    // The pointer is cleared before its server is destroyed, so it does not dangle in between.
    g_pg = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<PgServer> server_;
};
// Registered while statics are initialised, before the tests start. GoogleTest takes ownership of
// the object and deletes it, so nothing here may do so.
[[maybe_unused]] ::testing::Environment* const kPgEnvironment =
    ::testing::AddGlobalTestEnvironment(new PgEnvironment);

enum class Backend { Sqlite, Postgres };

Particulars Applicant(const std::string& domain) {
  Particulars p;
  p.domain = domain;
  p.smtp = "mail." + domain;
  p.pop3 = "pop." + domain;
  p.testUser = "tester";
  p.testPass = "Pa55-secret-word";
  p.email = "admin@" + domain;
  p.linkMan = "\xe5\xbc\xa0\xe4\xb8\x89";  // UTF-8
  return p;
}

// The flags stand for dns, smtp, pop3, send and recv in that order, as the GroupNames check in the
// schedule test shows.
const GroupSet kAll{true, true, true, true, true};
// A fixed base time. Most tests pass times in as offsets from it, so leases, limits and due times
// do not depend on the real clock.
constexpr int64_t kNow = 1'700'000'000;

// Where a test's key files go: a wrong one is 32 other bytes.
void WriteKey(const std::string& path, char fill) {
  // The temporary stream is closed at the end of this statement, so all 32 bytes are in the file
  // before its mode is changed.
  std::ofstream(path, std::ios::binary) << std::string(32, fill);
  chmod(path.c_str(), 0600);
}

// Each test gets a folder and a database of its own. SQLite leaves keyFile empty and the store
// finds its key beside the database, while PostgreSQL has no such place and is given a path.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
      // store.
      ASSERT_NE(g_pg, nullptr) << "no PostgreSQL for the tests: " << g_pgWhy;
      locator = g_pg->NewDatabase();
      keyFile = dir.Path() + "/store.key";
    } else {
      locator = dir.Path() + "/server.db";
    }
    store = Open();
  }
  // Another connection to the same data, as another process would have.
  std::unique_ptr<Store> Open(const std::string& key = "") { return OpenStore(locator, key.empty() ? keyFile : key); }
  std::string DefaultKey() const { return keyFile.empty() ? locator + ".key" : keyFile; }
  std::string Approved(const std::string& domain) {
    return store->CreateService(Applicant(domain), Status::Approved, "2024-05-06 07:08:09");
  }
  // Queues a run that must be accepted and returns its id. The 0 stands for no hourly limit. The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  int64_t Queue(const std::string& id, const std::string& kind, int64_t at) {
    int64_t run = 0;
    EXPECT_EQ(store->EnqueueRun(id, kind, kAll, at, 0, &run), Enqueued::Queued);
    return run;
  }

  // Declared first and so destroyed last: the store closes before its folder goes away.
  TempWorkDir dir;
  std::string locator, keyFile;
  std::unique_ptr<Store> store;
};

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

TEST_P(StoreTest, ServicesKeepTheirBytesAndTheirSealedPassword) {
  Particulars p = Applicant("\xd6\xd0\xce\xc4.example");  // GBK, not UTF-8
  // The literal is split so that "\0" is not read as an octal escape together with the 2, and the
  // length 4 is given because a plain C string would end at the zero byte.
  p.qq = std::string("1\0" "2\xff", 4);
  std::string id = store->CreateService(p, Status::Pending, "2024-05-06 07:08:09");
  // An id is "SV" followed by 20 more characters.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id.rfind("SV", 0), 0u);
  std::optional<ServiceRecord> r = store->FindService(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::Pending);
  EXPECT_EQ(r->particulars.domain, p.domain);
  EXPECT_EQ(r->particulars.qq, p.qq);
  EXPECT_EQ(r->particulars.linkMan, p.linkMan);
  // A record does not carry the password. It says that one is stored, and TestPassword or
  // TestPassMatches has to be asked for more.
  EXPECT_EQ(r->particulars.testPass, "");
  EXPECT_TRUE(r->hasTestPass);
  EXPECT_EQ(r->lastMonitor, "");
  EXPECT_EQ(store->TestPassword(id), "Pa55-secret-word");
  EXPECT_TRUE(store->TestPassMatches(id, "Pa55-secret-word"));
  EXPECT_FALSE(store->TestPassMatches(id, "guess"));
  EXPECT_FALSE(store->FindService("SV0000000000000000000X"));

  EXPECT_TRUE(store->SetStatus(id, Status::Approved, "2024-05-07 00:00:00"));
  // An unknown id is answered with false, not with an exception.
  EXPECT_FALSE(store->SetStatus("SV0000000000000000000X", Status::Approved, "2024-05-07 00:00:00"));
  // An update has to seal the new password as well, which the TestPassword check further down
  // confirms.
  p.testPass = "other-secret";
  p.email = "new@example.com";
  store->UpdateParticulars(id, p, "2024-05-08 00:00:00");
  store->SetLastMonitor(id, "2024-05-08 01:00:00");
  std::string second = store->CreateService(Applicant("second.example"), Status::Approved, "2024-05-09 00:00:00");
  std::vector<ServiceRecord> all = store->ListServices();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, id);
  EXPECT_EQ(all[0].status, Status::Approved);
  EXPECT_EQ(all[0].particulars.email, "new@example.com");
  EXPECT_EQ(all[0].updatedAt, "2024-05-08 00:00:00");
  EXPECT_EQ(all[0].lastMonitor, "2024-05-08 01:00:00");
  EXPECT_EQ(all[1].id, second);
  EXPECT_EQ(store->TestPassword(id), "other-secret");
  // An empty string takes the time of the last monitoring back to the state of a new service.
  store->SetLastMonitor(id, "");
  EXPECT_EQ(store->FindService(id)->lastMonitor, "");

  // The key belongs to the data: another key, or none, is refused.
  store.reset();
  WriteKey(dir.Path() + "/wrong.key", 'w');
  // A wrong key and a missing file must both be refused with the path in the message. Contention
  // is false because trying again later would not help.
  for (const std::string& key : {dir.Path() + "/wrong.key", dir.Path() + "/missing.key"}) {
    try {
      Open(key);
      ADD_FAILURE() << "opened with " << key;
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
      EXPECT_FALSE(e.Contention());
    }
  }
  // The refused attempts must not have changed the data: the proper key still opens the password.
  store = Open();
  EXPECT_EQ(store->TestPassword(id), "other-secret");
}

TEST_P(StoreTest, SettingsNewsAndChecksKeepTheirBytes) {
  // What a new store answers before anyone has saved a setting.
  const std::pair<const char*, const char*> defaults[] = {{"version", ""},
                                                          {"qq", "10000"},
                                                          {"msn", "support@sorvane.example"},
                                                          {"email", "support@sorvane.example"},
                                                          {"phone", "400-000-0000"}};
  for (auto [key, value] : defaults) EXPECT_EQ(store->Setting(key), value) << key;
  // An unknown name gives an empty string rather than an error, so a caller cannot tell it from a
  // setting saved as empty.
  EXPECT_EQ(store->Setting("nothing"), "");
  store->SetSetting("qq", "\xc4\xe3\xba\xc3");
  // Saving the same key again replaces its value instead of adding a second row or failing.
  store->SetSetting("qq", "\xc4\xe3\xba\xc3!");
  EXPECT_EQ(store->Setting("qq"), "\xc4\xe3\xba\xc3!");
  // The test has not set this one, so opening the store must have written it.
  EXPECT_NE(store->Setting("key_check"), "");

  EXPECT_FALSE(store->LatestNews());
  int64_t first = store->PublishNews("old", "2024-01-01 00:00:00");
  int64_t second = store->PublishNews("\xd0\xc2\xce\xc5\nline", "2024-01-02 00:00:00");
  EXPECT_GT(second, first);
  std::optional<News> n = store->LatestNews();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, second);
  EXPECT_EQ(n->text, "\xd0\xc2\xce\xc5\nline");
  EXPECT_EQ(n->publishedAt, "2024-01-02 00:00:00");

  std::string id = Approved("example.com");
  // After the domain come dns, smtp, pop3, send and recv. Neighbouring flags differ, so two
  // swapped columns would show up below.
  store->AddCheck(id, {"\xd6\xd0.example", true, false, true, false, true, "2024-05-06 07:08:09"});
  store->AddCheck(id, {"example.com", false, true, false, true, false, "2024-05-06 08:00:00"});
  std::vector<CheckRequest> checks = store->Checks(id);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].domain, "\xd6\xd0.example");
  EXPECT_TRUE(checks[0].dns && !checks[0].smtp && checks[0].pop3 && !checks[0].send && checks[0].recv);
  EXPECT_TRUE(!checks[1].dns && checks[1].smtp && checks[1].send);
  EXPECT_EQ(checks[1].requestedAt, "2024-05-06 08:00:00");
}

// Saving makes a switched-on schedule due at once; a step records the slot
// and the next due time and queues at most one run per service; a dormant
// schedule leaves the index until its service is approved.
TEST_P(StoreTest, ScheduleStepsQueueAtMostOneRunPerService) {
  std::string a = Approved("a.example"), b = Approved("b.example"), c = Approved("c.example");
  std::string off = Approved("off.example");
  std::string pending = store->CreateService(Applicant("p.example"), Status::Pending, "2024-05-06 07:08:09");
  Schedule s;
  s.method = 1;
  s.dayTime = 9;
  s.savedAt = "2024-05-06 07:08:09";
  s.lastSlot = kNow - 100;
  for (const std::string& id : {a, b, c, pending}) store->SaveSchedule(id, s);
  Schedule disabled = s;
  // A switched-off schedule is stored and can be found, but must not appear among the due ones.
  disabled.enable = 0;
  store->SaveSchedule(off, disabled);
  store->SaveSchedule(off, disabled);  // saved again: one schedule still
  EXPECT_EQ(store->FindSchedule(off)->enable, 0);
  std::optional<Schedule> found = store->FindSchedule(a);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->method, 1);
  EXPECT_EQ(found->dayTime, 9);
  EXPECT_EQ(found->lastSlot, kNow - 100);
  EXPECT_FALSE(store->FindSchedule("SV0000000000000000000X"));

  std::vector<DueSchedule> due = store->DueSchedules(kNow, 10);
  // Due are a, b, c and the pending service. The pending one is listed with approved false, so the
  // caller can step it into dormancy.
  ASSERT_EQ(due.size(), 4u);
  std::set<std::string> dueIds;
  for (const DueSchedule& d : due) {
    dueIds.insert(d.serviceId);
    EXPECT_EQ(d.nextDue, 0);
    EXPECT_EQ(d.approved, d.serviceId != pending);
  }
  EXPECT_EQ(dueIds, (std::set<std::string>{a, b, c, pending}));
  // The second argument caps the batch: four are due and two come back.
  EXPECT_EQ(store->DueSchedules(kNow, 2).size(), 2u);

  int64_t bRun = Queue(b, "check", kNow);  // b has a run under way
  // Each step names the service, the slot, the next due time and whether to queue a run. A next
  // due time of -1 makes the schedule dormant.
  std::vector<ScheduleStep> steps = {
      {a, kNow, kNow + 3600, true}, {a, kNow, kNow + 3600, true},  // twice in one batch
      {b, kNow, kNow + 7200, true}, {c, kNow, kNow + 60, false}, {pending, kNow, -1, false}};
  std::vector<int64_t> runs = store->ApplyScheduleSteps(steps, kNow + 1);
  // There is one result per step, in the same order, with 0 where no run was queued. The second
  // step for a finds the first one's run, b is busy with its check, and the last two asked for
  // none.
  ASSERT_EQ(runs.size(), steps.size());
  EXPECT_NE(runs[0], 0);
  EXPECT_EQ(runs[1], 0);
  EXPECT_EQ(runs[2], 0);
  EXPECT_EQ(runs[3], 0);
  EXPECT_EQ(runs[4], 0);
  std::optional<RunRow> queued = store->FindRun(runs[0]);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->kind, "monitor");
  EXPECT_EQ(queued->state, RunState::Queued);
  EXPECT_EQ(queued->queuedAt, kNow + 1);
  EXPECT_EQ(GroupNames(queued->groups), "dns,smtp,pop3,send,recv");
  EXPECT_EQ(store->Runs(b).size(), 1u);
  EXPECT_EQ(store->Runs(b)[0].id, bRun);
  // The slot is recorded by the step itself, in place of the kNow - 100 that was saved.
  EXPECT_EQ(store->FindSchedule(a)->lastSlot, kNow);

  // The earliest next due time is c's at kNow + 60, so one second before that the list is empty.
  EXPECT_TRUE(store->DueSchedules(kNow + 59, 10).empty());
  due = store->DueSchedules(kNow + 1'000'000, 10);
  ASSERT_EQ(due.size(), 3u);  // the dormant one is off the index
  // Sorted by due time: c at +60, a at +3600, b at +7200. For b the time moved on although its
  // step queued nothing.
  EXPECT_EQ(due[0].serviceId, c);
  EXPECT_EQ(due[0].nextDue, kNow + 60);
  EXPECT_EQ(due[1].serviceId, a);
  EXPECT_EQ(due[2].serviceId, b);

  EXPECT_TRUE(store->SetStatus(pending, Status::Approved, "2024-05-07 00:00:00"));
  // Approval makes the dormant schedule due at once. Asking at kNow leaves out the other three,
  // which now lie in the future.
  due = store->DueSchedules(kNow, 10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].serviceId, pending);
  EXPECT_TRUE(due[0].approved);
  EXPECT_TRUE(store->ApplyScheduleSteps({}, kNow).empty());
}

// More schedules than one batch: every one is stepped, each run queued once.
TEST_P(StoreTest, AWaveOfSchedulesQueuesEachServiceOnce) {
  Schedule s;
  s.savedAt = "2024-05-06 07:08:09";
  std::vector<std::string> ids;
  // One transaction around the 1400 writes spares a commit for each of them.
  store->InTransaction([&] {
    for (int i = 0; i < 700; ++i) {
      ids.push_back(Approved("s" + std::to_string(i) + ".example"));
      store->SaveSchedule(ids.back(), s);
    }
  });
  std::set<int64_t> runs;
  // The 700 schedules come as 500, then 200, then none. The bound of five ends the loop even if
  // steps failed to move the due times.
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<DueSchedule> due = store->DueSchedules(kNow, 500);
    if (due.empty()) break;
    std::vector<ScheduleStep> steps;
    for (const DueSchedule& d : due) steps.push_back({d.serviceId, kNow, kNow + 3600, true});
    for (int64_t run : store->ApplyScheduleSteps(steps, kNow)) {
      EXPECT_NE(run, 0);
      runs.insert(run);
    }
  }
  EXPECT_EQ(runs.size(), ids.size());
  EXPECT_TRUE(store->DueSchedules(kNow, 500).empty());
  std::vector<ScheduleStep> again;
  // An hour later the first runs are still queued, so every step gives 0 although it asks for a
  // run.
  for (const std::string& id : ids) again.push_back({id, kNow + 3600, kNow + 7200, true});
  std::vector<int64_t> none = store->ApplyScheduleSteps(again, kNow + 3600);
  EXPECT_EQ(std::count(none.begin(), none.end(), 0), static_cast<long>(ids.size()));
}

// With a limit of 3 per hour, the runs queued at +0, +10 and +20 use it up, and refused attempts
// do not count. At +3599 all three are younger than 3600 s, so the limit is reached. At +3601 the
// first has aged out and a run is accepted again.
TEST_P(StoreTest, EnqueueRunIsBusyWhileOneIsUnderWayAndLimitedPerHour) {
  std::string id = Approved("example.com");
  const struct {
    int64_t at;
    Enqueued expect;
    bool finish;  // take and finish what was queued
  } steps[] = {
      {kNow, Enqueued::Queued, false},        {kNow, Enqueued::Busy, true},
      {kNow + 10, Enqueued::Queued, false},   {kNow + 10, Enqueued::Busy, true},
      {kNow + 20, Enqueued::Queued, true},    {kNow + 3599, Enqueued::LimitReached, false},
      {kNow + 3601, Enqueued::Queued, false},
  };
  int64_t last = 0;
  for (const auto& s : steps) {
    int64_t run = 0;
    EXPECT_EQ(store->EnqueueRun(id, "check", kAll, s.at, 3, &run), s.expect) << s.at;
    if (s.expect == Enqueued::Queued) {
      // Ids grow with every run queued, which is what lets callers treat a larger id as a later
      // run.
      EXPECT_GT(run, last);
      last = run;
    }
    if (s.finish) {
      std::optional<RunRow> taken = store->ClaimRun(s.at);
      ASSERT_TRUE(taken);
      EXPECT_EQ(store->EnqueueRun(id, "check", kAll, s.at, 3), Enqueued::Busy);  // running counts too
      EXPECT_TRUE(store->FinishRun(taken->id, RunState::Done, "pass", "", s.at, {}, ""));
    }
  }
  // A limit of 0 means none. Taken literally it would refuse even the first run.
  EXPECT_EQ(store->EnqueueRun(Approved("other.example"), "check", kAll, kNow, 0), Enqueued::Queued);
}

// Two orders are checked: Queue lists runs by age, while TakeRun prefers checks to monitoring and
// goes by age only within a kind.
TEST_P(StoreTest, TakeRunGivesChecksFirstThenTheOldest) {
  std::string a = Approved("a.example"), b = Approved("b.example"), c = Approved("c.example"),
              d = Approved("d.example");
  int64_t monitorA = Queue(a, "monitor", kNow);
  int64_t checkB = Queue(b, "check", kNow + 1);
  int64_t monitorC = Queue(c, "monitor", kNow + 2);
  int64_t checkD = Queue(d, "check", kNow + 3);
  std::vector<RunRow> queue = store->Queue();
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue[0].id, monitorA);
  // Monitoring of a is the oldest run but comes third, after both checks.
  int64_t order[] = {checkB, checkD, monitorA, monitorC};
  for (int64_t expect : order) {
    std::optional<RunRow> r = store->TakeRun(kNow + 10, "host:1:w", kNow + 70);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, expect);
    EXPECT_EQ(r->state, RunState::Running);
    EXPECT_EQ(r->startedAt, kNow + 10);
    EXPECT_EQ(r->attempts, 1);
    EXPECT_EQ(r->owner, "host:1:w");
    // The lease end is stored as the caller gave it, so choosing its length is up to the worker.
    EXPECT_EQ(r->leaseUntil, kNow + 70);
    EXPECT_EQ(store->FindRun(expect)->state, RunState::Running);
  }
  EXPECT_FALSE(store->TakeRun(kNow + 10, "host:1:w", kNow + 70));
  auto counts = store->RunCounts();
  ASSERT_EQ(counts.size(), 1u);
  // States without runs are left out, so four running runs give one entry and no zero for the
  // queued.
  EXPECT_EQ(counts[0], (std::pair<std::string, int64_t>{"running", 4}));
  EXPECT_EQ(store->Queue()[0].state, RunState::Running);
}

// A lease renewed holds; an expired one puts the run back once, then fails
// it; a late result of the attempt given up is dropped.
TEST_P(StoreTest, AnExpiredLeaseGoesBackOnceThenFails) {
  std::string id = Approved("example.com");
  int64_t run = Queue(id, "monitor", kNow);
  ASSERT_TRUE(store->TakeRun(kNow, "w1", kNow + 10));
  // Renewal moves every lease of that owner and returns how many. The end goes from +10 to +100,
  // so the run is still held at +50 and has expired at +101. An owner without runs gets 0.
  EXPECT_EQ(store->RenewLeases("w1", kNow + 100), 1);
  EXPECT_EQ(store->RenewLeases("w2", kNow + 100), 0);
  // The pair counts the runs put back into the queue first and those failed second.
  EXPECT_EQ(store->RecoverExpiredLeases(kNow + 50, "gone"), std::make_pair(0, 0));
  EXPECT_EQ(store->RecoverExpiredLeases(kNow + 101, "gone"), std::make_pair(1, 0));
  RunRow back = *store->FindRun(run);
  EXPECT_EQ(back.state, RunState::Queued);
  EXPECT_EQ(back.owner, "");
  EXPECT_EQ(back.leaseUntil, 0);
  std::optional<RunRow> again = store->TakeRun(kNow + 200, "w2", kNow + 210);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attempts, 2);
  // The last argument is the attempt the result belongs to. The run is in attempt 2 by now, so a
  // result for attempt 1 is refused and the second worker's run is left alone.
  EXPECT_FALSE(store->FinishRun(run, RunState::Done, "pass", "", kNow + 205, {}, "", false, 1));
  EXPECT_EQ(store->RecoverExpiredLeases(kNow + 300, "its worker stopped renewing"), std::make_pair(0, 1));
  RunRow failed = *store->FindRun(run);
  EXPECT_EQ(failed.state, RunState::Failed);
  EXPECT_EQ(failed.error, "its worker stopped renewing");
  EXPECT_EQ(failed.finishedAt, kNow + 300);
  // Here the attempt number is right, but the run has already failed, and a finished run takes no
  // further result.
  EXPECT_FALSE(store->FinishRun(run, RunState::Done, "pass", "", kNow + 305, {}, "", false, 2));
  EXPECT_FALSE(store->TakeRun(kNow + 400, "w2", kNow + 410));

  // A stop or a crash: running runs are queued again once, then failed.
  int64_t other = Queue(Approved("other.example"), "check", kNow);
  // The first claim is attempt 1 and recovery queues the run again. The second is attempt 2 and
  // recovery fails it.
  for (auto [attempts, after] : {std::pair{1, RunState::Queued}, std::pair{2, RunState::Failed}}) {
    std::optional<RunRow> taken = store->ClaimRun(kNow);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->attempts, attempts);
    store->RecoverInterruptedRuns(kNow, "stopped twice");
    EXPECT_EQ(store->FindRun(other)->state, after);
  }
  int64_t third = Queue(Approved("third.example"), "check", kNow);
  ASSERT_TRUE(store->ClaimRun(kNow));
  // Unlike recovery, this fails a run in its first attempt, without another try, and returns how
  // many it failed.
  EXPECT_EQ(store->FailInterruptedRuns(kNow + 1, "the server stopped"), 1);
  EXPECT_EQ(store->FindRun(third)->error, "the server stopped");
}

// A done run's report goes into the outbox with its result; the outbox's
// calls move it on.
TEST_P(StoreTest, AFinishedReportGoesThroughTheOutbox) {
  std::string id = Approved("example.com");
  int64_t run = Queue(id, "monitor", kNow);
  ASSERT_TRUE(store->ClaimRun(kNow));
  StoredReport report;
  report.subject = "example.com: pass";
  report.body = "\xe9\x80\x9a\xe8\xbf\x87 body";
  report.items = {{"smtp.auth", "pass", "auth.ok", "why", "advice", "S: 220 hi\r\nC: EHLO\r\n", 12},
                  {"dns.mx", "warning", "mx.backup", "", "", "", 3}};
  // The last argument asks for mail. The result, the report, the outbox entry and the service's
  // last monitoring time are all written by this one call.
  EXPECT_TRUE(store->FinishRun(run, RunState::Done, "pass", "", kNow + 5, report, "2024-05-06 08:00:00", true));
  EXPECT_EQ(store->FindService(id)->lastMonitor, "2024-05-06 08:00:00");
  EXPECT_EQ(store->LastFinishedRun(), run);
  std::optional<StoredReport> stored = store->Report(run);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->subject, report.subject);
  EXPECT_EQ(stored->body, report.body);
  ASSERT_EQ(stored->items.size(), 2u);
  EXPECT_EQ(stored->items[0].transcript, "S: 220 hi\r\nC: EHLO\r\n");
  EXPECT_EQ(stored->items[0].elapsedMs, 12);
  EXPECT_EQ(stored->items[1].code, "mx.backup");

  RunRow row = *store->FindRun(run);
  EXPECT_EQ(row.state, RunState::Done);
  EXPECT_EQ(row.verdict, "pass");
  EXPECT_EQ(row.finishedAt, kNow + 5);
  EXPECT_EQ(row.mailState, "queued");
  EXPECT_EQ(row.mailTo, "admin@example.com");
  // The mail falls due at the moment the run finished, so one second earlier there is nothing to
  // send.
  EXPECT_FALSE(store->NextMail(kNow + 4));
  ASSERT_TRUE(store->NextMail(kNow + 5));
  // Asking does not take the mail out: the same run is offered until MailSent or MailFailed is
  // called for it.
  EXPECT_EQ(store->NextMail(kNow + 5)->id, run);

  // A next time other than 0 keeps the mail queued and counts the attempt. It stays hidden until
  // kNow + 65.
  store->MailFailed(run, "421 busy", kNow + 65);
  row = *store->FindRun(run);
  EXPECT_EQ(row.mailState, "queued");
  EXPECT_EQ(row.mailAttempts, 1);
  EXPECT_EQ(DescribeMail(row, "later"), "queued, attempt 1 failed: 421 busy; next try later");
  EXPECT_FALSE(store->NextMail(kNow + 64));
  ASSERT_TRUE(store->NextMail(kNow + 65));
  store->MailSent(run, "sent to admin@example.com", kNow + 70);
  row = *store->FindRun(run);
  EXPECT_EQ(row.mailState, "sent");
  // The successful send counts as well: one failure and one delivery make 2.
  EXPECT_EQ(row.mailAttempts, 2);
  EXPECT_FALSE(store->NextMail(kNow + 1000));
  EXPECT_EQ(store->MailCounts(), (std::vector<std::pair<std::string, int64_t>>{{"sent", 1}}));
  // A next time of 0 means there will be no further try, so the state becomes failed.
  store->MailFailed(run, "gave up", 0);
  EXPECT_EQ(store->FindRun(run)->mailState, "failed");
  // A resend starts afresh, with the attempts back at 0 and the mail due at the time given.
  EXPECT_TRUE(store->Resend(run, kNow + 2000));
  row = *store->FindRun(run);
  EXPECT_EQ(row.mailState, "queued");
  EXPECT_EQ(row.mailAttempts, 0);
  EXPECT_EQ(row.mailNextAt, kNow + 2000);

  // Without a relay the report stays; a failed run has none to resend.
  std::string other = Approved("other.example");
  int64_t kept = Queue(other, "check", kNow);
  int64_t failed = 0;
  ASSERT_TRUE(store->ClaimRun(kNow));
  EXPECT_TRUE(store->FinishRun(kept, RunState::Done, "pass", "", kNow, {}, ""));
  EXPECT_EQ(store->FindRun(kept)->mailStatus, "not sent: no relay configured");
  EXPECT_EQ(store->FindRun(kept)->mailState, "");
  // The same service can be queued again because its earlier run is finished.
  EXPECT_EQ(store->EnqueueRun(other, "check", kAll, kNow, 0, &failed), Enqueued::Queued);
  ASSERT_TRUE(store->ClaimRun(kNow));
  // Mail is asked for here too, but a failed run gets no outbox entry, and so Resend below returns
  // false.
  EXPECT_TRUE(store->FinishRun(failed, RunState::Failed, "", "timed out", kNow, {}, "", true));
  EXPECT_EQ(store->FindRun(failed)->mailState, "");
  EXPECT_FALSE(store->Resend(failed, kNow));
  store->SetMailStatus(failed, "not mailed");
  EXPECT_EQ(store->FindRun(failed)->mailStatus, "not mailed");
  EXPECT_EQ(store->Runs(other).size(), 2u);
  // Runs lists the newest first.
  EXPECT_EQ(store->Runs(other)[0].id, failed);
  EXPECT_FALSE(store->FindRun(failed + 1000));
  EXPECT_FALSE(store->Report(failed + 1000));
}

TEST_P(StoreTest, ReportsCompareWithThePreviousRunOfTheSameGroups) {
  std::string id = Approved("example.com");
  // Sets the first flag, dns, and leaves the others at their defaults.
  const GroupSet dnsOnly{true};
  // Takes one run through its whole life and returns its id. At each call no other run is waiting,
  // so ClaimRun can only take the one just queued.
  auto finish = [&](const std::string& kind, const GroupSet& groups, const std::string& code, int64_t at,
                    bool mail) {
    int64_t run = 0;
    EXPECT_EQ(store->EnqueueRun(id, kind, groups, at, 0, &run), Enqueued::Queued);
    EXPECT_TRUE(store->ClaimRun(at));
    StoredReport r;
    r.subject = code;
    r.items = {{"dns.mx", "pass", code, "", "", "", 1}, {"dns.spf", "fail", "spf." + code, "", "", "", 1}};
    EXPECT_TRUE(store->FinishRun(run, RunState::Done, "pass", "", at, r, "", mail));
    r.html = "<p>" + code + "</p>";
    // Figures belong to the items by position: the first string goes with dns.mx, and the empty
    // one with dns.spf.
    r.figures = {"expires=2027-01-01\nms=12", ""};
    store->SaveReportExtras(run, r);
    return run;
  };
  int64_t first = finish("monitor", kAll, "one", kNow, false);
  int64_t dns = finish("check", dnsOnly, "dns", kNow + 10, true);
  int64_t second = finish("monitor", kAll, "two", kNow + 20, true);
  int64_t third = finish("monitor", kAll, "three", kNow + 30, false);

  // Looks for the latest run before the given one with exactly the same groups. The dns check lies
  // between first and second and is passed over here, but it is the answer when dnsOnly is asked
  // for.
  std::optional<PastRun> prev = store->PreviousRun(id, kAll, third);
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->id, second);
  EXPECT_EQ(prev->finishedAt, kNow + 20);
  ASSERT_EQ(prev->items.size(), 2u);
  EXPECT_EQ(prev->items[0].key, "dns.mx");
  EXPECT_EQ(prev->items[0].code, "two");
  EXPECT_EQ(prev->items[0].figures, "expires=2027-01-01\nms=12");
  EXPECT_EQ(prev->items[1].verdict, "fail");
  EXPECT_EQ(store->PreviousRun(id, dnsOnly, third)->id, dns);
  // The first run of a group set has nothing to compare with, and neither has a set that was never
  // run.
  EXPECT_FALSE(store->PreviousRun(id, kAll, first));
  EXPECT_FALSE(store->PreviousRun(id, GroupSet{false, true}, third));

  // Monitoring runs with an id below the given one, at most two, oldest first. The first run falls
  // to the cap and the dns check is no monitoring.
  std::vector<PastRun> recent = store->RecentMonitoring(id, third + 1, 2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, second);
  EXPECT_EQ(recent[1].id, third);
  EXPECT_EQ(recent[1].items.size(), 2u);
  EXPECT_EQ(recent[1].items[1].verdict, "fail");
  EXPECT_EQ(store->RecentMonitoring(id, first, 5).size(), 0u);
  // The third run asked for no mail and the dns run is a check, so the second run's time counts. A
  // service without any gives 0.
  EXPECT_EQ(store->LastMailedMonitoring(id), kNow + 20);
  EXPECT_EQ(store->LastMailedMonitoring(Approved("never.example")), 0);

  StoredReport extras;
  // Loading must replace what the vector held. Appending would leave the stale entry in front and
  // shift the figures against their items.
  extras.figures = {"stale"};
  store->LoadReportExtras(second, extras);
  EXPECT_EQ(extras.html, "<p>two</p>");
  EXPECT_EQ(extras.figures, (std::vector<std::string>{"expires=2027-01-01\nms=12", ""}));

  EXPECT_FALSE(store->ChangesOnly(id));
  store->SetChangesOnly(id, true);
  EXPECT_TRUE(store->ChangesOnly(id));
  store->SetChangesOnly(id, false);
  EXPECT_FALSE(store->ChangesOnly(id));
}

// The cut-off is kNow. A run goes if it finished before that, whether done or failed, unless its
// mail is still queued.
TEST_P(StoreTest, RetentionKeepsReportsWaitingInTheOutbox) {
  std::string id = Approved("example.com");
  StoredReport r;
  r.items = {{"dns.mx", "pass", "ok", "", "", "transcript", 1}};
  const struct {
    int64_t finishedAt;
    RunState state;
    bool mail;
    bool kept;
  } runs[] = {
      {kNow - 1000, RunState::Done, false, false},  // old
      {kNow - 1000, RunState::Failed, false, false},
      {kNow - 1000, RunState::Done, true, true},  // old, but its report still waits
      {kNow + 10, RunState::Done, false, true},   // recent
  };
  std::vector<int64_t> ids;
  for (const auto& s : runs) {
    ids.push_back(Queue(id, "check", s.finishedAt));
    // The earlier runs are finished by now, so the claim can only take the run just queued and the
    // ids stay in step with the table.
    ASSERT_TRUE(store->ClaimRun(s.finishedAt));
    ASSERT_TRUE(store->FinishRun(ids.back(), s.state, "pass", "", s.finishedAt, r, "", s.mail));
  }
  // A run under way has no finish time, so it stays although it was queued 5000 s before the
  // cut-off.
  int64_t running = Queue(Approved("busy.example"), "check", kNow - 5000);
  ASSERT_TRUE(store->ClaimRun(kNow - 5000));
  EXPECT_EQ(store->DeleteRunsFinishedBefore(kNow), 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(store->FindRun(ids[i]).has_value(), runs[i].kept) << i;
    if (runs[i].kept) {
      EXPECT_EQ(store->Report(ids[i])->items.size(), 1u) << i;
    }
  }
  EXPECT_TRUE(store->FindRun(running));
  // A second pass finds nothing more to delete, so calling it again and again does no harm.
  EXPECT_EQ(store->DeleteRunsFinishedBefore(kNow), 0);
  store->Ping();
}
// Places of connections to a target address count over every process: the
// limit holds across two limiters as across two servers, and a place left
// by a process that died runs out at its time.
TEST_P(StoreTest, HostPlacesCountOverEveryProcess) {
  std::string key = keyFile.empty() ? DefaultKey() : keyFile;
  // Both limiters allow 2 places per address and share them through the same database, as two
  // processes would.
  StoreHostLimiter a(locator, key, 2, 60), b(locator, key, 2, 60);
  // A refused Acquire waits until its deadline, so the deadline is kept short.
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(300); };
  ASSERT_TRUE(a.Acquire("192.0.2.25", soon()));
  ASSERT_TRUE(b.Acquire("192.0.2.25", soon()));
  // Each limiter holds one place and the limit is 2, so both are refused. Counting on its own,
  // either would have granted a second.
  EXPECT_FALSE(a.Acquire("192.0.2.25", soon()));
  EXPECT_FALSE(b.Acquire("192.0.2.25", soon()));
  EXPECT_TRUE(b.Acquire("198.51.100.25", soon())) << "another address has places of its own";
  a.Release("192.0.2.25");
  // The place given back by a can be taken by b, which then holds both and must release twice.
  EXPECT_TRUE(b.Acquire("192.0.2.25", soon()));
  b.Release("192.0.2.25");
  b.Release("192.0.2.25");
  b.Release("198.51.100.25");
  // A dead process's place, and a live one's, in the store as they were left.
  int64_t now = std::time(nullptr);
  // The arguments are the address, the holder, the limit, the time now and the time the place runs
  // out. The dead holder's place ended 60 s ago, so with a limit of 1 the next holder still gets
  // in.
  ASSERT_TRUE(store->TakeHostSlot("203.0.113.25", "dead:1", 1, now - 120, now - 60));
  EXPECT_TRUE(store->TakeHostSlot("203.0.113.25", "live:1", 1, now, now + 60));
  EXPECT_FALSE(store->TakeHostSlot("203.0.113.25", "live:2", 1, now, now + 60));
  store->FreeHostSlot("live:1");
  // Freed by its holder's name, the place is open at once, long before it would have run out.
  EXPECT_TRUE(store->TakeHostSlot("203.0.113.25", "live:2", 1, now, now + 60));
}


// --- What only a shared database must hold ---

class PgStoreTest : public StoreTest {};
// The derived fixture forms a suite of its own, so these tests run on PostgreSQL and not on
// SQLite.
INSTANTIATE_TEST_SUITE_P(Shared, PgStoreTest, ::testing::Values(Backend::Postgres), BackendName);

// Threads that wait for each other (bounded) so that their calls overlap.
class StartLine {
 public:
  // The number must equal the count of threads that call Arrive. The counter does not go back, so
  // one object serves for one start and each round needs a new one.
  explicit StartLine(int n) : n_(n) {}
  void Arrive() {
    ++arrived_;
    // If a thread does not turn up, the others go on after 10 s, so a broken test fails instead of
    // hanging.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (arrived_ < n_ && Clock::now() < deadline) std::this_thread::yield();
  }

 private:
  const int n_;
  std::atomic<int> arrived_{0};
};

TEST_P(PgStoreTest, OneRunPerServiceHoldsAcrossConnections) {
  std::string id = Approved("example.com");
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<Store>> stores;
  // Each thread has its own connection, as separate processes would. The fixture's store stays
  // with the main thread.
  for (int i = 0; i < kThreads; ++i) stores.push_back(Open());
  for (int round = 0; round < 3; ++round) {
    StartLine line(kThreads);
    std::atomic<int> queued{0}, busy{0}, limited{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        line.Arrive();
        // An exception that leaves a thread's function ends the whole program, so it is counted
        // here instead.
        try {
          switch (stores[i]->EnqueueRun(id, "check", kAll, kNow + round, 3)) {
            case Enqueued::Queued: ++queued; break;
            case Enqueued::Busy: ++busy; break;
            case Enqueued::LimitReached: ++limited; break;
          }
        } catch (const StoreError&) {
          ++errors;
        }
      });
    }
    for (auto& t : threads) t.join();
    // One of the eight wins and seven are told the service is busy. Losing the race must come back
    // as an answer, not as a StoreError.
    EXPECT_EQ(queued, 1) << round;
    EXPECT_EQ(busy, kThreads - 1) << round;
    EXPECT_EQ(errors, 0) << round;
    std::optional<RunRow> taken = store->ClaimRun(kNow);
    ASSERT_TRUE(taken);
    // Finishing the run frees the service for the next round. The three rounds leave three runs
    // within the hour, which uses up the limit tested below.
    store->FinishRun(taken->id, RunState::Done, "pass", "", kNow, {}, "");
  }
  // The hour's limit, with no run under way, holds across connections too.
  std::atomic<int> queued{0}, limited{0};
  StartLine line(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      line.Arrive();
      // This would be the fourth run in the hour, so all eight threads must be refused.
      Enqueued e = stores[i]->EnqueueRun(id, "check", kAll, kNow + 10, 3);
      queued += e == Enqueued::Queued;
      limited += e == Enqueued::LimitReached;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(limited, kThreads);
}

TEST_P(PgStoreTest, TakeRunNeverGivesOneRunTwice) {
  constexpr int kRuns = 200, kThreads = 4;
  std::set<int64_t> all;
  store->InTransaction([&] {
    for (int i = 0; i < kRuns; ++i)
      all.insert(Queue(Approved("s" + std::to_string(i) + ".example"), i % 3 ? "monitor" : "check", kNow));
  });
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kThreads; ++i) stores.push_back(Open());
  // Sized before the threads start, so each writes to its own list without a lock and the outer
  // vector does not move.
  std::vector<std::vector<int64_t>> taken(kThreads);
  StartLine line(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      line.Arrive();
      // A single thread may get all 200 runs and then needs one more call to find the queue empty.
      for (int n = 0; n < kRuns + 1; ++n) {
        std::optional<RunRow> r = stores[i]->TakeRun(kNow, "w" + std::to_string(i), kNow + 60);
        if (!r) break;
        taken[i].push_back(r->id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A multiset keeps duplicates, so its size shows a run given twice, and the comparison as a set
  // shows one left out.
  std::multiset<int64_t> got;
  for (const auto& list : taken) got.insert(list.begin(), list.end());
  EXPECT_EQ(got.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), all);
  for (int64_t id : all) EXPECT_EQ(store->FindRun(id)->attempts, 1) << id;
}

TEST_P(PgStoreTest, TryLeadIsHeldByOneConnectionUntilItCloses) {
  std::unique_ptr<Store> a = Open(), b = Open();
  EXPECT_FALSE(a->Exclusive());
  EXPECT_TRUE(a->TryLead("scheduler"));
  // Asking again on the connection that already leads is answered with true, so a leader can
  // repeat the call to confirm its place.
  EXPECT_TRUE(a->TryLead("scheduler"));
  EXPECT_FALSE(b->TryLead("scheduler"));
  // Each name is led separately: b can have the outbox while a has the scheduler.
  EXPECT_TRUE(b->TryLead("outbox"));
  EXPECT_FALSE(a->TryLead("outbox"));
  a.reset();  // its process ended
  bool took = false;
  // The server may notice the closed session a little late, so the takeover is tried for up to 200
  // * 25 ms = 5 s.
  for (int i = 0; i < 200 && !took; ++i) {
    took = b->TryLead("scheduler");
    if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(took);
  EXPECT_FALSE(store->TryLead("scheduler"));
  EXPECT_FALSE(store->TryLead("outbox"));
}

TEST_P(PgStoreTest, WaitForRunsWakesOnAnotherProcessesQueue) {
  constexpr int kTimeoutMs = 60'000;
  std::unique_ptr<Store> waiter = Open();
  std::string a = Approved("a.example"), b = Approved("b.example");
  // Runs get queued in two ways, one at a time and by schedule steps, and both have to wake a
  // waiting worker.
  const std::function<void()> wakers[] = {
      [&] { store->EnqueueRun(a, "check", kAll, kNow, 0); },
      [&] { store->ApplyScheduleSteps({{b, kNow, kNow + 3600, true}}, kNow); },
  };
  waiter->WaitForRuns(0);  // listening from here on
  for (size_t i = 0; i < std::size(wakers); ++i) {
    const auto& wake = wakers[i];
    std::atomic<bool> woke{false};
    auto start = Clock::now();
    std::thread t([&] { woke = waiter->WaitForRuns(kTimeoutMs); });
    // Gives the thread time to be inside its wait before the run is queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake();
    t.join();
    EXPECT_TRUE(woke) << i;
    // Woken by the notice, not by the end of its wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs / 2)) << i;
  }
}

// The database server stops and starts again: calls while it is away are
// contention (waiting helps), the first call after it is back just works.
TEST_P(PgStoreTest, ARestartOfTheDatabaseServerIsSurvived) {
  std::string id = Approved("example.com");
  std::unique_ptr<Store> leader = Open();
  ASSERT_TRUE(leader->TryLead("scheduler"));
  // The call that begins listening returns true although nothing is queued. A worker that looks at
  // the queue after each true therefore also finds runs queued before it listened.
  ASSERT_TRUE(leader->WaitForRuns(0));
  g_pg->Kill9();
  // Its sessions end a moment after the postmaster.
  std::optional<StoreError> away;
  // Pings every 25 ms until one fails, for up to 10 s, since the first ones may still be answered.
  for (int i = 0; i < 400 && !away; ++i) {
    try {
      store->Ping();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } catch (const StoreError& e) {
      away = e;
    }
  }
  ASSERT_TRUE(away) << "the server is down";
  EXPECT_TRUE(away->Contention()) << away->what();
  // The connection error must not carry the password from the URL.
  EXPECT_EQ(std::string(away->what()).find(g_pg->Password()), std::string::npos) << away->what();
  g_pg->Restart();
  // No new store is opened: the old object has to connect again by itself within this call.
  EXPECT_EQ(store->FindService(id)->id, id);
  EXPECT_EQ(store->EnqueueRun(id, "check", kAll, kNow, 0), Enqueued::Queued);
  // What the old session held is taken again on the new one.
  EXPECT_TRUE(leader->TryLead("scheduler"));
  EXPECT_FALSE(store->TryLead("scheduler"));
  ASSERT_TRUE(leader->WaitForRuns(0));  // listening again
  std::string b = Approved("b.example");
  auto start = Clock::now();
  // Queued from another thread while the leader waits, so it is the renewed listening that is
  // tested and not the old session's.
  std::thread t([&] { store->ApplyScheduleSteps({{b, kNow, kNow + 1, true}}, kNow); });
  EXPECT_TRUE(leader->WaitForRuns(60'000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  t.join();
}

TEST_P(PgStoreTest, NoErrorMessageShowsTheUrlsPassword) {
  const std::string password = g_pg->Password();
  // Searching for an empty password would match every message, and a very short one could match by
  // chance, so the checks below need a real length.
  ASSERT_GE(password.size(), 8u);
  std::string wrong = locator;
  wrong.replace(wrong.find(password), password.size(), "Wr0ng-Passw0rd");
  // Port 1 stands for an address where no server answers, so the password is not even tried.
  std::string closed = "postgresql://sorvane:" + password + "@127.0.0.1:1/none";
  const struct {
    std::string url, key;
    const char* says;
  } cases[] = {
      {wrong, keyFile, "password authentication failed"},
      {closed, keyFile, "127.0.0.1"},
      {locator, "", "storage.key_file"},
  };
  // Covers a password refused, a server not reached and a key file not given. The third fails
  // although the URL is right, because PostgreSQL needs the key's path to be set.
  for (const auto& c : cases) {
    try {
      OpenStore(c.url, c.key);
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find(password), std::string::npos) << what;
      EXPECT_EQ(what.find("Wr0ng-Passw0rd"), std::string::npos) << what;
      // The URL stays recognisable by user and host, with just the password cut out.
      EXPECT_NE(what.find("postgresql://sorvane@127.0.0.1"), std::string::npos) << what;
    }
  }
  try {
    // A copy to a file works for SQLite alone. Here the call must throw and point to pg_dump.
    store->Backup(dir.Path() + "/copy");
    ADD_FAILURE() << "a copy of a PostgreSQL database";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("pg_dump"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
  }
  EXPECT_FALSE(store->GiveBackSpace());
}

// Servers that start at once: one migrates, the others find it done.
TEST_P(PgStoreTest, ServersStartingTogetherMigrateOnce) {
  // The fixture's own database was already migrated when its store was opened, so the race needs a
  // new one.
  std::string fresh = g_pg->NewDatabase();
  { SecretBox make(keyFile); }
  constexpr int kThreads = 4;
  std::atomic<int> opened{0};
  // One entry per thread, so they can be written without a lock and all four appear in the failure
  // text.
  std::vector<std::string> errors(kThreads);
  StartLine line(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      line.Arrive();
      try {
        OpenStore(fresh, keyFile);
        ++opened;
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, kThreads) << errors[0] << errors[1] << errors[2] << errors[3];
  PGconn* c = PQconnectdb(fresh.c_str());
  // With versions numbered from 1 and one row each, the count equals the highest number. A
  // migration recorded twice breaks that: 1, 2, 2, 3 gives a count of 4 and a maximum of 3.
  PGresult* r = PQexec(c, "SELECT count(*), max(version) FROM schema_version");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), PQgetvalue(r, 0, 1));
  PQclear(r);
  // The index must have survived the simultaneous start and must be a unique one, so that the
  // database itself refuses a duplicate.
  r = PQexec(c, "SELECT indexdef FROM pg_indexes WHERE indexname = 'runs_one_active'");
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_NE(std::string(PQgetvalue(r, 0, 0)).find("UNIQUE"), std::string::npos);
  PQclear(r);
  PQfinish(c);
}

// A remote server's bytes in a transcript are not UTF-8: the run still ends.
TEST_P(PgStoreTest, ATranscriptThatIsNotUtf8StillEndsTheRun) {
  int64_t run = Queue(Approved("example.com"), "check", kNow);
  ASSERT_TRUE(store->ClaimRun(kNow));
  StoredReport r;
  // Taking 1 from sizeof drops the closing zero of the literal but keeps the one in the middle,
  // which a plain C string would end at.
  r.items = {{"smtp.banner", "pass", "ok", "", "", std::string("S: 220 \xff\xfe\0 hi\r\n", sizeof "S: 220 \xff\xfe\0 hi\r\n" - 1), 1}};
  EXPECT_TRUE(store->FinishRun(run, RunState::Done, "pass", "", kNow, r, ""));
  // The bytes ff, fe and 00 each become U+FFFD, written ef bf bd in UTF-8. The zero byte is
  // replaced too, because PostgreSQL text cannot hold it.
  EXPECT_EQ(store->Report(run)->items[0].transcript, "S: 220 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd hi\r\n");
}

}  // namespace
