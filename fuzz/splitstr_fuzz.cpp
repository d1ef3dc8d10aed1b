// SplitStr: the pieces joined by the delimiter give the text back, and a text
// with n delimiters gives n + 1 pieces. Input: the delimiter byte, the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/StdComm.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0]);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const TStringList items = SplitStr(text, delimiter);
  if (text.empty()) {
    FUZZ_CHECK(items.empty(), "empty text gave items");
    return 0;
  }
  const size_t delimiters = static_cast<size_t>(std::count(text.begin(), text.end(), delimiter));
  FUZZ_CHECK(items.size() == delimiters + 1,
             std::to_string(items.size()) + " items for " + std::to_string(delimiters) + " delimiters");
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    FUZZ_CHECK(items[i].find(delimiter) == std::string::npos, "item holds the delimiter");
    if (i > 0) joined += delimiter;
    joined += items[i];
  }
  FUZZ_CHECK(joined == text, "joined " + fuzz::Show(joined) + " text " + fuzz::Show(text));
  return 0;
}
