#pragma once
// The server's state: applications and their review status, requested
// checks, monitoring schedules, runs with their results and reports, news
// and settings. Text taken from requests is kept as the bytes that came
// (GBK, the contact person UTF-8). The test account's password is kept
// sealed (SecretBox); it is opened only to run a check. Only the back-ends
// under this folder speak SQL: store/sqlite (one file, the default) and
// store/postgresql, chosen by the storage locator (OpenStore).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace server {

class SecretBox;

class StoreError : public std::runtime_error {
 public:
  // Contention: another connection holds the lock, or the database server
  // is briefly away (waiting may help). Storage: the disk or the file
  // failed (full, I/O): the next try may still work.
  enum class Kind { Other, Contention, Storage };
  explicit StoreError(const std::string& what, Kind kind = Kind::Other) : std::runtime_error(what), kind_(kind) {}
  bool Contention() const { return kind_ == Kind::Contention; }
  bool Storage() const { return kind_ == Kind::Storage; }

 private:
  Kind kind_;
};

// A sealed password that the key does not open: an operator's matter (the
// wrong key, a damaged file), never the customer's.
class SealError : public StoreError {
 public:
  using StoreError::StoreError;
};

// How a Store opens its file: the server and writing commands create what
// is missing; read-only commands only open what exists.
enum class OpenMode { Create, Existing };

enum class Status { Pending, Approved, Refused };
const char* StatusName(Status s);
Status StatusFromName(const std::string& name);

// Particulars of an application, as sent (testPass in clear, only on input).
struct Particulars {
  std::string domain, smtp, pop3, testUser, testPass, email, qq, msn, phone, linkMan;
};

struct ServiceRecord {
  std::string id;
  Status status = Status::Pending;
  Particulars particulars;  // testPass is always empty here
  bool hasTestPass = false;
  std::string createdAt, updatedAt;
  std::string lastMonitor;  // empty: never run
};

// What a monitoring run answers before the first one has finished.
inline constexpr const char* kNeverMonitored = "0000-00-00 00:00:00";

struct Schedule {
  int enable = 1, method = 0, dayTime = 7, weekTime = 7, weekDay = 0;
  std::string savedAt;
  // The last slot (seconds since the epoch) that was run or skipped; saving
  // a schedule sets it to the time of saving, so earlier slots never run.
  int64_t lastSlot = 0;
};

struct GroupSet {
  bool dns = false, smtp = false, pop3 = false, send = false, recv = false;
  bool Any() const { return dns || smtp || pop3 || send || recv; }
};
std::string GroupNames(const GroupSet& g);  // "dns,smtp"
GroupSet ParseGroupNames(const std::string& names);

enum class RunState { Queued, Running, Done, Failed };
const char* RunStateName(RunState s);
RunState RunStateFromName(const std::string& name);

struct RunRow {
  int64_t id = 0;
  std::string serviceId;
  std::string kind;  // "check" or "monitor"
  GroupSet groups;
  RunState state = RunState::Queued;
  int64_t queuedAt = 0, startedAt = 0, finishedAt = 0;  // seconds since the epoch; 0: not yet
  std::string verdict;   // "pass", "warning", "fail"; empty until done
  std::string error;     // why a run failed
  int attempts = 0;      // times a worker took it (at most two)
  std::string owner;     // the worker holding it while running ("host:pid:..."), empty otherwise
  int64_t leaseUntil = 0;  // when its owner's hold runs out unless renewed
  // The report's place in the outbox: "" (none), "queued", "sent", "failed".
  std::string mailState;
  std::string mailStatus;  // the last attempt's outcome ("sent to ...", the relay's complaint)
  int mailAttempts = 0;
  int64_t mailNextAt = 0;
  std::string mailTo;
};

// Where a run's report stands in the outbox, as the administration commands
// show it ("queued, attempt 2 failed: ...", "sent to ... (attempt 1)",
// "failed after 8 attempts: ..."); empty when there is nothing to say.
std::string DescribeMail(const RunRow& run, const std::string& nextTry);

