// The job table: runs queued by a check or the schedule, taken by workers,
// finished with their items and report in one transaction.
#include <sqlite3.h>

#include "server/store/Columns.h"
#include "server/store/sqlite/SqliteStore.h"
#include "server/store/sqlite/Sql.h"

namespace server {
namespace {

RunRow ReadRun(const Stmt& st) {
  RunRow r;
  r.id = st.Int(0);
  r.serviceId = st.Text(1);
  r.kind = st.Text(2);
  r.groups = ParseGroupNames(st.Text(3));
  r.state = RunStateFromName(st.Text(4));
  r.queuedAt = st.Int(5);
  r.startedAt = st.Int(6);
  r.finishedAt = st.Int(7);
  r.verdict = st.Text(8);
  r.error = st.Text(9);
  r.mailStatus = st.Text(10);
  r.attempts = static_cast<int>(st.Int(11));
  r.mailState = st.Text(12);
  r.mailAttempts = static_cast<int>(st.Int(13));
  r.mailNextAt = st.Int(14);
  r.mailTo = st.Text(15);
  r.owner = st.Text(16);
  r.leaseUntil = st.Int(17);
  return r;
}

}  // namespace

Enqueued SqliteStore::EnqueueRun(const std::string& id, const std::string& kind, const GroupSet& groups, int64_t now,
                           int perHour, int64_t* runId) {
  return InTransaction([&] {
    {
      Stmt busy(db_, "SELECT 1 FROM runs WHERE service_id = ? AND state IN ('queued', 'running') LIMIT 1");
      busy.BindText(1, id);
      if (busy.Step()) return Enqueued::Busy;
    }
    if (perHour > 0) {
      Stmt recent(db_, "SELECT count(*) FROM runs WHERE service_id = ? AND queued_at > ?");
      recent.BindText(1, id).Bind(2, now - 3600);
      recent.Step();
      if (recent.Int(0) >= perHour) return Enqueued::LimitReached;
    }
    Stmt st(db_, "INSERT INTO runs (service_id, kind, groups, state, queued_at) VALUES (?, ?, ?, 'queued', ?)");
    st.BindText(1, id).BindText(2, kind).BindText(3, GroupNames(groups)).Bind(4, now);
    st.Run();
    if (runId) *runId = sqlite3_last_insert_rowid(db_);
    return Enqueued::Queued;
  });
}

std::optional<RunRow> SqliteStore::TakeRun(int64_t now, const std::string& owner, int64_t leaseUntil) {
  return InTransaction([&]() -> std::optional<RunRow> {
    std::optional<RunRow> r;
    for (const char* kind : {"check", "monitor"}) {
      Stmt st(db_, (std::string("SELECT ") + kRunColumns +
                    " FROM runs WHERE state = 'queued' AND kind = ? ORDER BY id LIMIT 1").c_str());
      st.BindText(1, kind);
      if (st.Step()) {
        r = ReadRun(st);
        break;
      }
    }
    if (!r) return std::nullopt;
    Stmt up(db_,
            "UPDATE runs SET state = 'running', started_at = ?, attempts = attempts + 1, owner = ?, lease_until = ?"
            " WHERE id = ?");
    up.Bind(1, now).BindText(2, owner).Bind(3, leaseUntil).Bind(4, r->id);
    up.Run();
    r->state = RunState::Running;
    r->startedAt = now;
    r->owner = owner;
    r->leaseUntil = leaseUntil;
    ++r->attempts;
    return r;
  });
}

int SqliteStore::RenewLeases(const std::string& owner, int64_t leaseUntil) {
  Stmt st(db_, "UPDATE runs SET lease_until = ? WHERE state = 'running' AND owner = ?");
  st.Bind(1, leaseUntil).BindText(2, owner);
  st.Run();
  return sqlite3_changes(db_);
}

std::pair<int, int> SqliteStore::RecoverExpiredLeases(int64_t now, const std::string& why) {
  return InTransaction([&] {
    Stmt failed(db_,
                "UPDATE runs SET state = 'failed', error = ?, finished_at = ?, owner = NULL, lease_until = NULL"
                " WHERE state = 'running' AND lease_until < ? AND attempts >= 2");
    failed.BindText(1, why).Bind(2, now).Bind(3, now);
    failed.Run();
    int gaveUp = sqlite3_changes(db_);
    Stmt again(db_,
               "UPDATE runs SET state = 'queued', owner = NULL, lease_until = NULL"
               " WHERE state = 'running' AND lease_until < ?");
    again.Bind(1, now);
    again.Run();
    return std::make_pair(sqlite3_changes(db_), gaveUp);
  });
}

bool SqliteStore::FinishRun(int64_t runId, RunState state, const std::string& verdict, const std::string& error,
                      int64_t now, const StoredReport& report, const std::string& lastMonitor, bool queueMail,
                      int attempt) {
  return InTransaction([&] {
    Stmt st(db_,
            "UPDATE runs SET state = ?, verdict = ?, error = ?, finished_at = ?, subject = ?, body = ?"
            " WHERE id = ? AND state = 'running' AND (? = 0 OR attempts = ?)");
    st.BindText(1, RunStateName(state)).BindText(2, verdict).BindText(3, error).Bind(4, now);
    st.BindText(5, report.subject).BindText(6, report.body).Bind(7, runId).Bind(8, attempt).Bind(9, attempt);
    st.Run();
    if (sqlite3_changes(db_) == 0) return false;  // given up by a stop or a restart
    if (state == RunState::Done && queueMail) {
      // The report leaves through the outbox, addressed as the service is now.
      Stmt mail(db_,
                "UPDATE runs SET mail_state = 'queued', mail_next_at = ?, mail_attempts = 0,"
                " mail_to = (SELECT email FROM services WHERE id = runs.service_id) WHERE id = ?");
      mail.Bind(1, now).Bind(2, runId);
      mail.Run();
    } else if (state == RunState::Done) {
      Stmt mail(db_, "UPDATE runs SET mail_status = 'not sent: no relay configured' WHERE id = ?");
      mail.Bind(1, runId);
      mail.Run();
    }
    for (size_t i = 0; i < report.items.size(); ++i) {
      const StoredItem& it = report.items[i];
      Stmt ins(db_,
               "INSERT INTO run_items (run_id, seq, item, verdict, code, reason, advice, transcript, elapsed_ms)"
               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      ins.Bind(1, runId).Bind(2, static_cast<int64_t>(i)).BindText(3, it.key).BindText(4, it.verdict);
      ins.BindText(5, it.code).BindText(6, it.reason).BindText(7, it.advice).BindText(8, it.transcript);
      ins.Bind(9, it.elapsedMs);
      ins.Run();
    }
    if (!lastMonitor.empty()) {
      Stmt svc(db_, "UPDATE services SET last_monitor = ? WHERE id = (SELECT service_id FROM runs WHERE id = ?)");
      svc.BindText(1, lastMonitor).Bind(2, runId);
      svc.Run();
    }
    return true;
  });
}

void SqliteStore::SetMailStatus(int64_t runId, const std::string& status) {
  Stmt st(db_, "UPDATE runs SET mail_status = ? WHERE id = ?");
  st.BindText(1, status).Bind(2, runId);
  st.Run();
}

int SqliteStore::FailInterruptedRuns(int64_t now, const std::string& why) {
  return InTransaction([&] {
    Stmt st(db_, "UPDATE runs SET state = 'failed', error = ?, finished_at = ? WHERE state = 'running'");
    st.BindText(1, why).Bind(2, now);
    st.Run();
    return sqlite3_changes(db_);
  });
}

std::pair<int, int> SqliteStore::RecoverInterruptedRuns(int64_t now, const std::string& why) {
  return InTransaction([&] {
    // A customer's system is probed at most twice for one run.
    Stmt failed(db_,
                "UPDATE runs SET state = 'failed', error = ?, finished_at = ?"
                " WHERE state = 'running' AND attempts >= 2");
    failed.BindText(1, why).Bind(2, now);
    failed.Run();
    int gaveUp = sqlite3_changes(db_);
    Stmt again(db_, "UPDATE runs SET state = 'queued', owner = NULL, lease_until = NULL WHERE state = 'running'");
    again.Run();
    return std::make_pair(sqlite3_changes(db_), gaveUp);
  });
}

std::optional<RunRow> SqliteStore::NextMail(int64_t now) {
  Stmt st(db_, (std::string("SELECT ") + kRunColumns +
                " FROM runs WHERE mail_state = 'queued' AND mail_next_at <= ? ORDER BY mail_next_at, id LIMIT 1")
                   .c_str());
  st.Bind(1, now);
  if (!st.Step()) return std::nullopt;
  return ReadRun(st);
}

void SqliteStore::MailSent(int64_t runId, const std::string& status, int64_t now) {
  Stmt st(db_,
          "UPDATE runs SET mail_state = 'sent', mail_status = ?, mail_attempts = mail_attempts + 1, mail_next_at = ?"
          " WHERE id = ?");
  st.BindText(1, status).Bind(2, now).Bind(3, runId);
  st.Run();
}

void SqliteStore::MailFailed(int64_t runId, const std::string& reason, int64_t nextAt) {
  Stmt st(db_,
          "UPDATE runs SET mail_state = ?, mail_status = ?, mail_attempts = mail_attempts + 1, mail_next_at = ?"
          " WHERE id = ?");
  st.BindText(1, nextAt ? "queued" : "failed").BindText(2, reason).Bind(3, nextAt).Bind(4, runId);
  st.Run();
}

bool SqliteStore::Resend(int64_t runId, int64_t now) {
  Stmt st(db_,
          "UPDATE runs SET mail_state = 'queued', mail_attempts = 0, mail_next_at = ?,"
          " mail_to = coalesce(mail_to, (SELECT email FROM services WHERE id = runs.service_id))"
          " WHERE id = ? AND state = 'done'");
  st.Bind(1, now).Bind(2, runId);
  st.Run();
  return sqlite3_changes(db_) > 0;
}

std::optional<RunRow> SqliteStore::FindRun(int64_t runId) {
  Stmt st(db_, (std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?").c_str());
  st.Bind(1, runId);
  if (!st.Step()) return std::nullopt;
  return ReadRun(st);
}

std::vector<RunRow> SqliteStore::Runs(const std::string& id) {
  Stmt st(db_, (std::string("SELECT ") + kRunColumns + " FROM runs WHERE service_id = ? ORDER BY id DESC").c_str());
  st.BindText(1, id);
  std::vector<RunRow> out;
  while (st.Step()) out.push_back(ReadRun(st));
  return out;
}

std::optional<int64_t> SqliteStore::LastFinishedRun() {
  Stmt st(db_, "SELECT id FROM runs WHERE state IN ('done', 'failed') ORDER BY finished_at DESC, id DESC LIMIT 1");
  if (!st.Step()) return std::nullopt;
  return st.Int(0);
}

std::optional<StoredReport> SqliteStore::Report(int64_t runId) {
  Stmt st(db_, "SELECT subject, body FROM runs WHERE id = ?");
  st.Bind(1, runId);
  if (!st.Step()) return std::nullopt;
  StoredReport r;
  r.subject = st.Text(0);
  r.body = st.Text(1);
  Stmt items(db_,
             "SELECT item, verdict, code, reason, advice, transcript, elapsed_ms FROM run_items"
             " WHERE run_id = ? ORDER BY seq");
  items.Bind(1, runId);
  while (items.Step()) {
    r.items.push_back({items.Text(0), items.Text(1), items.Text(2), items.Text(3), items.Text(4), items.Text(5),
                       items.Int(6)});
  }
  return r;
}

}  // namespace server
