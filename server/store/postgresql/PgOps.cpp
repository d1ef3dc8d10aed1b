// What an operator needs of the store over PostgreSQL: health, counts, the
// queue and retention. Space is the server's own (autovacuum), and a copy
// is pg_dump's.
#include "server/store/postgresql/PgStore.h"

namespace server {

void PgStore::Ping() { Run("SELECT 1"); }

// A state that no run is in has no entry here, rather than a zero.
std::vector<std::pair<std::string, int64_t>> PgStore::RunCounts() {
  PgResult r = Run("SELECT state, count(*) FROM runs GROUP BY state ORDER BY state");
  std::vector<std::pair<std::string, int64_t>> out;
  for (int i = 0; i < r.Rows(); ++i) out.emplace_back(r.Text(i, 0), r.Int(i, 1));
  return out;
}

std::vector<std::pair<std::string, int64_t>> PgStore::MailCounts() {
  // NULL and the empty string both mean that the run has no place in the outbox.
  PgResult r = Run(
      "SELECT mail_state, count(*) FROM runs WHERE mail_state IS NOT NULL AND mail_state <> ''"
      " GROUP BY mail_state ORDER BY mail_state");
  std::vector<std::pair<std::string, int64_t>> out;
  for (int i = 0; i < r.Rows(); ++i) out.emplace_back(r.Text(i, 0), r.Int(i, 1));
  return out;
}

// Fills just the columns selected; the other fields keep their defaults. The order is by queuing
// time, which is not the order of taking, since TakeRun puts checks before monitoring.
std::vector<RunRow> PgStore::Queue() {
  PgResult r = Run(
      "SELECT id, service_id, kind, groups, state, queued_at, started_at, attempts FROM runs"
      " WHERE state IN ('queued', 'running') ORDER BY queued_at, id");
  std::vector<RunRow> out;
  for (int i = 0; i < r.Rows(); ++i) {
    RunRow run;
    run.id = r.Int(i, 0);
    run.serviceId = r.Text(i, 1);
    run.kind = r.Text(i, 2);
    run.groups = ParseGroupNames(r.Text(i, 3));
    // The WHERE clause lets two states through, so whatever is not running is queued.
    run.state = r.Text(i, 4) == "running" ? RunState::Running : RunState::Queued;
    run.queuedAt = r.Int(i, 5);
    run.startedAt = r.Int(i, 6);
    run.attempts = static_cast<int>(r.Int(i, 7));
    out.push_back(std::move(run));
  }
  return out;
}

int64_t PgStore::DeleteRunsFinishedBefore(int64_t cutoff) {
  return InTransaction([&] {
    // The NULL test is needed because NULL <> 'queued' is not true in SQL, and runs without a
    // report would otherwise be kept for good. A run finished exactly at the cutoff stays.
    const std::string old =
        "SELECT id FROM runs WHERE state IN ('done', 'failed') AND finished_at < $1"
        " AND (mail_state IS NULL OR mail_state <> 'queued')";
    // Items go first, as they are found through their runs; with the runs deleted, the subquery
    // would no longer name them.
    Run("DELETE FROM run_items WHERE run_id IN (" + old + ")", PgParams().Int(cutoff));
    PgResult runs = Run("DELETE FROM runs WHERE id IN (" + old + ")", PgParams().Int(cutoff));
    return runs.Affected();
  });
}

// False tells the caller that the space stays for reuse, whatever mayRewrite says.
bool PgStore::GiveBackSpace(bool) { return false; }

void PgStore::Backup(const std::string&) {
  throw StoreError("the database " + shown_ +
                   " is PostgreSQL: back it up with pg_dump, and keep a copy of storage.key_file beside the dump");
}

}  // namespace server