// One item of a finished run, with the texts already in the report's language.
struct StoredItem {
  std::string key, verdict, code, reason, advice, transcript;
  int64_t elapsedMs = 0;
};

struct StoredReport {
  std::string subject, body;  // UTF-8
  std::vector<StoredItem> items;
  std::string html;    // the HTML part beside body; empty: text only
  // Per item, "name=value" lines (certificate ends, delivery times) that the
  // next run compares with.
  std::vector<std::string> figures;
  bool quiet = false;  // "changes only" and nothing to tell: kept, not mailed
};

// A finished run as a later report compares with it.
struct PastItem {
  std::string key, verdict, code, figures;
};
struct PastRun {
  int64_t id = 0, finishedAt = 0;
  std::vector<PastItem> items;
};

enum class Enqueued { Queued, Busy, LimitReached };

// A switched-on schedule whose next due time has come (the scheduler's
// clock). A schedule saved or a service approved is due at once (0), so
// that the scheduler works out its time; a service not approved is left
// dormant until it is.
struct DueSchedule {
  std::string serviceId;
  Schedule schedule;
  bool approved = false;
  int64_t nextDue = 0;
};
// What the scheduler decided for one due schedule: the slot now served, the
// next due time (-1: dormant, off the index), and whether a monitoring run
// is queued for the slot.
struct ScheduleStep {
  std::string serviceId;
  int64_t lastSlot = 0;
  int64_t nextDue = -1;
  bool queue = false;
};

struct CheckRequest {
  std::string domain;
  bool dns = false, smtp = false, pop3 = false, send = false, recv = false;
  std::string requestedAt;
};

struct News {
  int64_t id = 0;
  std::string text;  // GBK, lines separated by "\n"
  std::string publishedAt;
};

class Store {
 public:
  virtual ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds a service under a fresh unguessable identifier ("SV" + 20 letters and digits); returns it.
  virtual std::string CreateService(const Particulars& p, Status status, const std::string& now) = 0;
  virtual std::optional<ServiceRecord> FindService(const std::string& id) = 0;
  virtual std::vector<ServiceRecord> ListServices() = 0;
  virtual void UpdateParticulars(const std::string& id, const Particulars& p, const std::string& now) = 0;
  bool TestPassMatches(const std::string& id, const std::string& testPass);
  // Opened for a run; nullopt when none is kept. Throws SealError when the
  // key does not open it.
  std::optional<std::string> TestPassword(const std::string& id);
  virtual bool SetStatus(const std::string& id, Status status, const std::string& now) = 0;
  virtual void SetLastMonitor(const std::string& id, const std::string& when) = 0;  // empty clears

  virtual void AddCheck(const std::string& id, const CheckRequest& c) = 0;
  virtual std::vector<CheckRequest> Checks(const std::string& id) = 0;

  virtual void SaveSchedule(const std::string& id, const Schedule& s) = 0;
  virtual std::optional<Schedule> FindSchedule(const std::string& id) = 0;
  // Due schedules (next due time at or before now), earliest first, at most
  // limit: an index read, whatever the number of schedules.
  virtual std::vector<DueSchedule> DueSchedules(int64_t now, int limit) = 0;
  // Records a batch of decisions in one transaction, queuing a monitoring
  // run (all groups) where asked unless the service has one under way.
  // Returns, per step, the run queued (0: none).
  virtual std::vector<int64_t> ApplyScheduleSteps(const std::vector<ScheduleStep>& steps, int64_t queuedAt) = 0;

