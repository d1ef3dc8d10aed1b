/*
 * Converts text between GBK and UTF-8 through iconv, with QString conversions going by way of
 * UTF-8. Convert does the work for both directions: it feeds iconv in chunks, puts a mark where a
 * character fails and resumes behind it. If iconv offers no such converter, AsciiOnly takes over
 * and keeps just the ASCII bytes.
 */
#include "platform/Gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>

namespace {

constexpr const char kReplacementUtf8[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[0..n), 0 when there is none.
std::size_t Utf8SequenceLength(const unsigned char* s, std::size_t n) {
  if (n == 0) return 0;
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t len;
  // Bounds for the second byte. The narrowed ones below shut out overlong forms (E0, F0) and
  // values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return len;
}

enum class Direction { GbkToUtf8, Utf8ToGbk };

// Fallback when the converter cannot be opened: ASCII passes, the rest is
// replaced.
std::string AsciiOnly(const std::string& in, Direction dir) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (dir == Direction::GbkToUtf8) {
      // One mark per byte here, so a two-byte GBK character with both bytes above 0x7F shows as
      // two marks.
      out += kReplacementUtf8;
    } else if ((c & 0xC0) != 0x80) {
      out += '?';  // one mark per lead byte
    }
  }
  return out;
}

std::string Convert(const std::string& in, Direction dir) {
  if (in.empty()) return std::string();
  const bool toUtf8 = dir == Direction::GbkToUtf8;
  iconv_t cd = toUtf8 ? iconv_open("UTF-8", "GBK") : iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return AsciiOnly(in, dir);

  std::string out;
  char chunk[16384];
  const unsigned char* base = reinterpret_cast<const unsigned char*>(in.data());
  char* inPtr = const_cast<char*>(in.data());
  std::size_t inLeft = in.size();
  while (inLeft > 0) {
    char* outPtr = chunk;
    std::size_t outLeft = sizeof chunk;
    std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    // Saved at once, because the append below may allocate and change errno.
    int err = errno;
    // Done before the result is looked at: iconv may have converted good text ahead of the
    // character it stopped at.
    out.append(chunk, static_cast<std::size_t>(outPtr - chunk));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // Only the chunk was full; it has just been emptied, so the same input goes on.
    if (err == E2BIG) continue;
    // EILSEQ (invalid or unmappable) or EINVAL (incomplete at the end).
    if (toUtf8) {
      out += kReplacementUtf8;
      // The input ends inside a character. inLeft is still above zero, so without the break the
      // loop would not end.
      if (err == EINVAL) break;
      // Skips a single byte, as the next one may begin a valid character.
      ++inPtr;
      --inLeft;
    } else {
      out += '?';
      if (err == EINVAL) break;
      std::size_t pos = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(inPtr) - base);
      // A well-formed character that GBK lacks is skipped whole, so the four bytes F0 9F 98 80
      // give one "?". A malformed byte is skipped alone.
      std::size_t skip = Utf8SequenceLength(base + pos, inLeft);
      if (skip == 0) skip = 1;
      inPtr += skip;
      inLeft -= skip;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  }
  // Flush any pending output of a stateful encoder.
  char* outPtr = chunk;
  std::size_t outLeft = sizeof chunk;
  if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) {
    out.append(chunk, static_cast<std::size_t>(outPtr - chunk));
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string GbkToUtf8(const std::string& gbk) { return Convert(gbk, Direction::GbkToUtf8); }

std::string Utf8ToGbk(const std::string& utf8) { return Convert(utf8, Direction::Utf8ToGbk); }

QString GbkToQString(const std::string& gbk) {
  std::string utf8 = GbkToUtf8(gbk);
  // The length is passed along, so a NUL inside the text does not cut it short.
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string QStringToGbk(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  return Utf8ToGbk(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}
