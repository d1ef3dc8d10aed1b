// The notice window and the news window.

#include <QPlainTextEdit>
#include <QTest>

#include "app/mainstd.h"
#include "app/newsForm.h"
#include "notes/notes.h"
#include "platform/Gbk.h"
#include "tests/ui/UiFixture.h"

namespace {

void Click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

}  // namespace

class NoticeWindow : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    SupportQq = "10086";
    SupportMsn = "help@msn.example";
    SupportPhone = "010-12345678";
  }
};

TEST_F(NoticeWindow, FormIsAFixedWindowCreatedHidden) {
  TNotesF notes;
  EXPECT_FALSE(notes.isVisible());
  EXPECT_EQ(notes.windowTitle(), U("提示信息"));
  EXPECT_EQ(notes.size(), QSize(440, 168));
  EXPECT_EQ(notes.minimumSize(), notes.maximumSize());
  EXPECT_FALSE(notes.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(notes.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(notes.known->geometry(), QRect(184, 135, 75, 25));
  EXPECT_EQ(notes.known->text(), U("知道了"));
  EXPECT_EQ(notes.Label2->text(), U("QQ  热线:"));
  EXPECT_EQ(notes.msnlabel->text(), U("MSN 热线:"));
  EXPECT_EQ(notes.Label4->text(), U("电话热线:"));
  EXPECT_EQ(notes.Label3->text(), U("<- 点击即可"));
  EXPECT_EQ(notes.Label5->text(), U("<- 点击即可"));
  EXPECT_EQ(notes.qq->pos(), QPoint(136, 50));
  EXPECT_EQ(notes.msn->pos(), QPoint(136, 69));
  EXPECT_EQ(notes.Phone->pos(), QPoint(136, 88));
  EXPECT_EQ(qobject_cast<TLinkLabel*>(notes.Phone), nullptr);
  for (QLabel* label : notes.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    EXPECT_EQ(label->size(), label->sizeHint()) << label->objectName().toStdString();
  }
}

TEST_F(NoticeWindow, NoticeCarriesTextAndCurrentHotlinesWithoutShowing) {
  TNotesF notes;
  notes.SetNotice(Utf8ToGbk("正在审核 <b>&amp;</b>"));
  EXPECT_FALSE(notes.isVisible());
  EXPECT_EQ(notes.infor->text(), U("正在审核 <b>&amp;</b>"));
  EXPECT_EQ(notes.qq->text(), "10086");
  EXPECT_EQ(notes.msn->text(), "help@msn.example");
  EXPECT_EQ(notes.Phone->text(), "010-12345678");
  EXPECT_EQ(notes.infor->size(), notes.infor->sizeHint());

  // Empty hotlines leave their labels empty.
  SupportQq.clear();
  SupportPhone.clear();
  notes.SetNotice("register_refused");
  EXPECT_EQ(notes.infor->text(), "register_refused");
  EXPECT_EQ(notes.qq->text(), "");
  EXPECT_EQ(notes.Phone->text(), "");
  EXPECT_EQ(notes.msn->text(), "help@msn.example");
}

TEST_F(NoticeWindow, ClickHintsStayBesideTheirLinks) {
  TNotesF notes;
  notes.SetNotice("waiting_for_checking");
  EXPECT_EQ(notes.Label3->pos(), QPoint(196, 50));
  EXPECT_EQ(notes.Label5->pos(), QPoint(278, 69));

  SupportQq = "12345678901234567890";
  SupportMsn = "a.rather.long.support.address@msn.example";
  notes.SetNotice("waiting_for_checking");
  EXPECT_FALSE(notes.qq->geometry().intersects(notes.Label3->geometry()));
  EXPECT_FALSE(notes.msn->geometry().intersects(notes.Label5->geometry()));
  EXPECT_EQ(notes.Label3->y(), 50);
}

TEST_F(NoticeWindow, ShownWithoutBlockingAndHiddenByKnownOrCloseBox) {
  auto w = CreateMainWindow();
  w->show();
  TNotesF notes;
  notes.SetNotice("waiting_for_checking");
  notes.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&notes));
  EXPECT_FALSE(notes.isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // The main window stays usable meanwhile.
  w->N4->trigger();
  EXPECT_EQ(w->Pages->currentWidget(), w->PageMonitor);

  Click(notes.known);
  EXPECT_FALSE(notes.isVisible());

  // A later notice fills it again; the close box hides it the same way.
  notes.SetNotice("register_refused");
  notes.show();
  EXPECT_TRUE(notes.isVisible());
  EXPECT_TRUE(notes.close());
  EXPECT_FALSE(notes.isVisible());
  EXPECT_EQ(notes.infor->text(), "register_refused");
}

TEST_F(NoticeWindow, LinksAskTheShellWithTheCurrentValues) {
  TNotesF notes;
  notes.SetNotice("waiting_for_checking");
  notes.show();
  // The link uses the value at the moment of the click, not the label.
  SupportQq = "20000";
  Click(notes.qq);
  SupportMsn.clear();
  Click(notes.msn);
  Click(notes.Phone);  // plain text

  ASSERT_EQ(shells_.size(), 2u);
  EXPECT_EQ(shells_[0].owner, &notes);
  const Shell::Request& qq = shells_[0].request;
  EXPECT_EQ(qq.verb, "Open");
  EXPECT_EQ(qq.file, "tencent://message/?uin=20000");
  EXPECT_EQ(qq.parameters, std::optional<std::string>("/n"));
  EXPECT_EQ(qq.directory, std::optional<std::string>(""));
  EXPECT_EQ(qq.show, Shell::ShowMode::Maximized);
  const Shell::Request& msn = shells_[1].request;
  EXPECT_EQ(msn.verb, "open");
  EXPECT_EQ(msn.file, "IEXPLORE.EXE");
  EXPECT_EQ(msn.parameters, std::optional<std::string>("msnim:chat?contact="));
  EXPECT_EQ(msn.directory, std::nullopt);
  EXPECT_EQ(msn.show, Shell::ShowMode::Hidden);
  EXPECT_TRUE(boxes_.empty());
}

TEST(NewsWindow, FormHoldsOneEditableBox) {
  QWidget owner;
  auto* news = new TnewsF(&owner);
  EXPECT_EQ(news->windowTitle(), U("最新消息"));
  EXPECT_EQ(news->size(), QSize(494, 349));
  EXPECT_EQ(news->minimumSize(), news->maximumSize());
  EXPECT_TRUE(news->isWindow());
  const Qt::WindowFlags flags = news->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint));
  EXPECT_EQ(news->news->geometry(), QRect(8, 8, 473, 329));
  EXPECT_EQ(news->news->toPlainText(), "news");
  EXPECT_FALSE(news->news->isReadOnly());
  EXPECT_EQ(news->news->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

  // Closing hides it; it lives on with its owner.
  QPointer<TnewsF> alive(news);
  news->show();
  EXPECT_TRUE(news->close());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(alive.isNull());
  EXPECT_FALSE(news->isVisible());
}
