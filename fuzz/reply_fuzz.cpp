// Reply splitting and lookup on arbitrary reply bodies.
// Input: one length byte, that many bytes of a key to look up, the body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/StdComm.h"
#include "fuzz/FuzzCheck.h"
#include "platform/Gbk.h"

namespace {

// First line that begins with key and "=", the rest of it; empty otherwise.
std::string ExpectedValue(const std::string& key, const TStringList& lines) {
  if (key.empty()) return std::string();
  for (const std::string& line : lines) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::string();
}

void CheckLookup(const std::string& key, const TStringList& lines) {
  const std::string value = GetValueByKey(key, lines);
  FUZZ_CHECK(value == ExpectedValue(key, lines), "key " + fuzz::Show(key) + " gave " + fuzz::Show(value));
  const std::string head = GetErrorKey(value);
  const size_t hash = value.find('#');
  FUZZ_CHECK(head == value.substr(0, hash), "error key of " + fuzz::Show(value) + " gave " + fuzz::Show(head));
  (void)GbkToUtf8(head);  // a message key shows as its own text when the language lacks it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t keyLength = data[0] % 32 < size - 1 ? data[0] % 32 : size - 1;
  const std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
  const std::string body(reinterpret_cast<const char*>(data + 1 + keyLength), size - 1 - keyLength);

  const TStringList lines = SplitReply(body);

  // The lines are the trimmed body with its breaks (CR LF, CR, LF) taken out.
  std::string trimmed = Trim(body), normalised;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    normalised += trimmed[i] == '\r' ? '\n' : trimmed[i];
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].find_first_of("\r\n") == std::string::npos, "line holds a break: " + fuzz::Show(lines[i]));
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  FUZZ_CHECK(joined == normalised, "lines " + fuzz::Show(joined) + " body " + fuzz::Show(body));
  FUZZ_CHECK(lines.empty() == trimmed.empty(), "empty body must give no line");

  CheckLookup(key, lines);
  size_t looked = 0;
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    CheckLookup(line.substr(0, eq), lines);
    if (++looked == 16) break;
  }
  for (const char* known : {"error", "ServiceID", "News", "NewsID", "version"}) CheckLookup(known, lines);
  return 0;
}
