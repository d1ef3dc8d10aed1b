// The job table over a shared database: the service's row serialises the
// one-run rule and the hourly limit across processes, workers take runs
// with SKIP LOCKED, and a queued run is announced to listening workers.
#include "server/store/Columns.h"
#include "server/store/postgresql/PgStore.h"

namespace server {
namespace {

// Columns are read by position, so the order of kRunColumns must match these indexes, and a new
// column needs a change in both places. NULL comes back as "" or 0 through PgResult::Text and Int,
// so a run without an owner reads as owner "" with leaseUntil 0.
RunRow ReadRun(const PgResult& r, int row) {
  RunRow run;
  run.id = r.Int(row, 0);
  run.serviceId = r.Text(row, 1);
  run.kind = r.Text(row, 2);
  run.groups = ParseGroupNames(r.Text(row, 3));
  run.state = RunStateFromName(r.Text(row, 4));
  run.queuedAt = r.Int(row, 5);
  run.startedAt = r.Int(row, 6);
  run.finishedAt = r.Int(row, 7);
  run.verdict = r.Text(row, 8);
  run.error = r.Text(row, 9);
  run.mailStatus = r.Text(row, 10);
  run.attempts = static_cast<int>(r.Int(row, 11));
  run.mailState = r.Text(row, 12);
  run.mailAttempts = static_cast<int>(r.Int(row, 13));
  run.mailNextAt = r.Int(row, 14);
  run.mailTo = r.Text(row, 15);
  run.owner = r.Text(row, 16);
  run.leaseUntil = r.Int(row, 17);
  return run;
}

}  // namespace

// Refusals are tested in order: an unfinished run gives Busy before the hourly count is looked at.
// A perHour of zero or less switches the limit off, and runId is written only when the result is
// Queued.
Enqueued PgStore::EnqueueRun(const std::string& id, const std::string& kind, const GroupSet& groups, int64_t now,
                             int perHour, int64_t* runId) {
  return InTransaction([&] {
    // Held until commit: another process's enqueue for the service waits
    // here, then sees this one's run.
    Run("SELECT id FROM services WHERE id = $1 FOR UPDATE", PgParams().Text(id));
    PgResult busy = Run("SELECT 1 FROM runs WHERE service_id = $1 AND state IN ('queued', 'running') LIMIT 1",
                        PgParams().Text(id));
    if (busy.Rows() > 0) return Enqueued::Busy;
    if (perHour > 0) {
      // The window is open at its old end and counts runs of every kind and state, failed ones
      // included. With now = 10000 it counts queued_at above 6400, so a run queued at exactly 6400
      // no longer counts.
      PgResult recent = Run("SELECT count(*) FROM runs WHERE service_id = $1 AND queued_at > $2",
                            PgParams().Text(id).Int(now - 3600));
      if (recent.Int(0, 0) >= perHour) return Enqueued::LimitReached;
    }
    // A monitoring run queued by the scheduler (which takes no row lock)
    // meanwhile: the unique index leaves this one out.
    PgResult ins = Run(
        "INSERT INTO runs (service_id, kind, groups, state, queued_at) VALUES ($1, $2, $3, 'queued', $4)"
        " ON CONFLICT DO NOTHING RETURNING id",
        PgParams().Text(id).Text(kind).Text(GroupNames(groups)).Int(now));
    // ON CONFLICT DO NOTHING returns no row instead of raising an error, so an empty result is how
    // the conflict shows.
    if (ins.Rows() == 0) return Enqueued::Busy;
    if (runId) *runId = ins.Int(0, 0);
    Exec("NOTIFY sorvane_runs");  // delivered at commit
    return Enqueued::Queued;
  });
}

// Choosing and marking the run is one statement, so two workers never get the same queued row.
// False sorts before true, so kind 'check' goes first and then the lowest id: with 5 (monitor) and
// 7 (check) queued, 7 is taken. The raised attempts value also tells this taking of the run from a
// later one when FinishRun is called.
std::optional<RunRow> PgStore::TakeRun(int64_t now, const std::string& owner, int64_t leaseUntil) {
  PgResult r = Run(std::string("UPDATE runs SET state = 'running', started_at = $1, attempts = attempts + 1,"
                               " owner = $2, lease_until = $3 WHERE id = ("
                               "SELECT id FROM runs WHERE state = 'queued' ORDER BY (kind <> 'check'), id"
                               " LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING ") +
                       kRunColumns,
                   PgParams().Int(now).Text(owner).Int(leaseUntil));
  // Empty also when the queued rows are all locked by other workers at this moment, not only when
  // the queue is empty.
  if (r.Rows() == 0) return std::nullopt;
  return ReadRun(r, 0);
}

// A run that was requeued has lost its owner and is not renewed, so a count below the number of
// runs the owner believes it holds means that some were taken away.
int PgStore::RenewLeases(const std::string& owner, int64_t leaseUntil) {
  PgResult r = Run("UPDATE runs SET lease_until = $1 WHERE state = 'running' AND owner = $2",
                   PgParams().Int(leaseUntil).Text(owner));
  return static_cast<int>(r.Affected());
}

// Returns the requeued count first and the failed count second. A lease that ends exactly at now
// has not expired yet, and a running row with a NULL lease matches neither update.
std::pair<int, int> PgStore::RecoverExpiredLeases(int64_t now, const std::string& why) {
  return InTransaction([&] {
    // This must come before the requeue, which has no attempts condition and would put these runs
    // back in the queue too. A run on attempt 2 fails here; one on attempt 1 is requeued below,
    // and TakeRun then makes it attempt 2.
    PgResult failed = Run(
        "UPDATE runs SET state = 'failed', error = $1, finished_at = $2, owner = NULL, lease_until = NULL"
        " WHERE state = 'running' AND lease_until < $2 AND attempts >= 2",
        PgParams().Text(why).Int(now));
    PgResult again = Run(
        "UPDATE runs SET state = 'queued', owner = NULL, lease_until = NULL"
        " WHERE state = 'running' AND lease_until < $1",
        PgParams().Int(now));
    if (again.Affected() > 0) Exec("NOTIFY sorvane_runs");
    return std::make_pair(static_cast<int>(again.Affected()), static_cast<int>(failed.Affected()));
  });
}

// Closes a run only while it is still running and, unless attempt is 0, still on that attempt.
// Suppose one worker took the run as attempt 1, its lease expired, and another took it as attempt
// 2: the first worker's call changes no row and returns false, while the second's goes through.
bool PgStore::FinishRun(int64_t runId, RunState state, const std::string& verdict, const std::string& error,
                        int64_t now, const StoredReport& report, const std::string& lastMonitor, bool queueMail,
                        int attempt) {
  return InTransaction([&] {
    PgResult st = Run(
        "UPDATE runs SET state = $1, verdict = $2, error = $3, finished_at = $4, subject = $5, body = $6"
        " WHERE id = $7 AND state = 'running' AND ($8 = 0 OR attempts = $8)",
        PgParams()
            .Text(RunStateName(state))
            .Text(verdict)
            .Text(error)
            .Int(now)
            .Text(report.subject)
            .Text(report.body)
            .Int(runId)
            .Int(attempt));
    // Leaving before the items are inserted keeps a late report from mixing its rows with those of
    // the attempt that counts.
    if (st.Affected() == 0) return false;  // given up by a stop, a restart or an expired lease
    // Only a Done run gets mail or a mail status here; a failed one leaves both mail columns as
    // they were.
    if (state == RunState::Done && queueMail) {
      // The report leaves through the outbox, addressed as the service is now.
      Run("UPDATE runs SET mail_state = 'queued', mail_next_at = $1, mail_attempts = 0,"
          " mail_to = (SELECT email FROM services WHERE id = runs.service_id) WHERE id = $2",
          PgParams().Int(now).Int(runId));
    } else if (state == RunState::Done) {
      Run("UPDATE runs SET mail_status = 'not sent: no relay configured' WHERE id = $1", PgParams().Int(runId));
    }
    // The index becomes seq, which Report sorts by to give the items back in their original order.
    for (size_t i = 0; i < report.items.size(); ++i) {
      const StoredItem& it = report.items[i];
      Run("INSERT INTO run_items (run_id, seq, item, verdict, code, reason, advice, transcript, elapsed_ms)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
          PgParams()
              .Int(runId)
              .Int(static_cast<int64_t>(i))
              .Text(it.key)
              .Text(it.verdict)
              .Text(it.code)
              .Text(it.reason)
              .Text(it.advice)
              .Text(it.transcript)
              .Int(it.elapsedMs));
    }
    // An empty lastMonitor leaves the service's value alone. The service is looked up through the
    // run because the caller passes only the run's id.
    if (!lastMonitor.empty()) {
      Run("UPDATE services SET last_monitor = $1 WHERE id = (SELECT service_id FROM runs WHERE id = $2)",
          PgParams().Text(lastMonitor).Int(runId));
    }
    return true;
  });
}

// Changes the wording only: mail_state stays as it is, so this neither queues a mail nor stops
// one.
void PgStore::SetMailStatus(int64_t runId, const std::string& status) {
  Run("UPDATE runs SET mail_status = $1 WHERE id = $2", PgParams().Text(status).Int(runId));
}

// Takes every running row, whoever owns it and however long its lease still lasts.
int PgStore::FailInterruptedRuns(int64_t now, const std::string& why) {
  PgResult r = Run("UPDATE runs SET state = 'failed', error = $1, finished_at = $2 WHERE state = 'running'",
                   PgParams().Text(why).Int(now));
  return static_cast<int>(r.Affected());
}

// Works like RecoverExpiredLeases but ignores the lease, so it also takes runs that a live worker
// is still renewing. The pair is again requeued, then failed.
std::pair<int, int> PgStore::RecoverInterruptedRuns(int64_t now, const std::string& why) {
  return InTransaction([&] {
    // A customer's system is probed at most twice for one run.
    PgResult failed = Run(
        "UPDATE runs SET state = 'failed', error = $1, finished_at = $2 WHERE state = 'running' AND attempts >= 2",
        PgParams().Text(why).Int(now));
    // After the update above, only runs below two attempts are still running, so this needs no
    // condition of its own.
    PgResult again = Run("UPDATE runs SET state = 'queued', owner = NULL, lease_until = NULL WHERE state = 'running'");
    if (again.Affected() > 0) Exec("NOTIFY sorvane_runs");
    return std::make_pair(static_cast<int>(again.Affected()), static_cast<int>(failed.Affected()));
  });
}

// Only reads: the row is neither locked nor marked, and the same mail comes back until MailSent or
// MailFailed records an outcome.
std::optional<RunRow> PgStore::NextMail(int64_t now) {
  PgResult r = Run(std::string("SELECT ") + kRunColumns +
                       " FROM runs WHERE mail_state = 'queued' AND mail_next_at <= $1 ORDER BY mail_next_at, id"
                       " LIMIT 1",
                   PgParams().Int(now));
  if (r.Rows() == 0) return std::nullopt;
  return ReadRun(r, 0);
}

// Once the state is 'sent', NextMail passes the row over, and mail_next_at merely keeps the time
// given as now.
void PgStore::MailSent(int64_t runId, const std::string& status, int64_t now) {
  Run("UPDATE runs SET mail_state = 'sent', mail_status = $1, mail_attempts = mail_attempts + 1, mail_next_at = $2"
      " WHERE id = $3",
      PgParams().Text(status).Int(now).Int(runId));
}

// A nextAt of 0 means giving up: the state becomes 'failed' and NextMail no longer finds the row.
// With nextAt = 1300 it stays queued and is offered again from 1300 on.
void PgStore::MailFailed(int64_t runId, const std::string& reason, int64_t nextAt) {
  Run("UPDATE runs SET mail_state = $1, mail_status = $2, mail_attempts = mail_attempts + 1, mail_next_at = $3"
      " WHERE id = $4",
      PgParams().Text(nextAt ? "queued" : "failed").Text(reason).Int(nextAt).Int(runId));
}

// An address already recorded for the run is kept; the service's current one is used only where
// mail_to is NULL. Returns false for an unknown run or one that is not done.
bool PgStore::Resend(int64_t runId, int64_t now) {
  PgResult r = Run(
      "UPDATE runs SET mail_state = 'queued', mail_attempts = 0, mail_next_at = $1,"
      " mail_to = coalesce(mail_to, (SELECT email FROM services WHERE id = runs.service_id))"
      " WHERE id = $2 AND state = 'done'",
      PgParams().Int(now).Int(runId));
  return r.Affected() > 0;
}

std::optional<RunRow> PgStore::FindRun(int64_t runId) {
  PgResult r = Run(std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = $1", PgParams().Int(runId));
  if (r.Rows() == 0) return std::nullopt;
  return ReadRun(r, 0);
}

std::vector<RunRow> PgStore::Runs(const std::string& id) {
  PgResult r = Run(std::string("SELECT ") + kRunColumns + " FROM runs WHERE service_id = $1 ORDER BY id DESC",
                   PgParams().Text(id));
  std::vector<RunRow> out;
  for (int i = 0; i < r.Rows(); ++i) out.push_back(ReadRun(r, i));
  return out;
}

// PostgreSQL puts NULL first in descending order, so a finished run without finished_at would win.
// The updates here that set 'done' or 'failed' all set it. The id settles ties within the same
// second.
std::optional<int64_t> PgStore::LastFinishedRun() {
  PgResult r = Run("SELECT id FROM runs WHERE state IN ('done', 'failed') ORDER BY finished_at DESC, id DESC LIMIT 1");
  if (r.Rows() == 0) return std::nullopt;
  return r.Int(0, 0);
}

// Empty only when the run does not exist: one still queued gives a report with blank subject and
// body and no items. The html and figures are not filled in here.
std::optional<StoredReport> PgStore::Report(int64_t runId) {
  PgResult r = Run("SELECT subject, body FROM runs WHERE id = $1", PgParams().Int(runId));
  if (r.Rows() == 0) return std::nullopt;
  StoredReport report;
  report.subject = r.Text(0, 0);
  report.body = r.Text(0, 1);
  PgResult items = Run(
      "SELECT item, verdict, code, reason, advice, transcript, elapsed_ms FROM run_items WHERE run_id = $1"
      " ORDER BY seq",
      PgParams().Int(runId));
  for (int i = 0; i < items.Rows(); ++i) {
    // The fields are set by position, so the SELECT list has to follow the order of StoredItem's
    // members.
    report.items.push_back({items.Text(i, 0), items.Text(i, 1), items.Text(i, 2), items.Text(i, 3),
                            items.Text(i, 4), items.Text(i, 5), items.Int(i, 6)});
  }
  return report;
}

}  // namespace server
