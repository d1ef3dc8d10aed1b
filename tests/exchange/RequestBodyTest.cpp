// The request body: fields in the order added, joined with "&", nothing escaped.
#include <gtest/gtest.h>

#include <string>

#include "exchange/RequestBody.h"

namespace {

TEST(RequestBody, FieldsGoOutInOrderAndUnescaped) {
  EXPECT_EQ(RequestBody().Text(), "");
  EXPECT_EQ(RequestBody().Add("Operation", "getnews").Text(), "Operation=getnews");
  EXPECT_EQ(RequestBody()
                .Add("DomainName", "a b&c=d%20")
                .Add("ServiceID", "")
                .AddFlag("TestDNS", true)
                .AddFlag("TestSMTP", false)
                .Add("DayTime", -1)
                .Add("LinkMan", "\xE5\xBC\xA0")
                .Add("Operation", "monitor")
                .Text(),
            "DomainName=a b&c=d%20&ServiceID=&TestDNS=1&TestSMTP=0&DayTime=-1&LinkMan=\xE5\xBC\xA0&Operation=monitor");
}

}  // namespace
