// The outcome rule with the real notice window, and the exchange as the GUI
// thread sees it (busy cursor while the reply is awaited).

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/StdComm.h"
#include "notes/notes.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "platform/MessageBox.h"
#include "exchange/Exchange.h"
#include "exchange/Outcome.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"

using namespace std::chrono_literals;

void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

class OutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("lang/ch.ini", Utf8ToGbk("[HINT]\r\n"
                                           "hint=提示\r\n"
                                           "waiting_for_checking=正在审核，请稍候\r\n"
                                           "register_refused=申请被拒绝\r\n"
                                           "check_sent=检查已开始\r\n"));
    LangIni = new TIniFile("./lang/ch.ini");
    SupportQq = "10001";
    SupportMsn = "help@example.com";
    SupportPhone = "010-1234";
    MessageBox::SetHook([this](const MessageBox::Request& r) {
      boxes.push_back(r);
      return MessageBox::Answer::Ok;
    });
  }
  void TearDown() override {
    MessageBox::SetHook({});
    delete LangIni;
    LangIni = nullptr;
    SupportQq.clear();
    SupportMsn.clear();
    SupportPhone.clear();
  }

  TempWorkDir dir;
  QWidget owner;
  TNotesF notes;
  std::vector<MessageBox::Request> boxes;
};

TEST_F(OutcomeTest, PendingAndRefusedGoToTheNoticeWindow) {
  struct Case {
    const char* value;
    const char* text;  // UTF-8
  } cases[] = {{"waiting_for_checking", "正在审核，请稍候"}, {"register_refused", "申请被拒绝"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    notes.hide();

    ShowOutcome(&owner, &notes, {"ServiceID=7", std::string("OptMsg=") + c.value});

    EXPECT_TRUE(notes.isVisible());
    EXPECT_FALSE(notes.isModal());
    EXPECT_EQ(notes.infor->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(notes.qq->text(), "10001");
    EXPECT_EQ(notes.msn->text(), "help@example.com");
    EXPECT_EQ(notes.Phone->text(), "010-1234");
    EXPECT_TRUE(boxes.empty());
  }
}

TEST_F(OutcomeTest, EveryOtherValueGoesToAnInformationBox) {
  struct Case {
    TStringList reply;
    const char* text;  // UTF-8
  } cases[] = {
      {{"OptMsg=check_sent"}, "检查已开始"},
      // Another case is no notice; the language file still finds its text.
      {{"OptMsg=Waiting_For_Checking"}, "正在审核，请稍候"},
      {{"OptMsg=register_refused#1"}, "register_refused#1"},
      {{"OptMsg=unknown_key"}, "unknown_key"},
      {{"ServiceID=7"}, ""},
      {{"OptMsg="}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    boxes.clear();
    ShowOutcome(&owner, &notes, c.reply);
    ASSERT_EQ(boxes.size(), 1u) << c.text;
    EXPECT_EQ(boxes[0].kind, MessageBox::Kind::Information);
    EXPECT_EQ(boxes[0].caption, QString::fromUtf8("提示"));
    EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.text));
    EXPECT_EQ(boxes[0].owner, &owner);
    EXPECT_FALSE(notes.isVisible());
  }
}

TEST_F(OutcomeTest, SecondNoticeRefillsTheWindowWhereItIs) {
  ShowOutcome(&owner, &notes, {"OptMsg=waiting_for_checking"});
  notes.move(123, 77);
  const QPoint where = notes.pos();
  SupportQq.clear();  // the hotlines are those of the moment of the notice

  ShowOutcome(&owner, &notes, {"OptMsg=register_refused"});

  EXPECT_TRUE(notes.isVisible());
  EXPECT_EQ(notes.pos(), where);
  EXPECT_EQ(notes.infor->text(), QString::fromUtf8("申请被拒绝"));
  EXPECT_EQ(notes.qq->text(), "");
  EXPECT_TRUE(boxes.empty());
}

TEST(ExchangeGuiTest, BusyCursorOnlyWhileTheReplyIsAwaited) {
  TestServer server;
  server.Serve("/Test/kt_pelto.php", Reply::Ok("a=1").After(200ms));
  HttpClient http;
  bool cursorSeen = false;
  QTimer probe;
  probe.setInterval(20);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const QCursor* c = QGuiApplication::overrideCursor();
    if (c && c->shape() == Qt::WaitCursor) cursorSeen = true;
  });
  probe.start();
  TStringList lines;

  EXPECT_TRUE(PostExchange(http, server.Url("/Test/kt_pelto.php"), "a=1", lines));
  EXPECT_TRUE(cursorSeen);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

  server.Enqueue(Reply::Hangup());
  EXPECT_THROW(PostExchange(http, server.Url("/Test/kt_pelto.php"), "a=1", lines), EHttpTransport);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// A window keeps painting while the reply is slow: the transfer runs on this
// thread, between the paint events.
TEST(ExchangeGuiTest, TheWindowRepaintsWhileTheReplyIsSlow) {
  TestServer server;
  server.Serve("/Test/kt_pelto.php", Reply::Ok("a=1").After(400ms));
  HttpClient http;

  class Painted : public QWidget {
   public:
    int paints = 0;
    int paintsWhileBusy = 0;

   protected:
    void paintEvent(QPaintEvent*) override {
      ++paints;
      if (ExchangeInProgress()) ++paintsWhileBusy;
    }
  } window;
  window.resize(200, 100);
  window.show();
  QTimer repaint;
  repaint.setInterval(20);
  QObject::connect(&repaint, &QTimer::timeout, &window, [&] { window.update(); });
  repaint.start();
  TStringList lines;

  EXPECT_TRUE(PostExchange(http, server.Url("/Test/kt_pelto.php"), "a=1", lines));

  EXPECT_GE(window.paintsWhileBusy, 5) << "paints in all: " << window.paints;
  EXPECT_EQ(lines, TStringList{"a=1"});
}

}  // namespace
