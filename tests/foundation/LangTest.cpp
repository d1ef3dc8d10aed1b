// Language texts and their fallbacks, LoadCommon and the shipped language files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "common/StdComm.h"
#include "platform/Gbk.h"
#include "platform/MessageBox.h"
#include "tests/foundation/ElfBuilder.h"
#include "tests/support/TempDir.h"

namespace {

struct Box {
  MessageBox::Kind kind;
  QString caption;
  QString text;
};

class LangAndCommon : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageBox::SetHook([this](const MessageBox::Request& r) {
      boxes.push_back({r.kind, r.caption, r.text});
      return MessageBox::Answer::Ok;
    });
    AppExeName.clear();
  }
  void TearDown() override {
    FreeCommon();
    MessageBox::SetHook({});
  }

  TempWorkDir dir;
  std::vector<Box> boxes;
};

TEST_F(LangAndCommon, WithoutAnyFileEveryTextIsItsKey) {
  LoadCommon();
  ASSERT_NE(CfgIni, nullptr);
  ASSERT_NE(LangIni, nullptr);
  EXPECT_EQ(CfgIni->FileName(), "./velmar.ini");
  EXPECT_EQ(LangIni->FileName(), "./lang/ch.ini");
  EXPECT_EQ(AppServiceURL, ServiceEndpoint);
  EXPECT_EQ(AppVersion, "");
  EXPECT_EQ(AppProductName, "Sorvane Standard");
  EXPECT_EQ(AppServiceID, "");
  EXPECT_EQ(AppDomain, "");
  EXPECT_EQ(HintText("register_first"), "register_first");
  EXPECT_EQ(GuiText("bnt_testnow"), "bnt_testnow");
  EXPECT_EQ(StartHint("program_is_already_run"), "program_is_already_run");

  HintBox(nullptr, "check_no_item");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageBox::Kind::Information);
  EXPECT_EQ(boxes[0].caption, "hint");
  EXPECT_EQ(boxes[0].text, "check_no_item");
  EXPECT_FALSE(dir.Exists("velmar.ini"));  // reading creates nothing
}

TEST_F(LangAndCommon, LookupTable) {
  dir.WriteFile("lang/ch.ini",
                "; encoding: GBK\r\n[Hint]\r\nRegister_First=Please apply first\r\nempty=\r\n"
                "quoted=\"  spaced  \"\r\nsingle='x'\r\nhint=Caption\r\n[gui]\r\nbnt_testnow=Apply again\r\n");
  LoadCommon();
  const struct {
    const char* section;
    const char* key;
    const char* text;
  } cases[] = {
      {"HINT", "register_first", "Please apply first"},  // case of section and key
      {"HINT", "empty", ""},                             // present but empty: not the key
      {"HINT", "", ""},                                  // empty key
      {"HINT", "quoted", "  spaced  "},
      {"HINT", "single", "x"},
      {"HINT", "no_such_key", "no_such_key"},
      {"GUI", "bnt_testnow", "Apply again"},
      {"GUI", "register_first", "register_first"},       // other section
      {"PRODUCT", "serviceid", "serviceid"},             // missing section
  };
  for (const auto& c : cases) EXPECT_EQ(LangText(c.section, c.key), c.text) << c.section << "/" << c.key;
  EXPECT_EQ(HintText("Register_First"), "Please apply first");
  EXPECT_EQ(GuiText("BNT_TESTNOW"), "Apply again");
}

TEST_F(LangAndCommon, HintBoxShowsTextUnderHintCaption) {
  dir.WriteFile("lang/ch.ini", "[HINT]\r\nhint=" + Utf8ToGbk("提示") + "\r\ncheck_no_item=" +
                                   Utf8ToGbk("请选择") + "\r\n");
  LoadCommon();
  HintBox(nullptr, "check_no_item");
  HintBox(nullptr, "");
  HintBox(nullptr, "sent_by_service");
  ASSERT_EQ(boxes.size(), 3u);
  for (const Box& b : boxes) {
    EXPECT_EQ(b.kind, MessageBox::Kind::Information);
    EXPECT_EQ(b.caption, QString::fromUtf8("提示"));
  }
  EXPECT_EQ(boxes[0].text, QString::fromUtf8("请选择"));
  EXPECT_EQ(boxes[1].text, "");
  EXPECT_EQ(boxes[2].text, "sent_by_service");
}

