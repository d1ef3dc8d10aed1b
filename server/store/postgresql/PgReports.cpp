// What reports compare with, over PostgreSQL: the same questions as the
// SQLite file's, asked with parameters.
#include "server/store/postgresql/PgStore.h"

namespace server {

std::optional<PastRun> PgStore::PreviousRun(const std::string& serviceId, const GroupSet& groups,
                                            int64_t beforeRunId) {
  // The group set is compared as text, so it must be written by GroupNames both here and in the
  // row. The highest ID below beforeRunId counts as the latest run.
  PgResult r = Run(
      "SELECT id, finished_at FROM runs WHERE service_id = $1 AND groups = $2 AND state = 'done' AND id < $3"
      " ORDER BY id DESC LIMIT 1",
      PgParams().Text(serviceId).Text(GroupNames(groups)).Int(beforeRunId));
  if (r.Rows() == 0) return std::nullopt;
  PastRun run;
  run.id = r.Int(0, 0);
  run.finishedAt = r.Int(0, 1);
  PgResult items = Run("SELECT item, verdict, code, figures FROM run_items WHERE run_id = $1 ORDER BY seq",
                       PgParams().Int(run.id));
  for (int i = 0; i < items.Rows(); ++i)
    run.items.push_back({items.Text(i, 0), items.Text(i, 1), items.Text(i, 2), items.Text(i, 3)});
  return run;
}

std::vector<PastRun> PgStore::RecentMonitoring(const std::string& serviceId, int64_t beforeRunId, int count) {
  // The inner query picks the newest runs and the outer one turns them round. With runs 4, 7, 9
  // and 12 before run 15 and a count of 3, it picks 12, 9 and 7 and returns 7, 9, 12. A run
  // without items drops out in the join.
  PgResult r = Run(
      "SELECT r.id, r.finished_at, i.item, i.verdict FROM runs r JOIN run_items i ON i.run_id = r.id"
      " WHERE r.id IN (SELECT id FROM runs WHERE service_id = $1 AND kind = 'monitor' AND state = 'done'"
      " AND id < $2 ORDER BY id DESC LIMIT $3) ORDER BY r.id, i.seq",
      PgParams().Text(serviceId).Int(beforeRunId).Int(count));
  std::vector<PastRun> out;
  for (int i = 0; i < r.Rows(); ++i) {
    // Each row is one item, so a new run starts where the ID changes. This works because the rows
    // are sorted by run ID first.
    if (out.empty() || out.back().id != r.Int(i, 0)) out.push_back(PastRun{r.Int(i, 0), r.Int(i, 1), {}});
    out.back().items.push_back({r.Text(i, 2), r.Text(i, 3), "", ""});
  }
  return out;
}

int64_t PgStore::LastMailedMonitoring(const std::string& serviceId) {
  // The finish time serves as the mailing time, since a report enters the outbox in the
  // transaction that ends its run.
  PgResult r = Run(
      "SELECT max(finished_at) FROM runs WHERE service_id = $1 AND kind = 'monitor' AND state = 'done'"
      " AND mail_state IS NOT NULL",
      PgParams().Text(serviceId));
  return r.Rows() > 0 ? r.Int(0, 0) : 0;
}

bool PgStore::ChangesOnly(const std::string& serviceId) {
  PgResult r = Run("SELECT changes_only FROM report_choices WHERE service_id = $1", PgParams().Text(serviceId));
  // A service without a row has made no choice, and each of its reports is mailed.
  return r.Rows() > 0 && r.Int(0, 0) != 0;
}

void PgStore::SetChangesOnly(const std::string& serviceId, bool on) {
  Run("INSERT INTO report_choices (service_id, changes_only) VALUES ($1, $2)"
      " ON CONFLICT (service_id) DO UPDATE SET changes_only = excluded.changes_only",
      PgParams().Text(serviceId).Int(on ? 1 : 0));
}

void PgStore::SaveReportExtras(int64_t runId, const StoredReport& report) {
  // Called inside another transaction, this joins it, so the extras are committed or rolled back
  // with the caller's work.
  InTransaction([&] {
    Run("UPDATE runs SET html = $1 WHERE id = $2", PgParams().Text(report.html).Int(runId));
    for (size_t i = 0; i < report.figures.size(); ++i) {
      // The position in figures is the item's seq, counted from 0. The update adds no rows, so the
      // items must already be written.
      Run("UPDATE run_items SET figures = $1 WHERE run_id = $2 AND seq = $3",
          PgParams().Text(report.figures[i]).Int(runId).Int(static_cast<int64_t>(i)));
    }
  });
}

void PgStore::LoadReportExtras(int64_t runId, StoredReport& report) {
  PgResult html = Run("SELECT html FROM runs WHERE id = $1", PgParams().Int(runId));
  // For an unknown run html keeps what the caller had, while figures is emptied in any case.
  if (html.Rows() > 0) report.html = html.Text(0, 0);
  PgResult r = Run("SELECT figures FROM run_items WHERE run_id = $1 ORDER BY seq", PgParams().Int(runId));
  report.figures.clear();
  for (int i = 0; i < r.Rows(); ++i) report.figures.push_back(r.Text(i, 0));
}

}  // namespace server
