#pragma once
// The server's state in one SQLite file: applications and their review
// status, requested checks, monitoring schedules, runs with their results
// and reports, news and settings. Text taken from requests is kept as the
// bytes that came (GBK, the contact person UTF-8). The test account's
// password is kept sealed (SecretBox); it is opened only to run a check.
// Everything SQL lives behind this class, so that another database is a
// change of this folder's Store files only.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;

namespace server {

class SecretBox;

class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  int Code() const { return code_; }  // SQLite's extended result code; 0: not SQLite's
  // Another connection holds the lock: waiting may help.
  bool Contention() const;
  // The disk or the file failed (full, I/O): the next try may still work.
  bool Storage() const;

 private:
  int code_;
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
  // Opens or creates the file; a new file is readable by its owner only.
  // The key file seals test passwords (empty: path + ".key"). The key is
  // part of the data: a database that holds sealed passwords opens only
  // with the key that sealed them (a check value is kept in the database),
  // and a key is never made beside such a database.
  explicit Store(const std::string& path, const std::string& keyFile = "", OpenMode mode = OpenMode::Create);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds a service under a fresh unguessable identifier ("SV" + 20 letters and digits); returns it.
  std::string CreateService(const Particulars& p, Status status, const std::string& now);
  std::optional<ServiceRecord> FindService(const std::string& id);
  std::vector<ServiceRecord> ListServices();
  void UpdateParticulars(const std::string& id, const Particulars& p, const std::string& now);
  bool TestPassMatches(const std::string& id, const std::string& testPass);
  // Opened for a run; nullopt when none is kept. Throws SealError when the
  // key does not open it.
  std::optional<std::string> TestPassword(const std::string& id);
  bool SetStatus(const std::string& id, Status status, const std::string& now);
  void SetLastMonitor(const std::string& id, const std::string& when);  // empty clears

  void AddCheck(const std::string& id, const CheckRequest& c);
  std::vector<CheckRequest> Checks(const std::string& id);

  void SaveSchedule(const std::string& id, const Schedule& s);
  std::optional<Schedule> FindSchedule(const std::string& id);
  // Switched-on schedules of approved services.
  std::vector<std::pair<std::string, Schedule>> ActiveSchedules();
  void SetScheduleSlot(const std::string& id, int64_t slot);

  // Runs: a job table that workers take rows from. A service has at most one
  // run queued or running; a check is refused after perHour runs in the last
  // hour (0: no limit).
  Enqueued EnqueueRun(const std::string& id, const std::string& kind, const GroupSet& groups, int64_t now,
                      int perHour, int64_t* runId = nullptr);
  // The oldest queued run, now marked running with one more attempt;
  // nullopt when none waits.
  std::optional<RunRow> ClaimRun(int64_t now);
  // Ends a running run with its report in one transaction; a monitoring run
  // also sets the service's last monitoring time, and a done run's report
  // goes into the outbox (queueMail) in the same transaction. attempt, when
  // not 0, must still be the run's: a late result of an attempt that was
  // given up is dropped. False when nothing was written.
  bool FinishRun(int64_t runId, RunState state, const std::string& verdict, const std::string& error,
                 int64_t now, const StoredReport& report, const std::string& lastMonitor, bool queueMail = false,
                 int attempt = 0);
  void SetMailStatus(int64_t runId, const std::string& status);
  // Runs left running by a stopped server become failed; returns how many.
  int FailInterruptedRuns(int64_t now, const std::string& why);
  // Runs left running by a stop or a crash are queued once more when they
  // were taken only once; after a second attempt they fail with why.
  // Returns {queued again, failed}.
  std::pair<int, int> RecoverInterruptedRuns(int64_t now, const std::string& why);

  // The outbox: the report due first (mailNextAt <= now), if any.
  std::optional<RunRow> NextMail(int64_t now);
  // One attempt's outcome: sent, or failed with the reason and the time of
  // the next try (0: given up).
  void MailSent(int64_t runId, const std::string& status, int64_t now);
  void MailFailed(int64_t runId, const std::string& reason, int64_t nextAt);
  // Queues a done run's report again; false when the run has no report.
  bool Resend(int64_t runId, int64_t now);
  std::optional<RunRow> FindRun(int64_t runId);
  std::vector<RunRow> Runs(const std::string& id);  // newest first
  std::optional<int64_t> LastFinishedRun();
  std::optional<StoredReport> Report(int64_t runId);

  // Reports that say what changed (StoreReports.cpp).
  // The service's last done run of exactly these groups before runId.
  std::optional<PastRun> PreviousRun(const std::string& serviceId, const GroupSet& groups, int64_t beforeRunId);
  // Its last `count` done monitoring runs before runId, oldest first (items: key and verdict).
  std::vector<PastRun> RecentMonitoring(const std::string& serviceId, int64_t beforeRunId, int count);
  // When a monitoring report of the service last went to the outbox (0: never).
  int64_t LastMailedMonitoring(const std::string& serviceId);
  // "Changes only": monitoring reports are mailed when something changed or
  // failed, and once a week; off (every run mails) unless set.
  bool ChangesOnly(const std::string& serviceId);
  void SetChangesOnly(const std::string& serviceId, bool on);
  // The HTML part and the items' figures, written with the run's end.
  void SaveReportExtras(int64_t runId, const StoredReport& report);
  void LoadReportExtras(int64_t runId, StoredReport& report);

  int64_t PublishNews(const std::string& text, const std::string& now);
  std::optional<News> LatestNews();

  std::string Setting(const std::string& key);  // empty when unset
  void SetSetting(const std::string& key, const std::string& value);

  // --- Operating the service (StoreOps.cpp) ---
  // Throws StoreError when the database does not answer.
  void Ping();
  // Runs by state ("queued", "running", "done", "failed"), and finished runs'
  // reports by their place in the outbox ("queued", "sent", "failed").
  std::vector<std::pair<std::string, int64_t>> RunCounts();
  std::vector<std::pair<std::string, int64_t>> MailCounts();
  // Runs queued or running, oldest first.
  std::vector<RunRow> Queue();
  // Deletes runs that finished before cutoff, with their items (transcripts),
  // except reports still waiting in the outbox; returns how many runs.
  int64_t DeleteRunsFinishedBefore(int64_t cutoff);
  // Hands the free pages back to the file system. A file made before
  // incremental vacuum was switched on must be rewritten once (VACUUM, which
  // holds the write lock throughout): only when mayRewrite; false when the
  // space stays for reuse.
  bool GiveBackSpace(bool mayRewrite = true);
  // A consistent copy of the database into a new file (made mode 0600),
  // taken while others go on writing.
  void Backup(const std::string& file);

  // Runs the work as one transaction (rolled back if it throws). Nested
  // calls join the outer transaction.
  template <class F>
  auto InTransaction(F&& work) {
    if (depth_ > 0) return work();
    Exec("BEGIN IMMEDIATE");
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
        Exec("COMMIT");
      } else {
        auto r = [&] {
          Depth depth(depth_);
          return work();
        }();
        Exec("COMMIT");
        return r;
      }
    } catch (...) {
      RollbackQuietly();
      throw;
    }
  }

 private:
  void Exec(const char* sql);
  void RollbackQuietly() noexcept;
  void Migrate();
  void OpenKey(const std::string& keyFile, const std::string& path, OpenMode mode);
  const SecretBox& Box() const;
  bool HasColumn(const char* table, const char* column);

  sqlite3* db_ = nullptr;
  std::unique_ptr<SecretBox> box_;
  int depth_ = 0;  // InTransaction nesting
};

}  // namespace server
