#pragma once
// The store in a PostgreSQL database (storage.url), shared by the servers of
// several machines: one connection per Store, runs taken with FOR UPDATE
// SKIP LOCKED, new runs announced with NOTIFY, roles led through advisory
// locks. Passwords are sealed with storage.key_file.

#include <libpq-fe.h>

#include <map>
#include <set>

#include "server/store/Store.h"
#include "server/store/postgresql/PgSql.h"

namespace server {

class PgStore final : public Store {
 public:
  // Connects and brings the schema up to date; the key file is required
  // (it is not kept beside the data) and must open what the data holds.
  PgStore(const std::string& url, const std::string& keyFile, OpenMode mode = OpenMode::Create);
  ~PgStore() override;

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
  Enqueued EnqueueRun(const std::string& id, const std::string& kind, const GroupSet& groups, int64_t now,
                      int perHour, int64_t* runId = nullptr) override;
  std::optional<RunRow> TakeRun(int64_t now, const std::string& owner, int64_t leaseUntil) override;
  int RenewLeases(const std::string& owner, int64_t leaseUntil) override;
  std::pair<int, int> RecoverExpiredLeases(int64_t now, const std::string& why) override;
  bool FinishRun(int64_t runId, RunState state, const std::string& verdict, const std::string& error, int64_t now,
                 const StoredReport& report, const std::string& lastMonitor, bool queueMail = false,
                 int attempt = 0) override;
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
  std::optional<PastRun> PreviousRun(const std::string& serviceId, const GroupSet& groups,
                                     int64_t beforeRunId) override;
  std::vector<PastRun> RecentMonitoring(const std::string& serviceId, int64_t beforeRunId, int count) override;
  int64_t LastMailedMonitoring(const std::string& serviceId) override;
  bool ChangesOnly(const std::string& serviceId) override;
  void SetChangesOnly(const std::string& serviceId, bool on) override;
  void SaveReportExtras(int64_t runId, const StoredReport& report) override;
  void LoadReportExtras(int64_t runId, StoredReport& report) override;
  int64_t PublishNews(const std::string& text, const std::string& now) override;
  std::optional<News> LatestNews() override;
  std::string Setting(const std::string& key) override;
  void SetSetting(const std::string& key, const std::string& value) override;
  void Ping() override;
  bool Exclusive() const override { return false; }
  bool TakeHostSlot(const std::string& address, const std::string& holder, int limit, int64_t now,
                    int64_t until) override;
  void FreeHostSlot(const std::string& holder) override;
  bool TryLead(const std::string& role) override;
  bool WaitForRuns(int timeoutMs) override;
  std::vector<std::pair<std::string, int64_t>> RunCounts() override;
  std::vector<std::pair<std::string, int64_t>> MailCounts() override;
  std::vector<RunRow> Queue() override;
  int64_t DeleteRunsFinishedBefore(int64_t cutoff) override;
  bool GiveBackSpace(bool mayRewrite = true) override;
  void Backup(const std::string& file) override;

 protected:
  void Begin() override;
  void Commit() override;
  void RollbackQuietly() noexcept override;

 private:
  // A statement with parameters, prepared once per connection.
  PgResult Run(const std::string& sql, const PgParams& params = PgParams());
  // Commands without parameters (the schema, BEGIN, NOTIFY).
  void Exec(const char* sql);
  // Before a call outside a transaction: a connection that the server
  // dropped (a restart, an administrator) is opened again, once.
  void Ready();
  void Reconnect();
  [[noreturn]] void Fail(PGresult* r);
  [[noreturn]] void FailConnection();
  std::string Hidden(std::string message) const;  // the URL's password left out
  void Migrate();

  PGconn* conn_ = nullptr;
  std::string url_, shown_;
  std::vector<std::string> secrets_;  // the URL's password, as written and decoded
  std::map<std::string, std::string> prepared_;  // statement text -> name on this connection
  std::set<int64_t> leads_;  // advisory locks this connection holds
  bool listening_ = false;
  bool inTransaction_ = false;
  bool ended_ = false;  // the server said it ends the session
};

}  // namespace server
