// What an operator needs of the store: health, counts for metrics, the
// queue, retention and backup. Plain SQL that PostgreSQL takes as well,
// except the space given back and the backup, which are SQLite's own.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/store/sqlite/SqliteStore.h"
#include "server/store/sqlite/Sql.h"

namespace server {

void SqliteStore::Ping() {
  Stmt st(db_, "SELECT count(*) FROM services");
  st.Step();
}

std::vector<std::pair<std::string, int64_t>> SqliteStore::RunCounts() {
  Stmt st(db_, "SELECT state, count(*) FROM runs GROUP BY state ORDER BY state");
  std::vector<std::pair<std::string, int64_t>> out;
  while (st.Step()) out.emplace_back(st.Text(0), st.Int(1));
  return out;
}

std::vector<std::pair<std::string, int64_t>> SqliteStore::MailCounts() {
  Stmt st(db_, "SELECT mail_state, count(*) FROM runs WHERE mail_state IS NOT NULL AND mail_state <> ''"
               " GROUP BY mail_state ORDER BY mail_state");
  std::vector<std::pair<std::string, int64_t>> out;
  while (st.Step()) out.emplace_back(st.Text(0), st.Int(1));
  return out;
}

std::vector<RunRow> SqliteStore::Queue() {
  Stmt st(db_, "SELECT id, service_id, kind, groups, state, queued_at, started_at, attempts FROM runs"
               " WHERE state IN ('queued', 'running') ORDER BY queued_at, id");
  std::vector<RunRow> out;
  while (st.Step()) {
    RunRow r;
    r.id = st.Int(0);
    r.serviceId = st.Text(1);
    r.kind = st.Text(2);
    r.groups = ParseGroupNames(st.Text(3));
    r.state = st.Text(4) == "running" ? RunState::Running : RunState::Queued;
    r.queuedAt = st.Int(5);
    r.startedAt = st.Int(6);
    r.attempts = static_cast<int>(st.Int(7));
    out.push_back(std::move(r));
  }
  return out;
}

int64_t SqliteStore::DeleteRunsFinishedBefore(int64_t cutoff) {
  return InTransaction([&] {
    const char* old =
        "SELECT id FROM runs WHERE state IN ('done', 'failed') AND finished_at < ?"
        " AND (mail_state IS NULL OR mail_state <> 'queued')";
    Stmt items(db_, (std::string("DELETE FROM run_items WHERE run_id IN (") + old + ")").c_str());
    items.Bind(1, cutoff).Run();
    Stmt runs(db_, (std::string("DELETE FROM runs WHERE id IN (") + old + ")").c_str());
    runs.Bind(1, cutoff).Run();
    return static_cast<int64_t>(sqlite3_changes(db_));
  });
}

bool SqliteStore::GiveBackSpace(bool mayRewrite) {
  bool incremental;
  {
    Stmt mode(db_, "PRAGMA auto_vacuum");
    incremental = mode.Step() && mode.Int(0) == 2;
  }
  if (!incremental) {
    if (!mayRewrite) return false;
    Exec("PRAGMA auto_vacuum = INCREMENTAL");
    Exec("VACUUM");
    return true;
  }
  Stmt st(db_, "PRAGMA incremental_vacuum");
  while (st.Step()) {
  }
  return true;
}

void SqliteStore::Backup(const std::string& file) {
  // Made here first so that the copy is never readable by others.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw StoreError("cannot create " + file + ": " + std::strerror(errno));
  ::close(fd);
  sqlite3* copy = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_backup* b = rc == SQLITE_OK ? sqlite3_backup_init(copy, "main", db_, "main") : nullptr;
  if (!b) {
    std::string why = copy ? sqlite3_errmsg(copy) : "out of memory";
    sqlite3_close(copy);
    ::unlink(file.c_str());
    throw StoreError("backup to " + file + ": " + why);
  }
  // A few pages at a time: writers are held up only briefly; a write in
  // between starts the copy over, so it is consistent at its end.
  int waits = 0;
  do {
    rc = sqlite3_backup_step(b, 256);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++waits < 1200));
  sqlite3_backup_finish(b);
  std::string why = rc == SQLITE_DONE ? "" : sqlite3_errstr(rc);
  sqlite3_close(copy);
  if (!why.empty()) {
    ::unlink(file.c_str());
    throw StoreError("backup to " + file + ": " + why, SqliteErrorKind(rc));
  }
}

}  // namespace server
