#pragma once
// Byte-level text helpers of the server. The wire carries GBK (and UTF-8
// for the contact person); the administrator's terminal speaks UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace server {

// UTF-8 to GBK, strict: nullopt when the input is not valid UTF-8 or holds a
// character that GBK cannot write.
std::optional<std::string> Utf8ToGbkStrict(std::string_view utf8);

// GBK to UTF-8 for display: undecodable bytes become "?".
std::string GbkToUtf8Lenient(std::string_view gbk);

// UTF-8 shown as it is, with invalid sequences replaced by "?".
std::string Utf8ForDisplay(std::string_view utf8);

// Control bytes (0..31, 127) replaced by "?", so a value can be printed on
// one line or echoed inside one reply line.
std::string OneLine(std::string_view text);

// ASCII-only case-insensitive equality; every other byte must be equal.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);

}  // namespace server