  // Runs: a job table that workers take rows from. A service has at most one
  // run queued or running; a check is refused after perHour runs in the last
  // hour (0: no limit).
  virtual Enqueued EnqueueRun(const std::string& id, const std::string& kind, const GroupSet& groups, int64_t now,
                      int perHour, int64_t* runId = nullptr) = 0;
  // The next queued run, now running with one more attempt, held by owner
  // until leaseUntil: checks a customer asked for go before monitoring,
  // then the oldest. Workers of many processes take runs side by side,
  // never the same one. nullopt when none waits.
  virtual std::optional<RunRow> TakeRun(int64_t now, const std::string& owner, int64_t leaseUntil) = 0;
  std::optional<RunRow> ClaimRun(int64_t now) { return TakeRun(now, "", now + 365 * 86400); }
  // Extends the hold of every run the owner has running; returns how many.
  virtual int RenewLeases(const std::string& owner, int64_t leaseUntil) = 0;
  // Runs whose owner stopped renewing (its process died) go back to the
  // queue once; after a second attempt they fail with why. Returns
  // {queued again, failed}.
  virtual std::pair<int, int> RecoverExpiredLeases(int64_t now, const std::string& why) = 0;
  // Ends a running run with its report in one transaction; a monitoring run
  // also sets the service's last monitoring time, and a done run's report
  // goes into the outbox (queueMail) in the same transaction. attempt, when
  // not 0, must still be the run's: a late result of an attempt that was
  // given up is dropped. False when nothing was written.
  virtual bool FinishRun(int64_t runId, RunState state, const std::string& verdict, const std::string& error,
                 int64_t now, const StoredReport& report, const std::string& lastMonitor, bool queueMail = false,
                 int attempt = 0) = 0;
  virtual void SetMailStatus(int64_t runId, const std::string& status) = 0;
  // Runs left running by a stopped server become failed; returns how many.
  virtual int FailInterruptedRuns(int64_t now, const std::string& why) = 0;
  // Runs left running by a stop or a crash are queued once more when they
  // were taken only once; after a second attempt they fail with why.
  // Returns {queued again, failed}.
  virtual std::pair<int, int> RecoverInterruptedRuns(int64_t now, const std::string& why) = 0;

  // The outbox: the report due first (mailNextAt <= now), if any.
  virtual std::optional<RunRow> NextMail(int64_t now) = 0;
  // One attempt's outcome: sent, or failed with the reason and the time of
  // the next try (0: given up).
  virtual void MailSent(int64_t runId, const std::string& status, int64_t now) = 0;
  virtual void MailFailed(int64_t runId, const std::string& reason, int64_t nextAt) = 0;
  // Queues a done run's report again; false when the run has no report.
  virtual bool Resend(int64_t runId, int64_t now) = 0;
  virtual std::optional<RunRow> FindRun(int64_t runId) = 0;
  virtual std::vector<RunRow> Runs(const std::string& id) = 0;  // newest first
  virtual std::optional<int64_t> LastFinishedRun() = 0;
  virtual std::optional<StoredReport> Report(int64_t runId) = 0;

  // Reports that say what changed (StoreReports.cpp).
  // The service's last done run of exactly these groups before runId.
  virtual std::optional<PastRun> PreviousRun(const std::string& serviceId, const GroupSet& groups, int64_t beforeRunId) = 0;
  // Its last `count` done monitoring runs before runId, oldest first (items: key and verdict).
  virtual std::vector<PastRun> RecentMonitoring(const std::string& serviceId, int64_t beforeRunId, int count) = 0;
  // When a monitoring report of the service last went to the outbox (0: never).
  virtual int64_t LastMailedMonitoring(const std::string& serviceId) = 0;
  // "Changes only": monitoring reports are mailed when something changed or
  // failed, and once a week; off (every run mails) unless set.
  virtual bool ChangesOnly(const std::string& serviceId) = 0;
  virtual void SetChangesOnly(const std::string& serviceId, bool on) = 0;
  // The HTML part and the items' figures, written with the run's end.
  virtual void SaveReportExtras(int64_t runId, const StoredReport& report) = 0;
  virtual void LoadReportExtras(int64_t runId, StoredReport& report) = 0;

  virtual int64_t PublishNews(const std::string& text, const std::string& now) = 0;
  virtual std::optional<News> LatestNews() = 0;

  virtual std::string Setting(const std::string& key) = 0;  // empty when unset
  virtual void SetSetting(const std::string& key, const std::string& value) = 0;