TEST_F(LangAndCommon, LoadCommonReadsSettingsLanguageAndVersion) {
  dir.WriteFile("velmar.ini", "[SYSTEM]\r\nLang=en\r\nserviceid=" + EncodeStr("S123") +
                                  "\r\nDomainName=\"" + EncodeStr("example.com") + "\"\r\n");
  dir.WriteFile("lang/en.ini", "[product]\r\nproductname=Sorvane Standard V%s (100%%)\r\n");
  dir.WriteFile("app.elf", elftest::WithResource(elftest::Resource("2.1.1.53")).bytes);
  AppExeName = dir.Path() + "/app.elf";
  LoadCommon();
  EXPECT_EQ(LangIni->FileName(), "./lang/en.ini");
  EXPECT_EQ(AppServiceID, "S123");
  EXPECT_EQ(AppDomain, "example.com");
  EXPECT_EQ(AppVersion, "2.1.1");
  EXPECT_EQ(AppProductName, "Sorvane Standard V2.1.1 (100%)");
  FreeCommon();
  EXPECT_EQ(CfgIni, nullptr);
  EXPECT_EQ(LangIni, nullptr);
}

TEST_F(LangAndCommon, UnreadableScrambledValuesGiveEmptyTexts) {
  dir.WriteFile("velmar.ini", "[system]\r\nserviceid=ABC\r\ndomainname=not-hex!\r\n");
  LoadCommon();
  EXPECT_EQ(AppServiceID, "");
  EXPECT_EQ(AppDomain, "");
  EXPECT_EQ(AppProductName, "Sorvane Standard");
}

TEST_F(LangAndCommon, StartHintReadsTheChosenLanguageEachTime) {
  dir.WriteFile("lang/ch.ini", "[HINT]\r\nprogram_is_already_run=ch text\r\n");
  dir.WriteFile("lang/en.ini", "[Hint]\r\nProgram_Is_Already_Run=en text\r\n");
  EXPECT_EQ(StartHint("program_is_already_run"), "ch text");
  EXPECT_EQ(StartHint("hint"), "hint");
  dir.WriteFile("velmar.ini", "[system]\r\nlang=en\r\n");
  EXPECT_EQ(StartHint("program_is_already_run"), "en text");
  EXPECT_EQ(CfgIni, nullptr);  // works without LoadCommon
}

// ---- The language files that ship with the program ----

std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

class ShippedLanguage : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedLanguage, HoldsEveryKeyOfTheCatalogue) {
  TempWorkDir dir;
  const std::string bytes = ReadSourceFile(std::string("lang/") + GetParam());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(CountOf(bytes, "\n"), CountOf(bytes, "\r\n")) << "CRLF lines";
  EXPECT_EQ(GbkToQString(bytes).indexOf(QChar(0xFFFD)), -1) << "valid GBK";
  dir.WriteFile("lang.ini", bytes);
  TIniFile ini("./lang.ini");

  const char* plain[] = {"hint", "program_is_already_run", "domainname_is_null", "domainname_format_error",
                         "email_is_null", "email_format_error", "qq_msn_phone_is_null", "qq_format_error",
                         "msn_format_error", "phone_format_error", "domain_infor_changed", "email_changed",
                         "not_check_smtp", "not_check_pop3", "not_check_send", "not_check_recv",
                         "register_http_error", "register_first", "check_no_item", "no_new_version",
                         "waiting_for_checking", "register_refused"};
  const char* formats[] = {"test_info_changed", "service_check_infor", "new_version", "support_subject"};
  for (const char* key : plain) {
    const std::string text = ini.ReadString("HINT", key, "<missing>");
    EXPECT_NE(text, "<missing>") << key;
    EXPECT_FALSE(text.empty()) << key;
    EXPECT_EQ(text.find('%'), std::string::npos) << key;
  }
  for (const char* key : formats) {
    const std::string text = ini.ReadString("HINT", key, "");
    EXPECT_EQ(CountOf(text, "%"), 1) << key;
    EXPECT_EQ(CountOf(text, "%s"), 1) << key;
  }
  const std::string product = ini.ReadString("PRODUCT", "productname", "");
  EXPECT_EQ(CountOf(product, "%"), 1);
  EXPECT_EQ(FormatText(product, "2.1.1").substr(0, 8), "Sorvane ");
  EXPECT_NE(ini.ReadString("PRODUCT", "serviceid", "<missing>"), "<missing>");
  EXPECT_NE(ini.ReadString("GUI", "bnt_testnow", "<missing>"), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(Files, ShippedLanguage, ::testing::Values("ch.ini", "en.ini"),
                         [](const auto& info) { return std::string(info.param).substr(0, 2); });

TEST(ShippedLanguageTexts, ChineseProductName) {
  TempWorkDir dir;
  dir.WriteFile("lang/ch.ini", ReadSourceFile("lang/ch.ini"));
  TIniFile ini("./lang/ch.ini");
  EXPECT_EQ(GbkToQString(FormatText(ini.ReadString("PRODUCT", "productname", ""), "2.1.1")),
            QString::fromUtf8("Sorvane 标准版 V2.1.1"));
}

}  // namespace
