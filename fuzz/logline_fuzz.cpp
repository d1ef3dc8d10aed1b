// Log line builder with any time and any message.
// Input: 8 bytes of time_t (missing bytes are 0), the message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "log/uLogFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, given by rule so no zone database is needed.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::time_t t = 0;
  const size_t timeBytes = size < sizeof t ? size : sizeof t;
  std::memcpy(&t, data, timeBytes);
  const std::string message(reinterpret_cast<const char*>(data + timeBytes), size - timeBytes);

  const std::string line = TLogFile::BuildLine(t, message);
  const std::string tail = message + "\r\n";
  FUZZ_CHECK(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
             "line does not end with the message: " + fuzz::Show(line));
  const std::string stamp = line.substr(0, line.size() - tail.size());
  FUZZ_CHECK(stamp.back() == ':', "stamp " + fuzz::Show(stamp));

  // Within four-digit years the stamp is the local time, 20 characters.
  std::tm tm{};
  if (localtime_r(&t, &tm) && tm.tm_year >= -900 && tm.tm_year <= 8099) {
    char expected[32];
    const size_t n = std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S:", &tm);
    if (tm.tm_year >= 0) {
      FUZZ_CHECK(stamp == std::string(expected, n), "time " + std::to_string(t) + " stamped " + stamp);
    }
    FUZZ_CHECK(stamp.size() == 20, "time " + std::to_string(t) + " stamped " + stamp);
  }
  return 0;
}
