#pragma once
// Byte rules on ASCII letters only: GBK and UTF-8 bytes above 0x7F are left
// as they are. Header only and free of Qt, for every layer.

#include <stdexcept>
#include <string>
#include <string_view>

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLowered(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

inline bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// A whole decimal number with an optional sign that fits 32 bits; empty
// gives 0. Anything else throws std::runtime_error naming the text.
inline int WholeNumber(const std::string& text) {
  if (text.empty()) return 0;
  const auto invalid = [&text] { return std::runtime_error("'" + text + "' is not a valid integer value"); };
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) throw invalid();
  long long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw invalid();
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) throw invalid();
  }
  if (negative) value = -value;
  if (value > 2147483647LL) throw invalid();
  return static_cast<int>(value);
}
