#pragma once
// The PostgreSQL store's statements: values always go as parameters (bytes
// as bytea, text as text, integers as bigint); results come in binary, so
// bytes read back exactly as written.

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/store/Store.h"

namespace server {

// Type identifiers of pg_type (fixed in every PostgreSQL).
enum PgOid : Oid {
  kPgBool = 16, kPgBytea = 17, kPgInt8 = 20, kPgInt2 = 21, kPgInt4 = 23, kPgText = 25,
  kPgBoolArray = 1000, kPgTextArray = 1009, kPgInt8Array = 1016
};

// SQLSTATE codes a caller may wait out (the server busy, away or restarting)
// and those of the disk; everything else is the statement's own fault.
StoreError::Kind PgErrorKind(const char* sqlstate);

// A text column takes only valid UTF-8 without NUL: bytes that are not (a
// remote server's reply in a transcript) become U+FFFD.
std::string ValidText(const std::string& bytes);

class PgParams {
 public:
  PgParams& Text(const std::string& text) { return Add(ValidText(text), kPgText, 0); }
  PgParams& Bytes(const std::string& bytes) { return Add(bytes, kPgBytea, 1); }
  PgParams& Int(int64_t v) { return Add(std::to_string(v), kPgInt8, 0); }
  // An array in its text form (PgTextArray, PgIntArray).
  PgParams& Array(const std::string& literal, Oid type) { return Add(ValidText(literal), type, 0); }
  PgParams& Null(Oid type) {
    Add("", type, 0);
    null_.back() = true;
    return *this;
  }

  int Count() const { return static_cast<int>(values_.size()); }
  const Oid* Types() const { return types_.data(); }
  // Valid while this object lives unchanged.
  std::vector<const char*> Values() const;
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }
  // What identifies a statement's shape: its parameters' types.
  std::string Signature() const;

 private:
  PgParams& Add(std::string v, Oid type, int format) {
    lengths_.push_back(static_cast<int>(v.size()));
    values_.push_back(std::move(v));
    types_.push_back(type);
    formats_.push_back(format);
    null_.push_back(false);
    return *this;
  }

  std::vector<std::string> values_;
  std::vector<Oid> types_;
  std::vector<int> lengths_, formats_;
  std::vector<bool> null_;
};

// One result, cleared when it goes.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  PgResult& operator=(PgResult&& o) noexcept {
    if (this != &o) {
      PQclear(r_);
      r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  PGresult* get() const { return r_; }
  int Rows() const { return PQntuples(r_); }
  // Rows an INSERT, UPDATE or DELETE touched.
  int64_t Affected() const;
  bool IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  // Raw bytes of a text or bytea column ("" for NULL).
  std::string Text(int row, int col) const;
  // A bigint, integer, smallint or boolean column (0 for NULL).
  int64_t Int(int row, int col) const;

 private:
  PGresult* r_ = nullptr;
};

// "{a,b}" forms of arrays passed as one parameter (a batch in one statement).
std::string PgTextArray(const std::vector<std::string>& items);
std::string PgIntArray(const std::vector<int64_t>& items, const std::vector<bool>& isNull = {});

}  // namespace server
