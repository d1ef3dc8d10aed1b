#pragma once
// The Store's prepared statements; binds and reads text as raw bytes.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "server/store/sqlite/SqliteStore.h"

namespace server {

inline StoreError::Kind SqliteErrorKind(int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreError::Kind::Contention;
    case SQLITE_FULL:
    case SQLITE_IOERR: return StoreError::Kind::Storage;
    default: return StoreError::Kind::Other;
  }
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) Fail();
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, const std::string& bytes) {
    // data() is never null, so an empty value stays an empty blob, not NULL.
    if (sqlite3_bind_blob(st_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      Fail();
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) Fail();
    return *this;
  }
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& BindText(int i, const std::string& text) {
    if (sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      Fail();
    return *this;
  }
  Stmt& BindNull(int i) {
    if (sqlite3_bind_null(st_, i) != SQLITE_OK) Fail();
    return *this;
  }

  // True while a row is available.
  bool Step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail();
  }
  // Runs a statement that yields no row; false on a constraint violation.
  bool Run() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return false;
    Fail();
  }

  // Ready to be bound and run again.
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  std::string Text(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

 private:
  [[noreturn]] void Fail() {
    throw StoreError(std::string("database: ") + sqlite3_errmsg(db_), SqliteErrorKind(sqlite3_extended_errcode(db_)));
  }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace server
