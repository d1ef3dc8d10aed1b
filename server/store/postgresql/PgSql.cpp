/*
 * Converts C++ values to the forms libpq takes as parameters and reads typed values back from its
 * results. Text is repaired to valid UTF-8 on the way in; on the way out, integers are decoded by
 * the column's format and type, so callers use one method for every width. PgParams keeps parallel
 * vectors with one entry per parameter, in the order of the calls, which must match $1, $2 and so
 * on. Server errors are sorted by SQLSTATE into the kinds that StoreError carries.
 */
#include "server/store/postgresql/PgSql.h"

#include <arpa/inet.h>

#include <cstring>

namespace server {

StoreError::Kind PgErrorKind(const char* sqlstate) {
  std::string s = sqlstate ? sqlstate : "";
  // Class 08: the connection; 40001 serialization, 40P01 deadlock, 55P03
  // lock not available, 57P01-57P03 the server shutting down or starting.
  if (s.rfind("08", 0) == 0 || s == "40001" || s == "40P01" || s == "55P03" || s == "57P01" || s == "57P02" ||
      s == "57P03")
    return StoreError::Kind::Contention;
  // 53100 disk full, 58030 I/O error.
  if (s == "53100" || s == "58030") return StoreError::Kind::Storage;
  return StoreError::Kind::Other;
}

namespace {

// Length of the valid UTF-8 sequence at p (0: none), never NUL.
size_t Utf8Length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Indexed by sequence length, this rejects overlong forms: C0 80 decodes to 0, below the minimum
  // of 0x80 for two bytes. Surrogates and values past 0x10FFFF are refused as well.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string ValidText(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = Utf8Length(p + i, bytes.size() - i);
    if (n == 0) break;
    i += n;
  }
  if (i == bytes.size()) return bytes;
  std::string out = bytes.substr(0, i);
  while (i < bytes.size()) {
    size_t n = Utf8Length(p + i, bytes.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so that valid text after a broken lead byte survives: E2 41 becomes
      // U+FFFD followed by "A".
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::vector<const char*> PgParams::Values() const {
  std::vector<const char*> v;
  v.reserve(values_.size());
  // libpq reads a null pointer as SQL NULL, whereas an empty string still has a non-null pointer
  // and stays "".
  for (size_t i = 0; i < values_.size(); ++i) v.push_back(null_[i] ? nullptr : values_[i].data());
  return v;
}

std::string PgParams::Signature() const {
  std::string s;
  for (Oid t : types_) s += std::to_string(t) + ",";
  return s;
}

int64_t PgResult::Affected() const {
  const char* n = PQcmdTuples(r_);
  // PQcmdTuples gives an empty string for commands that have no row count, which stoll would throw
  // on.
  return n && *n ? std::stoll(n) : 0;
}

std::string PgResult::Text(int row, int col) const {
  if (PQgetisnull(r_, row, col)) return std::string();
  return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}

int64_t PgResult::Int(int row, int col) const {
  if (PQgetisnull(r_, row, col)) return 0;
  const char* v = PQgetvalue(r_, row, col);
  int len = PQgetlength(r_, row, col);
  if (PQfformat(r_, col) == 0) return std::stoll(std::string(v, static_cast<size_t>(len)));
  switch (PQftype(r_, col)) {
    case kPgBool: return len == 1 && v[0] != 0;
    case kPgInt2: {
      uint16_t x;
      std::memcpy(&x, v, 2);
      // The cast through int16_t restores the sign: bytes FF FF give 65535, then -1.
      return static_cast<int16_t>(ntohs(x));
    }
    case kPgInt4: {
      uint32_t x;
      std::memcpy(&x, v, 4);
      return static_cast<int32_t>(ntohl(x));
    }
    // Joined from two big-endian halves, since ntohl handles 32 bits: 00000001 and 00000002 give
    // 4294967298.
    case kPgInt8: {
      uint32_t hi, lo;
      std::memcpy(&hi, v, 4);
      std::memcpy(&lo, v + 4, 4);
      return static_cast<int64_t>((static_cast<uint64_t>(ntohl(hi)) << 32) | ntohl(lo));
    }
    default: throw StoreError("database: column " + std::to_string(col) + " is not a whole number");
  }
}

// Quoting every element keeps commas, braces, empty strings and the word NULL as plain text.
std::string PgTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// isNull may be shorter than items; positions past its end count as not null. {5, 7} with {false,
// true} gives {5,NULL}.
std::string PgIntArray(const std::vector<int64_t>& items, const std::vector<bool>& isNull) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += i < isNull.size() && isNull[i] ? "NULL" : std::to_string(items[i]);
  }
  return out + "}";
}

}  // namespace server
