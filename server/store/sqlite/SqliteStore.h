/*
 * Declares the Store that keeps services, schedules, runs, mail state, reports and settings in one
 * SQLite database, reached through the single connection db_. Callers work through the Store
 * interface; Begin, Commit and RollbackQuietly are protected here, so a holder of a SqliteStore
 * cannot open or end a transaction itself. Questions about sharing the data with other servers get
 * fixed answers inline: the store is exclusive, leadership is granted at once and there is no wait
 * for new runs. Those answers rest on the rule of one server per file and would be wrong for a
 * database that several servers write to.
 */
#pragma once
// The store in one SQLite file (the default): WAL, one server per file,
// passwords sealed with the key file beside it.

#include <sqlite3.h>

#include "server/store/Store.h"

namespace server {

class SqliteStore final : public Store {
 public:
  // Opens or creates the file; a new file is readable by its owner only.
  // The key file seals test passwords (empty: path + ".key"). The key is
  // part of the data: a database that holds sealed passwords opens only
  // with the key that sealed them (a check value is kept in the database),
  // and a key is never made beside such a database.
  explicit SqliteStore(const std::string& path, const std::string& keyFile = "", OpenMode mode = OpenMode::Create);
  ~SqliteStore() override;

  std::string CreateService(const Particulars& p, Status status, const std::string& now) override;
  std::optional<ServiceRecord> FindService(const std::string& id) override;
  std::vector<ServiceRecord> ListServices() override;
  void UpdateParticulars(const std::string& id, const Particulars& p, const std::string& now) override;
  std::optional<std::string> SealedPassword(const std::string& id) override;
  bool SetStatus(const std::string& id, Status status, const std::string& now) override;
  void SetLastMonitor(const std::string& id, const std::string& when) override;
  void AddCheck(const std::string& id, const CheckRequest& c) override;
  std::vector<CheckRequest> Checks(const std::string& id) override;
  void SaveSchedule(const std::string& id, const Schedule& s) override;
  std::optional<Schedule> FindSchedule(const std::string& id) override;
  std::vector<DueSchedule> DueSchedules(int64_t now, int limit) override;
  std::vector<int64_t> ApplyScheduleSteps(const std::vector<ScheduleStep>& steps, int64_t queuedAt) override;
  // runId is an optional out parameter: left at nullptr, the caller learns the outcome but not the
  // number of the run. Default arguments are chosen by the static type of the call, so a call
  // through Store uses the defaults written there; keep the two declarations alike.
  Enqueued EnqueueRun(const std::string& id, const std::string& kind, const GroupSet& groups, int64_t now, int perHour, int64_t* runId = nullptr) override;
  std::optional<RunRow> TakeRun(int64_t now, const std::string& owner, int64_t leaseUntil) override;
  int RenewLeases(const std::string& owner, int64_t leaseUntil) override;
  std::pair<int, int> RecoverExpiredLeases(int64_t now, const std::string& why) override;
  bool FinishRun(int64_t runId, RunState state, const std::string& verdict, const std::string& error, int64_t now, const StoredReport& report, const std::string& lastMonitor, bool queueMail = false, int attempt = 0) override;
  void SetMailStatus(int64_t runId, const std::string& status) override;
  int FailInterruptedRuns(int64_t now, const std::string& why) override;
  std::pair<int, int> RecoverInterruptedRuns(int64_t now, const std::string& why) override;
  std::optional<RunRow> NextMail(int64_t now) override;
  void MailSent(int64_t runId, const std::string& status, int64_t now) override;
  void MailFailed(int64_t runId, const std::string& reason, int64_t nextAt) override;
  bool Resend(int64_t runId, int64_t now) override;
  std::optional<RunRow> FindRun(int64_t runId) override;
  std::vector<RunRow> Runs(const std::string& id) override;
  std::optional<int64_t> LastFinishedRun() override;
  std::optional<StoredReport> Report(int64_t runId) override;
  std::optional<PastRun> PreviousRun(const std::string& serviceId, const GroupSet& groups, int64_t beforeRunId) override;
  std::vector<PastRun> RecentMonitoring(const std::string& serviceId, int64_t beforeRunId, int count) override;
  int64_t LastMailedMonitoring(const std::string& serviceId) override;
  bool ChangesOnly(const std::string& serviceId) override;
  void SetChangesOnly(const std::string& serviceId, bool on) override;
  void SaveReportExtras(int64_t runId, const StoredReport& report) override;
  // Fills the caller's report in place and returns nothing, so the caller brings the StoredReport
  // and keeps ownership of it.
  void LoadReportExtras(int64_t runId, StoredReport& report) override;
  int64_t PublishNews(const std::string& text, const std::string& now) override;
  std::optional<News> LatestNews() override;
  std::string Setting(const std::string& key) override;
  void SetSetting(const std::string& key, const std::string& value) override;
  void Ping() override;
  bool Exclusive() const override { return true; }
  bool TakeHostSlot(const std::string& address, const std::string& holder, int limit, int64_t now,
                    int64_t until) override;
  void FreeHostSlot(const std::string& holder) override;
  // Says yes to whoever asks and ignores the name, because with one server per file there is no
  // rival for the lead.
  bool TryLead(const std::string&) override { return true; }
  // Returns false at once instead of blocking for the given time, so a caller that loops on it has
  // to do its own pausing or it will spin.
  bool WaitForRuns(int) override { return false; }
  std::vector<std::pair<std::string, int64_t>> RunCounts() override;
  std::vector<std::pair<std::string, int64_t>> MailCounts() override;
  std::vector<RunRow> Queue() override;
  int64_t DeleteRunsFinishedBefore(int64_t cutoff) override;
  bool GiveBackSpace(bool mayRewrite = true) override;
  void Backup(const std::string& file) override;

 protected:
  void Begin() override;
  void Commit() override;
  // Being noexcept, it must deal with its own errors inside: an exception leaving it would end the
  // program. In return it can be called while another exception is already unwinding.
  void RollbackQuietly() noexcept override;

 private:
  // Takes finished SQL text and has no way to bind values, so it suits fixed statements; it hands
  // back no rows either.
  void Exec(const char* sql);
  void Migrate();
  // SQLite has no "ADD COLUMN IF NOT EXISTS", so code that adds a column has to ask first, or a
  // second run over the same file would fail.
  bool HasColumn(const char* table, const char* column);

  sqlite3* db_ = nullptr;
};

}  // namespace server
