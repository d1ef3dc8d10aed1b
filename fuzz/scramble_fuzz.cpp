// Scrambled values: DecodeStr on anything a hand-edited settings file may
// hold, and the EncodeStr / DecodeStr round trip.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/StdComm.h"
#include "fuzz/FuzzCheck.h"

namespace {

// Spelt out as ranges, so the result does not depend on the locale and bytes above 0x7F are
// refused whether char is signed or not.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string Upper(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Decoding what a file holds.
  const std::string decoded = DecodeStr(input);
  // Stays true for empty input, which then has to decode to zero bytes.
  bool allHex = true;
  for (char c : input) allHex = allHex && IsHex(c);
  if (size % 2 != 0) {
    FUZZ_CHECK(decoded.empty(), "odd length decoded to " + fuzz::Show(decoded));
  } else if (allHex) {
    // Two digits make one byte, so 6 hex digits must decode to exactly 3 bytes.
    FUZZ_CHECK(decoded.size() == size / 2, "hex text " + fuzz::Show(input) + " decoded to " + fuzz::Show(decoded));
    // EncodeStr gives an empty string for text with no byte above 32, so only other texts can be
    // compared with the input. Upper is needed because EncodeStr writes capital digits.
    bool aboveBlank = false;
    for (unsigned char c : decoded) aboveBlank = aboveBlank || c > 32;
    if (aboveBlank) FUZZ_CHECK(EncodeStr(decoded) == Upper(input), "re-encoding " + fuzz::Show(input));
  } else {
    // With a bad digit the decode may give nothing or the full length, but no shortened result.
    FUZZ_CHECK(decoded.empty() || decoded.size() == size / 2, "partial decode of " + fuzz::Show(input));
  }

  // Round trip of any text.
  const std::string encoded = EncodeStr(input);
  bool aboveBlank = false;
  for (unsigned char c : input) aboveBlank = aboveBlank || c > 32;
  // Has to return here: three blanks encode to nothing, while the length check below would expect
  // 6 digits.
  if (!aboveBlank) {
    FUZZ_CHECK(encoded.empty(), "blank text encoded to " + fuzz::Show(encoded));
    return 0;
  }
  FUZZ_CHECK(encoded.size() == 2 * size, "encoded length of " + fuzz::Show(input));
  for (char c : encoded) FUZZ_CHECK(IsHex(c) && !(c >= 'a' && c <= 'f'), "digit " + fuzz::Show(encoded));
  FUZZ_CHECK(DecodeStr(encoded) == input, "round trip of " + fuzz::Show(input));
  FUZZ_CHECK(DecodeStr(Lower(encoded)) == input, "lowercase round trip of " + fuzz::Show(input));
  return 0;
}
