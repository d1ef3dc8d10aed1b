#include "server/store/Columns.h"
#include "server/store/sqlite/SqliteStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "server/Crypto.h"
#include "server/store/sqlite/Sql.h"

namespace server {
namespace {

ServiceRecord ReadService(const Stmt& st) {
  ServiceRecord r;
  r.id = st.Text(0);
  r.status = StatusFromName(st.Text(1));
  Particulars& p = r.particulars;
  p.domain = st.Text(2);
  p.smtp = st.Text(3);
  p.pop3 = st.Text(4);
  p.testUser = st.Text(5);
  r.hasTestPass = !st.IsNull(6);
  p.email = st.Text(7);
  p.qq = st.Text(8);
  p.msn = st.Text(9);
  p.phone = st.Text(10);
  p.linkMan = st.Text(11);
  r.createdAt = st.Text(12);
  r.updatedAt = st.Text(13);
  r.lastMonitor = st.Text(14);
  return r;
}

Schedule ReadSchedule(const Stmt& st) {
  Schedule s;
  s.enable = static_cast<int>(st.Int(0));
  s.method = static_cast<int>(st.Int(1));
  s.dayTime = static_cast<int>(st.Int(2));
  s.weekTime = static_cast<int>(st.Int(3));
  s.weekDay = static_cast<int>(st.Int(4));
  s.savedAt = st.Text(5);
  s.lastSlot = st.Int(6);
  return s;
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path, const std::string& keyFile, OpenMode mode) {
  struct stat st {};
  if (mode == OpenMode::Existing && ::stat(path.c_str(), &st) != 0)
    throw StoreError("no database " + path +
                     " here (give --db or --config; the server creates it when it first starts)");
  // Create the file ourselves so that it starts private to its owner. An
  // existing file is not opened here: closing a descriptor of it would drop
  // the locks that this process's other connections hold on it.
  if (::stat(path.c_str(), &st) != 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw StoreError("cannot open database file " + path);
    ::close(fd);
  }
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open database " + path + ": " + msg);
  }
  // The server and administration commands may use the file at once; with
  // a write-ahead log, readers go on beside a writer.
  sqlite3_busy_timeout(db_, 5000);
  try {
    Exec("PRAGMA journal_mode = WAL");
    Exec("PRAGMA foreign_keys = ON");
    Migrate();
    std::optional<std::pair<std::string, std::string>> sample;
    {
      Stmt sealed(db_, "SELECT id, test_pass_sealed FROM services WHERE test_pass_sealed IS NOT NULL LIMIT 1");
      if (sealed.Step()) sample.emplace(sealed.Text(0), sealed.Text(1));
    }
    OpenKey(keyFile.empty() ? path + ".key" : keyFile, path, mode, sample);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStore::~SqliteStore() { sqlite3_close(db_); }

void SqliteStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw StoreError("database: " + msg, SqliteErrorKind(sqlite3_extended_errcode(db_)));
  }
}

void SqliteStore::Begin() { Exec("BEGIN IMMEDIATE"); }
void SqliteStore::Commit() { Exec("COMMIT"); }

bool SqliteStore::HasColumn(const char* table, const char* column) {
  Stmt st(db_, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  st.BindText(1, table).BindText(2, column);
  return st.Step();
}

void SqliteStore::RollbackQuietly() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

void SqliteStore::Migrate() {
  InTransaction([&] {
    Exec(
        "CREATE TABLE IF NOT EXISTS services ("
        " id TEXT PRIMARY KEY,"
        " status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'refused')),"
        " domain BLOB NOT NULL, smtp BLOB NOT NULL, pop3 BLOB NOT NULL, test_user BLOB NOT NULL,"
        " test_pass_sealed BLOB,"
        " email BLOB NOT NULL, qq BLOB NOT NULL, msn BLOB NOT NULL, phone BLOB NOT NULL,"
        " linkman BLOB NOT NULL,"
        " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_monitor TEXT);"
        "CREATE TABLE IF NOT EXISTS checks ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " service_id TEXT NOT NULL REFERENCES services(id),"
        " domain BLOB NOT NULL, dns INTEGER NOT NULL, smtp INTEGER NOT NULL, pop3 INTEGER NOT NULL,"
        " send INTEGER NOT NULL, recv INTEGER NOT NULL, requested_at TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS schedules ("
        " service_id TEXT PRIMARY KEY REFERENCES services(id),"
        " enable INTEGER NOT NULL, method INTEGER NOT NULL, day_time INTEGER NOT NULL,"
        " week_time INTEGER NOT NULL, week_day INTEGER NOT NULL, saved_at TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS news ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, text BLOB NOT NULL, published_at TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS runs ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " service_id TEXT NOT NULL REFERENCES services(id), kind TEXT NOT NULL, groups TEXT NOT NULL,"
        " state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'done', 'failed')),"
        " queued_at INTEGER NOT NULL, started_at INTEGER, finished_at INTEGER,"
        " verdict TEXT, error TEXT, mail_status TEXT, subject TEXT, body TEXT);"
        "CREATE INDEX IF NOT EXISTS runs_by_service ON runs (service_id, queued_at);"
        "CREATE INDEX IF NOT EXISTS runs_by_state ON runs (state, id);"
        "CREATE TABLE IF NOT EXISTS run_items ("
        " run_id INTEGER NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL, item TEXT NOT NULL,"
        " verdict TEXT NOT NULL, code TEXT NOT NULL, reason TEXT NOT NULL, advice TEXT NOT NULL,"
        " transcript TEXT NOT NULL, elapsed_ms INTEGER NOT NULL, PRIMARY KEY (run_id, seq));");
    // A database of the earlier stand-in kept salted hashes: they cannot be
    // opened, so such a service has no password until it applies again.
    if (!HasColumn("services", "test_pass_sealed")) Exec("ALTER TABLE services ADD COLUMN test_pass_sealed BLOB");
    if (HasColumn("services", "test_pass_hash")) {
      Exec("ALTER TABLE services DROP COLUMN test_pass_hash");
      Exec("ALTER TABLE services DROP COLUMN test_pass_salt");
    }
    if (!HasColumn("schedules", "last_slot"))
      Exec("ALTER TABLE schedules ADD COLUMN last_slot INTEGER NOT NULL DEFAULT 0");
    if (!HasColumn("runs", "attempts")) {
      Exec("ALTER TABLE runs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0");
      Exec("ALTER TABLE runs ADD COLUMN mail_state TEXT");
      Exec("ALTER TABLE runs ADD COLUMN mail_attempts INTEGER NOT NULL DEFAULT 0");
      Exec("ALTER TABLE runs ADD COLUMN mail_next_at INTEGER");
      Exec("ALTER TABLE runs ADD COLUMN mail_to BLOB");
      Exec("CREATE INDEX IF NOT EXISTS runs_by_mail ON runs (mail_state, mail_next_at)");
    }
    // Reports that say what changed: the HTML part, the figures compared
    // with the next run, and the per-service "changes only" choice.
    if (!HasColumn("runs", "html")) {
      Exec("ALTER TABLE runs ADD COLUMN html TEXT");
      Exec("ALTER TABLE run_items ADD COLUMN figures TEXT");
    }
    Exec("CREATE TABLE IF NOT EXISTS report_choices (service_id TEXT PRIMARY KEY REFERENCES services(id),"
         " changes_only INTEGER NOT NULL)");
    // Numbered steps from here on; the file's user_version says which it has.
    int64_t version = 0;
    {
      Stmt v(db_, "PRAGMA user_version");
      if (v.Step()) version = v.Int(0);
    }
    if (version < 2) {
      // Leased runs, and the schedules' due index: a tick reads what is due,
      // not every schedule. Existing switched-on schedules are due at once,
      // so that the scheduler works out their time.
      Exec("ALTER TABLE schedules ADD COLUMN next_due INTEGER;"
           "UPDATE schedules SET next_due = CASE WHEN enable = 1 THEN 0 END;"
           "CREATE INDEX schedules_due ON schedules (next_due) WHERE next_due IS NOT NULL;"
           "ALTER TABLE runs ADD COLUMN owner TEXT;"
           "ALTER TABLE runs ADD COLUMN lease_until INTEGER;"
           "CREATE UNIQUE INDEX runs_one_active ON runs (service_id) WHERE state IN ('queued', 'running');"
           "CREATE INDEX runs_waiting ON runs (state, kind, id);"
           "PRAGMA user_version = 2;");
    }
    if (version < 3) {
      // Places of connections to target addresses, shared with other processes.
      Exec("CREATE TABLE host_slots (holder TEXT PRIMARY KEY, address TEXT NOT NULL, until INTEGER NOT NULL);"
           "CREATE INDEX host_slots_by_address ON host_slots (address, until);"
           "PRAGMA user_version = 3;");
    }
    // Support contacts until the administrator sets others.
    const char* defaults[][2] = {{"version", ""},
                                 {"qq", "10000"},
                                 {"msn", "support@sorvane.example"},
                                 {"email", "support@sorvane.example"},
                                 {"phone", "400-000-0000"}};
    for (auto& kv : defaults) {
      Stmt st(db_, "INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)");
      st.BindText(1, kv[0]).Bind(2, std::string(kv[1])).Run();
    }
  });
}

std::string SqliteStore::CreateService(const Particulars& p, Status status, const std::string& now) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string id = NewServiceId();
    Stmt st(db_,
            "INSERT INTO services (id, status, domain, smtp, pop3, test_user, test_pass_sealed,"
            " email, qq, msn, phone, linkman, created_at, updated_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.BindText(1, id).BindText(2, StatusName(status)).Bind(3, p.domain).Bind(4, p.smtp).Bind(5, p.pop3);
    st.Bind(6, p.testUser).Bind(7, Box().Seal(p.testPass, id)).Bind(8, p.email);
    st.Bind(9, p.qq).Bind(10, p.msn).Bind(11, p.phone).Bind(12, p.linkMan).BindText(13, now).BindText(14, now);
    if (st.Run()) return id;
  }
  throw StoreError("no free service identifier left");
}

std::optional<ServiceRecord> SqliteStore::FindService(const std::string& id) {
  Stmt st(db_, (std::string("SELECT ") + kServiceColumns + " FROM services WHERE id = ?").c_str());
  st.BindText(1, id);
  if (!st.Step()) return std::nullopt;
  return ReadService(st);
}

std::vector<ServiceRecord> SqliteStore::ListServices() {
  Stmt st(db_, (std::string("SELECT ") + kServiceColumns + " FROM services ORDER BY created_at, id").c_str());
  std::vector<ServiceRecord> out;
  while (st.Step()) out.push_back(ReadService(st));
  return out;
}

void SqliteStore::UpdateParticulars(const std::string& id, const Particulars& p, const std::string& now) {
  Stmt st(db_,
          "UPDATE services SET domain = ?, smtp = ?, pop3 = ?, test_user = ?,"
          " test_pass_sealed = ?, email = ?, qq = ?, msn = ?, phone = ?, linkman = ?, updated_at = ?"
          " WHERE id = ?");
  st.Bind(1, p.domain).Bind(2, p.smtp).Bind(3, p.pop3).Bind(4, p.testUser);
  st.Bind(5, Box().Seal(p.testPass, id)).Bind(6, p.email).Bind(7, p.qq).Bind(8, p.msn).Bind(9, p.phone);
  st.Bind(10, p.linkMan).BindText(11, now).BindText(12, id);
  st.Run();
}

std::optional<std::string> SqliteStore::SealedPassword(const std::string& id) {
  Stmt st(db_, "SELECT test_pass_sealed FROM services WHERE id = ?");
  st.BindText(1, id);
  if (!st.Step() || st.IsNull(0)) return std::nullopt;
  return st.Text(0);
}

bool SqliteStore::SetStatus(const std::string& id, Status status, const std::string& now) {
  Stmt st(db_, "UPDATE services SET status = ?, updated_at = ? WHERE id = ?");
  st.BindText(1, StatusName(status)).BindText(2, now).BindText(3, id);
  st.Run();
  bool changed = sqlite3_changes(db_) > 0;
  if (changed && status == Status::Approved) {
    Stmt due(db_, "UPDATE schedules SET next_due = 0 WHERE service_id = ? AND enable = 1");
    due.BindText(1, id).Run();
  }
  return changed;
}

void SqliteStore::SetLastMonitor(const std::string& id, const std::string& when) {
  Stmt st(db_, "UPDATE services SET last_monitor = ? WHERE id = ?");
  if (when.empty()) {
    st.BindNull(1);
  } else {
    st.BindText(1, when);
  }
  st.BindText(2, id);
  st.Run();
}

void SqliteStore::AddCheck(const std::string& id, const CheckRequest& c) {
  Stmt st(db_,
          "INSERT INTO checks (service_id, domain, dns, smtp, pop3, send, recv, requested_at)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  st.BindText(1, id).Bind(2, c.domain).Bind(3, c.dns).Bind(4, c.smtp).Bind(5, c.pop3).Bind(6, c.send);
  st.Bind(7, c.recv).BindText(8, c.requestedAt);
  st.Run();
}

std::vector<CheckRequest> SqliteStore::Checks(const std::string& id) {
  Stmt st(db_,
          "SELECT domain, dns, smtp, pop3, send, recv, requested_at FROM checks"
          " WHERE service_id = ? ORDER BY id");
  st.BindText(1, id);
  std::vector<CheckRequest> out;
  while (st.Step()) {
    CheckRequest c;
    c.domain = st.Text(0);
    c.dns = st.Int(1) != 0;
    c.smtp = st.Int(2) != 0;
    c.pop3 = st.Int(3) != 0;
    c.send = st.Int(4) != 0;
    c.recv = st.Int(5) != 0;
    c.requestedAt = st.Text(6);
    out.push_back(std::move(c));
  }
  return out;
}

void SqliteStore::SaveSchedule(const std::string& id, const Schedule& s) {
  Stmt st(db_,
          "INSERT OR REPLACE INTO schedules (service_id, enable, method, day_time, week_time, week_day, saved_at,"
          " last_slot, next_due) VALUES (?, ?, ?, ?, ?, ?, ?, ?, CASE WHEN ? = 1 THEN 0 END)");
  st.BindText(1, id).Bind(2, s.enable).Bind(3, s.method).Bind(4, s.dayTime).Bind(5, s.weekTime);
  st.Bind(6, s.weekDay).BindText(7, s.savedAt).Bind(8, s.lastSlot).Bind(9, s.enable);
  st.Run();
}

std::optional<Schedule> SqliteStore::FindSchedule(const std::string& id) {
  Stmt st(db_,
          "SELECT enable, method, day_time, week_time, week_day, saved_at, last_slot FROM schedules"
          " WHERE service_id = ?");
  st.BindText(1, id);
  if (!st.Step()) return std::nullopt;
  return ReadSchedule(st);
}

std::vector<DueSchedule> SqliteStore::DueSchedules(int64_t now, int limit) {
  Stmt st(db_,
          "SELECT s.enable, s.method, s.day_time, s.week_time, s.week_day, s.saved_at, s.last_slot, s.service_id,"
          " v.status = 'approved', s.next_due"
          " FROM schedules s JOIN services v ON v.id = s.service_id"
          " WHERE s.next_due IS NOT NULL AND s.next_due <= ? ORDER BY s.next_due LIMIT ?");
  st.Bind(1, now).Bind(2, limit);
  std::vector<DueSchedule> out;
  while (st.Step()) out.push_back({st.Text(7), ReadSchedule(st), st.Int(8) != 0, st.Int(9)});
  return out;
}

std::vector<int64_t> SqliteStore::ApplyScheduleSteps(const std::vector<ScheduleStep>& steps, int64_t queuedAt) {
  return InTransaction([&] {
    std::vector<int64_t> runs;
    runs.reserve(steps.size());
    Stmt up(db_, "UPDATE schedules SET last_slot = ?, next_due = ? WHERE service_id = ?");
    // The partial unique index refuses a second run under way for a service.
    Stmt ins(db_,
             "INSERT OR IGNORE INTO runs (service_id, kind, groups, state, queued_at)"
             " VALUES (?, 'monitor', ?, 'queued', ?)");
    const std::string all = GroupNames(GroupSet{true, true, true, true, true});
    for (const ScheduleStep& step : steps) {
      up.Bind(1, step.lastSlot);
      if (step.nextDue < 0) {
        up.BindNull(2);
      } else {
        up.Bind(2, step.nextDue);
      }
      up.BindText(3, step.serviceId);
      up.Run();
      up.Reset();
      int64_t run = 0;
      if (step.queue) {
        ins.BindText(1, step.serviceId).BindText(2, all).Bind(3, queuedAt);
        ins.Run();
        if (sqlite3_changes(db_) > 0) run = sqlite3_last_insert_rowid(db_);
        ins.Reset();
      }
      runs.push_back(run);
    }
    return runs;
  });
}


int64_t SqliteStore::PublishNews(const std::string& text, const std::string& now) {
  Stmt st(db_, "INSERT INTO news (text, published_at) VALUES (?, ?)");
  st.Bind(1, text).BindText(2, now);
  st.Run();
  return sqlite3_last_insert_rowid(db_);
}

std::optional<News> SqliteStore::LatestNews() {
  Stmt st(db_, "SELECT id, text, published_at FROM news ORDER BY id DESC LIMIT 1");
  if (!st.Step()) return std::nullopt;
  News n;
  n.id = st.Int(0);
  n.text = st.Text(1);
  n.publishedAt = st.Text(2);
  return n;
}

std::string SqliteStore::Setting(const std::string& key) {
  Stmt st(db_, "SELECT value FROM settings WHERE key = ?");
  st.BindText(1, key);
  return st.Step() ? st.Text(0) : std::string();
}

void SqliteStore::SetSetting(const std::string& key, const std::string& value) {
  Stmt st(db_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
  st.BindText(1, key).Bind(2, value);
  st.Run();
}

bool SqliteStore::TakeHostSlot(const std::string& address, const std::string& holder, int limit, int64_t now,
                               int64_t until) {
  return InTransaction([&] {
    Stmt gone(db_, "DELETE FROM host_slots WHERE address = ? AND until <= ?");
    gone.BindText(1, address).Bind(2, now).Run();
    Stmt held(db_, "SELECT count(*) FROM host_slots WHERE address = ?");
    held.BindText(1, address);
    held.Step();
    if (held.Int(0) >= limit) return false;
    Stmt take(db_, "INSERT INTO host_slots (holder, address, until) VALUES (?, ?, ?)");
    take.BindText(1, holder).BindText(2, address).Bind(3, until);
    return take.Run();
  });
}

void SqliteStore::FreeHostSlot(const std::string& holder) {
  Stmt st(db_, "DELETE FROM host_slots WHERE holder = ?");
  st.BindText(1, holder).Run();
}

}  // namespace server
