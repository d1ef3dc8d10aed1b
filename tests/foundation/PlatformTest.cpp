// GBK conversions, the shell's link filter and the general error report.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/ErrorReport.h"
#include "platform/Gbk.h"
#include "platform/MessageBox.h"
#include "platform/Shell.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Gbk, Conversions) {
  const struct {
    const char* name;
    std::string gbk;
    std::string utf8;
  } toUtf8[] = {
      {"chinese", "\xB1\xEA\xD7\xBC\xB0\xE6", "标准版"},
      {"ascii", "Sorvane 2.1.1", "Sorvane 2.1.1"},
      {"embedded nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"bad byte", "a\xFF" "b", "a" + kReplacement + "b"},
      {"lead byte then ascii", "\x81" "0", kReplacement + "0"},
      {"lead byte at end", "ab\x81", "ab" + kReplacement},
  };
  for (const auto& c : toUtf8) EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.name;

  const struct {
    const char* name;
    std::string utf8;
    std::string gbk;
  } toGbk[] = {
      {"chinese", "标准版", "\xB1\xEA\xD7\xBC\xB0\xE6"},
      {"embedded nul", std::string("x\0y", 3), std::string("x\0y", 3)},
      {"not in GBK", "a\xF0\x9F\x98\x80" "b", "a?b"},
      {"replacement char", kReplacement, "?"},
      {"invalid utf-8", "\xC3(", "?("},
      {"truncated at end", "a\xE4\xB8", "a?"},
      {"surrogate", "\xED\xA0\x80z", "???z"},
  };
  for (const auto& c : toGbk) EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk) << c.name;

  EXPECT_EQ(GbkToQString("\xB1\xEA\xD7\xBC\xB0\xE6"), QString::fromUtf8("标准版"));
  EXPECT_EQ(QStringToGbk(QString::fromUtf8("服务编号 ID")), Utf8ToGbk("服务编号 ID"));
  EXPECT_EQ(GbkToUtf8(""), "");
  EXPECT_EQ(Utf8ToGbk(""), "");
}

TEST(Gbk, HugeInput) {
  std::string gbk;
  for (int i = 0; i < 1 << 20; ++i) gbk += "\xD6\xD0";  // 2 MB of one character
  gbk += "\xFF";
  const std::string utf8 = GbkToUtf8(gbk);
  ASSERT_EQ(utf8.size(), (std::size_t(1) << 20) * 3 + 3);
  EXPECT_EQ(utf8.substr(utf8.size() - 3), kReplacement);
  EXPECT_EQ(Utf8ToGbk(utf8), gbk.substr(0, gbk.size() - 1) + "?");
}

TEST(Shell, LinkOfAllowsOnlyTheProgramsSchemes) {
  using R = Shell::Request;
  const auto open = [](std::string file, std::optional<std::string> params = std::nullopt) {
    return R{"open", std::move(file), std::move(params), std::nullopt, Shell::ShowMode::Maximized};
  };
  const struct {
    R request;
    std::string link;
  } cases[] = {
      {open("https://www.sorvane.example/?From=Pelto"), "https://www.sorvane.example/?From=Pelto"},
      {open("HTTP://example.com/"), "HTTP://example.com/"},
      {open("mailto:support@example.com?subject=\xB7\xFE\xCE\xF1"), "mailto:support@example.com?subject=\xB7\xFE\xCE\xF1"},
      {open("tencent://message/?uin=12345"), "tencent://message/?uin=12345"},
      {open("IEXPLORE.EXE", "msnim:chat?contact=a@example.com"), "msnim:chat?contact=a@example.com"},
      {open("iexplore.exe", "http://example.com/"), "http://example.com/"},
      {open("IEXPLORE.EXE"), ""},
      {open("IEXPLORE.EXE", "file:///etc/passwd"), ""},
      {open("file:///etc/passwd"), ""},
      {open("javascript:alert(1)"), ""},
      {open("/usr/bin/xterm"), ""},
      {open("relative/path.html"), ""},
      {open("calc.exe"), ""},
      {open("smb://host/share"), ""},
      {open(""), ""},
      {open(":http"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Shell::LinkOf(c.request), c.link) << c.request.file;
}

TEST(Shell, HookRecordsTheRequestAsGiven) {
  std::vector<Shell::Request> seen;
  Shell::SetHook([&](QWidget* owner, const Shell::Request& r) {
    EXPECT_EQ(owner, nullptr);
    seen.push_back(r);
  });
  Shell::Open(nullptr, {"open", "IEXPLORE.EXE", "msnim:chat?contact=x@y.z", "", Shell::ShowMode::Maximized});
  Shell::Open(nullptr, {"open", "file:///etc/passwd", std::nullopt, std::nullopt, Shell::ShowMode::Hidden});
  Shell::SetHook({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].file, "IEXPLORE.EXE");
  EXPECT_EQ(seen[0].parameters, "msnim:chat?contact=x@y.z");
  EXPECT_EQ(seen[0].directory, "");
  EXPECT_EQ(seen[0].show, Shell::ShowMode::Maximized);
  EXPECT_EQ(seen[1].directory, std::nullopt);
}

TEST(ErrorReport, ShowsAStopBoxWithTheApplicationTitle) {
  std::vector<MessageBox::Request> boxes;
  MessageBox::SetHook([&](const MessageBox::Request& r) {
    boxes.push_back(r);
    return MessageBox::Answer::Ok;
  });
  EXPECT_EQ(ErrorReport::ApplicationTitle(), QString::fromUtf8("Sorvane 标准版"));
  ErrorReport::Show("Unable to write to ./velmar.ini");
  ErrorReport::Guarded([] { throw std::runtime_error(Utf8ToGbk("连接失败")); });
  bool ran = false;
  ErrorReport::Guarded([&] { ran = true; });
  MessageBox::SetHook({});
  EXPECT_TRUE(ran);
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& b : boxes) {
    EXPECT_EQ(b.kind, MessageBox::Kind::Error);
    EXPECT_EQ(b.caption, QString::fromUtf8("Sorvane 标准版"));
    EXPECT_EQ(b.owner, nullptr);
  }
  EXPECT_EQ(boxes[0].text, "Unable to write to ./velmar.ini");
  EXPECT_EQ(boxes[1].text, QString::fromUtf8("连接失败"));
}

TEST(MessageBoxSeam, GbkTextsReachTheHookAsText) {
  MessageBox::Request seen{MessageBox::Kind::Information, {}, {}, nullptr};
  MessageBox::SetHook([&](const MessageBox::Request& r) {
    seen = r;
    return MessageBox::Answer::No;
  });
  const auto answer = MessageBox::Show(nullptr, MessageBox::Kind::YesNo, Utf8ToGbk("继续？"), Utf8ToGbk("提示"));
  MessageBox::SetHook({});
  EXPECT_EQ(answer, MessageBox::Answer::No);
  EXPECT_EQ(seen.kind, MessageBox::Kind::YesNo);
  EXPECT_EQ(seen.text, QString::fromUtf8("继续？"));
  EXPECT_EQ(seen.caption, QString::fromUtf8("提示"));
}

}  // namespace
