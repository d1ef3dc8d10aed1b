// Reply lines and key lookup.
#include <gtest/gtest.h>

#include <vector>

#include "common/StdComm.h"

namespace {

TEST(SplitReply, Table) {
  const struct {
    std::string body;
    TStringList lines;
  } cases[] = {
      {"", {}},
      {"\r\n  \r\n\t", {}},
      {"a=1", {"a=1"}},
      {"\r\n  a=1\r\nb=2  \r\n\r\n", {"a=1", "b=2"}},
      {"a=1\r\n\r\nb=2", {"a=1", "", "b=2"}},
      {"a=1\rb=2\nc=3", {"a=1", "b=2", "c=3"}},
      {"a=1\n\rb=2", {"a=1", "", "b=2"}},     // LF then a lone CR: two breaks
      {"a=1\r\r\nb=2", {"a=1", "", "b=2"}},
      {"a = 1 \r\n b", {"a = 1 ", " b"}},      // inner blanks stay
      {std::string("\0a=1\0", 5), {"a=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitReply(c.body), c.lines) << c.body;
}

TEST(GetValueByKey, Table) {
  const struct {
    std::string key;
    TStringList lines;
    std::string value;
  } cases[] = {
      {"ServiceID", {"OldServiceID=5", "ServiceID=7"}, "7"},
      {"ServiceID", {"serviceid=5"}, ""},                 // case counts
      {"News", {"News=a=b"}, "a=b"},
      {"News", {"NewsID=3"}, ""},
      {"k", {"k= v "}, " v "},                            // not trimmed
      {"k", {"k=1", "k=2"}, "1"},
      {"k", {"k"}, ""},
      {"k", {" k=1"}, ""},
      {"k", {}, ""},
      {"", {"=x"}, ""},
      {"error", {"", "error=bad#1"}, "bad#1"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetValueByKey(c.key, c.lines), c.value) << c.key;
}

TEST(GetErrorKey, Table) {
  const struct {
    std::string value;
    std::string key;
  } cases[] = {
      {"domain_exists#example.com#2", "domain_exists"},
      {"#detail", ""},
      {"", ""},
      {"plain_key", "plain_key"},
      {"key#", "key"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetErrorKey(c.value), c.key) << c.value;
}

}  // namespace
