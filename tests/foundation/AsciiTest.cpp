// The ASCII byte rules every layer shares: only A-Z change case, bytes above
// 0x7F (GBK, UTF-8) stay as they are; whole numbers fit 32 bits or throw.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/Ascii.h"

namespace {

TEST(Ascii, CaseRules) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Mail.Example.CN", "mail.example.cn", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@[`{", "@[`{", true},
      {"@", "`", false},                  // neighbours of the letters are not letters
      {"\xC4\xE3", "\xC4\xE3", true},     // GBK bytes compare as they are
      {"\xC4\xE3", "\xE4\xE3", false},    // and are not folded like letters
  };
  for (const auto& c : cases) EXPECT_EQ(SameIgnoringAsciiCase(c.a, c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(AsciiLowered("SMTP.Host-1\xC4"), "smtp.host-1\xC4");
}

TEST(Ascii, WholeNumbers) {
  const struct {
    std::string text;
    int value;
  } good[] = {{"", 0}, {"7", 7}, {"+7", 7}, {"-3", -3}, {"007", 7},
              {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
  for (const auto& c : good) EXPECT_EQ(WholeNumber(c.text), c.value) << c.text;

  for (const char* bad : {"-", "+", " 7", "7 ", "7a", "2147483648", "-2147483649", "99999999999", "1.0"}) {
    try {
      WholeNumber(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}

}  // namespace