  // --- Operating the service (StoreOps.cpp) ---
  // Throws StoreError when the database does not answer.
  virtual void Ping() = 0;
  // True when this process is the only server on the data (SQLite's file
  // lock): runs left running at start are then its own, from before.
  virtual bool Exclusive() const = 0;
  // Leadership of a role that one process at a time may play ("scheduler",
  // "outbox"): held while this store's connection lives. Always true where
  // the store is Exclusive.
  virtual bool TryLead(const std::string& role) = 0;
  // Places for connections to one target address, counted over every
  // process on the data: one is taken while fewer than limit are held.
  // Places past their time (a process that died held them) do not count.
  virtual bool TakeHostSlot(const std::string& address, const std::string& holder, int limit, int64_t now,
                            int64_t until) = 0;
  virtual void FreeHostSlot(const std::string& holder) = 0;
  // Waits up to timeoutMs for a run queued by any process (true: it
  // waited); at once false where the store cannot tell, and the caller's
  // own wake-ups cover it.
  virtual bool WaitForRuns(int timeoutMs) = 0;
  // Runs by state ("queued", "running", "done", "failed"), and finished runs'
  // reports by their place in the outbox ("queued", "sent", "failed").
  virtual std::vector<std::pair<std::string, int64_t>> RunCounts() = 0;
  virtual std::vector<std::pair<std::string, int64_t>> MailCounts() = 0;
  // Runs queued or running, oldest first.
  virtual std::vector<RunRow> Queue() = 0;
  // Deletes runs that finished before cutoff, with their items (transcripts),
  // except reports still waiting in the outbox; returns how many runs.
  virtual int64_t DeleteRunsFinishedBefore(int64_t cutoff) = 0;
  // Hands the free pages back to the file system. A file made before
  // incremental vacuum was switched on must be rewritten once (VACUUM, which
  // holds the write lock throughout): only when mayRewrite; false when the
  // space stays for reuse.
  virtual bool GiveBackSpace(bool mayRewrite = true) = 0;
  // A consistent copy of the database into a new file (made mode 0600),
  // taken while others go on writing.
  virtual void Backup(const std::string& file) = 0;

  // Runs the work as one transaction (rolled back if it throws). Nested
  // calls join the outer transaction.
  template <class F>
  auto InTransaction(F&& work) {
    if (depth_ > 0) return work();
    Begin();
    struct Depth {
      int& d;
      explicit Depth(int& x) : d(x) { ++d; }
      ~Depth() { --d; }
    };
    try {
      if constexpr (std::is_void_v<decltype(work())>) {
        {
          Depth depth(depth_);
          work();
        }
        Commit();
      } else {
        auto r = [&] {
          Depth depth(depth_);
          return work();
        }();
        Commit();
        return r;
      }
    } catch (...) {
      RollbackQuietly();
      throw;
    }
  }

 protected:
  Store();
  // A write transaction: taken with the write lock where the back-end has one.
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void RollbackQuietly() noexcept = 0;

  // The key that seals test passwords, checked against the data (where:
  // the database as the operator names it). sealedSample: one sealed
  // password and its service, if any.
  void OpenKey(const std::string& keyFile, const std::string& where, OpenMode mode,
               const std::optional<std::pair<std::string, std::string>>& sealedSample);
  const SecretBox& Box() const;
  // The sealed test password as kept, nullopt when none is.
  virtual std::optional<std::string> SealedPassword(const std::string& id) = 0;

 private:
  std::unique_ptr<SecretBox> box_;
  int depth_ = 0;  // InTransaction nesting
};

// Opens the store a locator names: "postgresql://..." (or "postgres://")
// a PostgreSQL database, anything else the path of a SQLite file. keyFile
// empty: beside a SQLite file (path + ".key"); a PostgreSQL store needs one.
std::unique_ptr<Store> OpenStore(const std::string& locator, const std::string& keyFile = "",
                                 OpenMode mode = OpenMode::Create);

// The locator as logs and messages may show it: a URL's password left out.
std::string ShownLocator(const std::string& locator);

// "SV" and 20 characters of a 32-letter alphabet from the system's CSPRNG.
std::string NewServiceId();

}  // namespace server
