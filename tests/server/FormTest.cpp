#include <gtest/gtest.h>

#include "server/front/Form.h"
#include "server/report/Text.h"

using server::Form;

namespace {

struct FieldCase {
  const char* label;
  const char* body;
  const char* name;
  bool present;
  const char* value;
  bool hasEquals;
};

class ServerFormFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ServerFormFieldTest, ReadsFieldAsSent) {
  const FieldCase& c = GetParam();
  Form form = Form::Parse(c.body);
  const server::FormField* f = form.Find(c.name);
  ASSERT_EQ(f != nullptr, c.present);
  if (!f) return;
  EXPECT_EQ(f->value, c.value);
  EXPECT_EQ(f->hasEquals, c.hasEquals);
}

INSTANTIATE_TEST_SUITE_P(
    RawBodies, ServerFormFieldTest,
    ::testing::Values(
        // Split at the first "=" only.
        FieldCase{"ValueHoldsEquals", "TestPass=a=b==&Operation=register", "TestPass", true, "a=b==", true},
        FieldCase{"EmptyValueFirst", "DomainName=&Email=x@y.z", "DomainName", true, "", true},
        FieldCase{"EmptyValueLast", "Email=x@y.z&DomainName=", "DomainName", true, "", true},
        // No percent-decoding, no "+" for space.
        FieldCase{"NoPercentDecoding", "Qq=%41+1&Operation=check", "Qq", true, "%41+1", true},
        // GBK bytes of 测试 and UTF-8 bytes of 张, untouched.
        FieldCase{"GbkBytes", "TestUser=\xB2\xE2\xCA\xD4&LinkMan=\xE5\xBC\xA0", "TestUser", true, "\xB2\xE2\xCA\xD4", true},
        FieldCase{"Utf8Bytes", "TestUser=\xB2\xE2\xCA\xD4&LinkMan=\xE5\xBC\xA0", "LinkMan", true, "\xE5\xBC\xA0", true},
        // A field without "=" is a name with no value.
        FieldCase{"NoEqualsField", "flag&Operation=getnews", "flag", true, "", false},
        FieldCase{"BareOperation", "Operation", "Operation", true, "", false},
        // Names compare with their case.
        FieldCase{"NameCaseMatters", "operation=check", "Operation", false, "", false},
        // A value smuggling "&Operation=" cannot win over the client's last field.
        FieldCase{"LastFieldWins", "TestPass=x&Operation=check&Operation=register", "Operation", true, "register", true},
        // Line ends and control bytes stay in the value.
        FieldCase{"LineEndsKept", "News=a\r\nb", "News", true, "a\r\nb", true}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.label); });

TEST(ServerFormTest, EmptySegmentsAreSkipped) {
  Form form = Form::Parse("&&a=1&&b=2&");
  ASSERT_EQ(form.Fields().size(), 2u);
  EXPECT_EQ(form.Fields()[0].name, "a");
  EXPECT_EQ(form.Fields()[1].name, "b");
  EXPECT_TRUE(Form::Parse("").Fields().empty());
}

TEST(ServerTextTest, ConvertsBetweenUtf8AndGbk) {
  EXPECT_EQ(server::Utf8ToGbkStrict("测试 ok"), std::string("\xB2\xE2\xCA\xD4 ok"));
  EXPECT_EQ(server::GbkToUtf8Lenient("\xB2\xE2\xCA\xD4 ok"), "测试 ok");
  // Not UTF-8, or a character GBK lacks: refused rather than mangled.
  EXPECT_FALSE(server::Utf8ToGbkStrict("\xB2\xE2"));
  EXPECT_FALSE(server::Utf8ToGbkStrict("smile \xF0\x9F\x98\x80"));
  // Broken GBK still shows, with "?" for what cannot be read.
  EXPECT_EQ(server::GbkToUtf8Lenient("a\xFF" "b"), "a?b");
  EXPECT_EQ(server::Utf8ForDisplay("\xE5\xBC\xA0\xE5"), "张?");
}

}  // namespace
