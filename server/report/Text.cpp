/*
 * Converts text between GBK and UTF-8 through iconv and offers small byte-wise helpers for
 * checking, displaying and comparing strings. The strict direction gives up on the first bad
 * sequence, while the lenient one and the display helper put "?" in its place. A conversion opens
 * its own Converter, so calls share no state.
 */
#include "server/report/Text.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace server {
namespace {

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    // A throw in the constructor skips the destructor, so iconv_close isn't called on the failed
    // handle.
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of in. On an invalid or incomplete sequence: with
  // replacement, writes "?" and skips one input byte; without, fails.
  std::optional<std::string> Run(std::string_view in, bool replace) {
    std::string out;
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[256];
    while (srcLeft > 0) {
      char* dst = buf;
      size_t dstLeft = sizeof buf;
      size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      out.append(buf, static_cast<size_t>(dst - buf));
      if (rc != static_cast<size_t>(-1)) continue;
      // E2BIG means buf is full; iconv has already advanced src and srcLeft, so the next round
      // goes on from there.
      if (errno == E2BIG) continue;
      if (!replace) return std::nullopt;
      out.push_back('?');
      ++src;
      --srcLeft;
      // Returns the converter to its initial state before it resumes after the skipped byte.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  iconv_t cd_;
};

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned min;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  // Strips the length bits from the lead byte. E4 B8 AD gives 4, then 0x138, then 0x4E2D.
  unsigned cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::optional<std::string> Utf8ToGbkStrict(std::string_view utf8) {
  // Checking first keeps the refusal of malformed UTF-8 independent of how strict iconv is.
  for (size_t i = 0; i < utf8.size();) {
    size_t n = Utf8SequenceLength(utf8, i);
    if (n == 0) return std::nullopt;
    i += n;
  }
  Converter c("GBK", "UTF-8");
  return c.Run(utf8, false);
}

std::string GbkToUtf8Lenient(std::string_view gbk) {
  Converter c("UTF-8", "GBK");
  // Run returns nullopt just when replace is false, so the result can be dereferenced.
  return *c.Run(gbk, true);
}

std::string Utf8ForDisplay(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    size_t n = Utf8SequenceLength(utf8, i);
    if (n == 0) {
      out.push_back('?');
      ++i;
    } else {
      out.append(utf8.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) ch = '?';
  }
  return out;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    // Folds A to Z by hand, independent of the locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace server
