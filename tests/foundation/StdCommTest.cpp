// Scrambled settings values, splitting, format texts and validators.
#include <gtest/gtest.h>

#include "common/StdComm.h"
#include "platform/Gbk.h"

namespace {

bool IsUpperHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(Scramble, RoundTripOfEveryByteAboveBlank) {
  for (int b = 33; b < 256; ++b) {
    const std::string text(1, static_cast<char>(b));
    const std::string scrambled = EncodeStr(text);
    ASSERT_EQ(scrambled.size(), 2u) << b;
    ASSERT_TRUE(IsUpperHex(scrambled)) << scrambled;
    EXPECT_EQ(DecodeStr(scrambled), text) << b;
  }
  // Every byte value, blanks and controls included, inside a longer text.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string scrambled = EncodeStr(all);
  EXPECT_EQ(scrambled.size(), 512u);
  EXPECT_TRUE(IsUpperHex(scrambled));
  EXPECT_EQ(DecodeStr(scrambled), all);
}

TEST(Scramble, EncodeTable) {
  const struct {
    std::string text;
    std::string scrambled;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {std::string(" \t\r\n\0\x1F ", 7), ""},
      {" a", "7A3B"},                   // the leading blank is kept
      {"a ", "3B7A"},
      {Utf8ToGbk("中"), "8C8A"},        // D6 D0: one character, four digits
      {"S123", "096B6869"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeStr(c.text), c.scrambled) << c.scrambled;
}

TEST(Scramble, DecodeTable) {
  const struct {
    std::string scrambled;
    std::string text;
  } cases[] = {
      {"", ""},
      {"7A3B", " a"},
      {"7a3b", " a"},     // lower-case digits
      {"7A3", ""},        // odd length
      {"7", ""},
      {"ZZ", ""},         // not hexadecimal: nothing, rather than a wrong text
      {"7A3G", ""},
      {"7A 3B", ""},
      {"8C8A", Utf8ToGbk("中")},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeStr(c.scrambled), c.text) << c.scrambled;
}

TEST(SplitStr, Table) {
  const struct {
    std::string text;
    char delimiter;
    TStringList items;
  } cases[] = {
      {"", '.', {}},
      {".", '.', {"", ""}},
      {"2.1.1.53", '.', {"2", "1", "1", "53"}},
      {"2.1.1.", '.', {"2", "1", "1", ""}},
      {".a", '.', {"", "a"}},
      {"a..b", '.', {"a", "", "b"}},
      {"abc", '.', {"abc"}},
      {"key#detail#more", '#', {"key", "detail", "more"}},
      {"a.b", '#', {"a.b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitStr(c.text, c.delimiter), c.items) << c.text;
}

TEST(FormatText, OnlyPercentSAndDoublePercent) {
  const struct {
    std::string pattern;
    std::string arg;
    std::string result;
  } cases[] = {
      {"Sorvane Standard V%s", "2.1.1", "Sorvane Standard V2.1.1"},
      {"Sorvane Standard", "2.1.1", "Sorvane Standard"},
      {"100%% %s", "x", "100% x"},
      {"%%s", "x", "%s"},
      {"%s and %s", "x", "x and x"},
      {"%d %x %5s %n %", "x", "%d %x %5s %n %"},
      {"%s", "%s%%", "%s%%"},  // the argument is not a pattern
      {"", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatText(c.pattern, c.arg), c.result) << c.pattern;
}

TEST(Trim, BytesUpToBlank) {
  EXPECT_EQ(Trim(std::string("\0\t\r\n a b \x1F\x20", 11)), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim("\xA1\xA1x\xA1\xA1"), "\xA1\xA1x\xA1\xA1");  // GBK full-width blank stays
}

TEST(Validators, Table) {
  const std::string chinese = Utf8ToGbk("中国");
  const struct {
    bool (*check)(const std::string&);
    const char* name;
    std::string text;
    bool expected;
  } cases[] = {
      {IsAlnumStr, "IsAlnumStr", "", true},
      {IsAlnumStr, "IsAlnumStr", "azAZ09", true},
      {IsAlnumStr, "IsAlnumStr", "a b", false},
      {IsAlnumStr, "IsAlnumStr", "a_b", false},
      {IsAlnumStr, "IsAlnumStr", chinese, false},
      {IsAlnumStr, "IsAlnumStr", "\x80", false},
      {IsDigitStr, "IsDigitStr", "", true},
      {IsDigitStr, "IsDigitStr", "0123456789", true},
      {IsDigitStr, "IsDigitStr", "12a", false},
      {IsDigitStr, "IsDigitStr", "-1", false},
      {IsDigitStr, "IsDigitStr", " 1", false},
      {IsDomainName, "IsDomainName", "example.com", true},
      {IsDomainName, "IsDomainName", "mail-1.Example.CN", true},
      {IsDomainName, "IsDomainName", ".", true},
      {IsDomainName, "IsDomainName", "..--", true},
      {IsDomainName, "IsDomainName", "localhost", false},
      {IsDomainName, "IsDomainName", "", false},
      {IsDomainName, "IsDomainName", "a_b.com", false},
      {IsDomainName, "IsDomainName", chinese + ".com", false},
      {IsDomainName, "IsDomainName", "a b.com", false},
      {IsEmailAddr, "IsEmailAddr", "a_b-c.d@ex.com", true},
      {IsEmailAddr, "IsEmailAddr", "@.", true},
      {IsEmailAddr, "IsEmailAddr", "admin@localhost", false},
      {IsEmailAddr, "IsEmailAddr", "admin.example.com", false},
      {IsEmailAddr, "IsEmailAddr", "a+b@ex.com", false},
      {IsEmailAddr, "IsEmailAddr", "", false},
      {IsEmailAddr, "IsEmailAddr", chinese + "@ex.com", false},
      {IsPhoneNo, "IsPhoneNo", "010-12345678", true},
      {IsPhoneNo, "IsPhoneNo", "", true},
      {IsPhoneNo, "IsPhoneNo", "--", true},
      {IsPhoneNo, "IsPhoneNo", "+86-10", false},
      {IsPhoneNo, "IsPhoneNo", "123 456", false},
      {IsPhoneNo, "IsPhoneNo", "12a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.expected) << c.name << "(\"" << c.text << "\")";
}

}  // namespace
