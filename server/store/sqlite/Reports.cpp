// What reports compare with: the previous run of the same groups, the recent
// monitoring runs, and the service's "changes only" choice. Plain SQL that
// PostgreSQL takes as well (ON CONFLICT, LIMIT in a subquery).
#include "server/store/sqlite/SqliteStore.h"
#include "server/store/sqlite/Sql.h"

namespace server {

// Groups are compared as the text GroupNames makes, so the run must have been stored with that
// same text. Runs of any kind qualify, provided they are done.
std::optional<PastRun> SqliteStore::PreviousRun(const std::string& serviceId, const GroupSet& groups, int64_t beforeRunId) {
  Stmt st(db_,
          "SELECT id, finished_at FROM runs WHERE service_id = ? AND groups = ? AND state = 'done' AND id < ?"
          " ORDER BY id DESC LIMIT 1");
  st.BindText(1, serviceId).BindText(2, GroupNames(groups)).Bind(3, beforeRunId);
  if (!st.Step()) return std::nullopt;
  PastRun run;
  run.id = st.Int(0);
  run.finishedAt = st.Int(1);
  Stmt items(db_,
             "SELECT item, verdict, code, figures FROM run_items WHERE run_id = ? ORDER BY seq");
  items.Bind(1, run.id);
  while (items.Step()) run.items.push_back({items.Text(0), items.Text(1), items.Text(2), items.Text(3)});
  return run;
}

// The subquery picks the newest runs and the outer ORDER BY turns them oldest first: with 4, 7 and
// 9 before run 10 and count 2, the result is 7, 9. The join drops runs without items, so fewer
// than count may come back.
std::vector<PastRun> SqliteStore::RecentMonitoring(const std::string& serviceId, int64_t beforeRunId, int count) {
  Stmt st(db_,
          "SELECT r.id, r.finished_at, i.item, i.verdict FROM runs r JOIN run_items i ON i.run_id = r.id"
          " WHERE r.id IN (SELECT id FROM runs WHERE service_id = ? AND kind = 'monitor' AND state = 'done'"
          " AND id < ? ORDER BY id DESC LIMIT ?) ORDER BY r.id, i.seq");
  st.BindText(1, serviceId).Bind(2, beforeRunId).Bind(3, count);
  std::vector<PastRun> out;
  while (st.Step()) {
    // Rows of one run arrive together because of the sort by r.id, so a changed id starts a new
    // entry.
    if (out.empty() || out.back().id != st.Int(0)) out.push_back(PastRun{st.Int(0), st.Int(1), {}});
    out.back().items.push_back({st.Text(2), st.Text(3), "", ""});
  }
  return out;
}

int64_t SqliteStore::LastMailedMonitoring(const std::string& serviceId) {
  Stmt st(db_,
          "SELECT max(finished_at) FROM runs WHERE service_id = ? AND kind = 'monitor' AND state = 'done'"
          " AND mail_state IS NOT NULL");
  st.BindText(1, serviceId);
  // max() over no rows still yields one row, holding NULL, so a successful Step alone proves
  // nothing; 0 stands for no such run.
  return st.Step() && !st.IsNull(0) ? st.Int(0) : 0;
}

// A service without a row has made no choice and counts as false.
bool SqliteStore::ChangesOnly(const std::string& serviceId) {
  Stmt st(db_, "SELECT changes_only FROM report_choices WHERE service_id = ?");
  st.BindText(1, serviceId);
  return st.Step() && st.Int(0) != 0;
}

void SqliteStore::SetChangesOnly(const std::string& serviceId, bool on) {
  Stmt st(db_,
          "INSERT INTO report_choices (service_id, changes_only) VALUES (?, ?)"
          " ON CONFLICT (service_id) DO UPDATE SET changes_only = excluded.changes_only");
  st.BindText(1, serviceId).Bind(2, on);
  st.Run();
}

// Both statements are updates, so the run and its items must already be stored; a figure whose seq
// has no row is dropped silently. The position in figures has to equal the item's seq.
void SqliteStore::SaveReportExtras(int64_t runId, const StoredReport& report) {
  InTransaction([&] {
    Stmt html(db_, "UPDATE runs SET html = ? WHERE id = ?");
    html.BindText(1, report.html).Bind(2, runId);
    html.Run();
    for (size_t i = 0; i < report.figures.size(); ++i) {
      Stmt st(db_, "UPDATE run_items SET figures = ? WHERE run_id = ? AND seq = ?");
      st.BindText(1, report.figures[i]).Bind(2, runId).Bind(3, static_cast<int64_t>(i));
      st.Run();
    }
  });
}

// For an unknown run, html keeps what the caller had in it, while figures is emptied in any case.
void SqliteStore::LoadReportExtras(int64_t runId, StoredReport& report) {
  Stmt html(db_, "SELECT html FROM runs WHERE id = ?");
  html.Bind(1, runId);
  if (html.Step()) report.html = html.Text(0);
  Stmt st(db_, "SELECT figures FROM run_items WHERE run_id = ? ORDER BY seq");
  st.Bind(1, runId);
  report.figures.clear();
  while (st.Step()) report.figures.push_back(st.Text(0));
}

}  // namespace server
