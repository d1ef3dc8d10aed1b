// The main window as the user sees it: window, pages, controls, menu,
// navigation and closing.

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <map>
#include <set>
#include <stdexcept>

#include "app/Application.h"
#include "app/mainstd.h"
#include "notes/notes.h"
#include "platform/ErrorReport.h"
#include "tests/ui/UiFixture.h"

namespace {

// The design as it comes from the form, before creation changes anything.
struct Design {
  QMainWindow window;
  Ui::TMonitorStd ui;
  // setupUi creates the controls as children of window and stores pointers to them in ui, so the
  // two must be used together. No TMonitorStd object is made, so none of its creation code runs.
  Design() { ui.setupUi(&window); }
};

// One expected control: its object name, the object name of its direct parent, and its rectangle.
struct Place {
  const char* name;
  const char* parent;
  // The position is relative to the parent. DayTime stands at 92, 70 in GroupBox2, which itself
  // stands at 9, 32, so on the page it is at 101, 102.
  int x, y, width, height;
};

// Every control but the labels, with the place and size the form gives it.
const Place kPlaces[] = {
    {"DomainName", "PageInfo", 83, 33, 185, 21},   {"SMTPIp", "PageInfo", 83, 60, 185, 21},
    {"POP3Ip", "PageInfo", 83, 87, 185, 21},       {"TestUser", "PageInfo", 83, 116, 185, 21},
    {"TestPass", "PageInfo", 83, 143, 185, 21},    {"Email", "PageInfo", 83, 170, 185, 21},
    {"LinkMan", "PageInfo", 83, 204, 185, 21},     {"Qq", "PageInfo", 83, 255, 120, 21},
    {"Msn", "PageInfo", 266, 255, 120, 21},        {"Phone", "PageInfo", 459, 255, 120, 21},
    {"SaveInfo", "PageInfo", 82, 320, 75, 25},     {"HelpInfo", "PageInfo", 539, 320, 75, 25},
    {"GroupBox1", "PageCheck", 9, 32, 598, 225},   {"TestDNS", "GroupBox1", 32, 32, 97, 17},
    {"TestSMTP", "GroupBox1", 32, 93, 97, 17},     {"TestPOP3", "GroupBox1", 360, 32, 97, 17},
    {"TestSend", "GroupBox1", 360, 93, 97, 17},    {"TestRecv", "GroupBox1", 360, 154, 97, 17},
    {"StartCheck", "PageCheck", 82, 320, 75, 25},  {"Button4", "PageCheck", 539, 320, 75, 25},
    {"GroupBox2", "PageMonitor", 9, 32, 598, 225}, {"EnableMonitor", "GroupBox2", 20, 33, 97, 17},
    {"isDay", "GroupBox2", 20, 72, 113, 17},       {"DayTime", "GroupBox2", 92, 70, 77, 21},
    {"isWeek", "GroupBox2", 20, 105, 113, 17},     {"WeekDay", "GroupBox2", 92, 103, 77, 21},
    {"WeekTime", "GroupBox2", 187, 103, 78, 21},   {"SaveMonitor", "PageMonitor", 82, 320, 75, 25},
    {"Button10", "PageMonitor", 539, 320, 75, 25}, {"News", "PageAbout", 82, 189, 532, 113},
    {"QuitBnt", "PageAbout", 82, 320, 75, 25},     {"Button8", "PageAbout", 539, 320, 75, 25},
};

// Keyboard order within each parent.
const std::map<QString, QStringList> kTabOrder = {
    {"PageInfo",
     {"DomainName", "SMTPIp", "POP3Ip", "TestUser", "TestPass", "Email", "LinkMan", "Qq", "Msn", "Phone", "SaveInfo",
      "HelpInfo"}},
    {"GroupBox1", {"TestDNS", "TestPOP3", "TestSend", "TestRecv", "TestSMTP"}},
    {"PageCheck", {"StartCheck", "Button4"}},
    {"GroupBox2", {"isWeek", "isDay", "WeekDay", "WeekTime", "EnableMonitor", "DayTime"}},
    {"PageMonitor", {"SaveMonitor", "Button10"}},
    {"PageAbout", {"News", "QuitBnt", "Button8"}},
};

// The hour is padded to two digits, so 7 becomes "07:00". The 24 entries run from "00:00" to
// "23:00", which makes an entry's index equal to its hour.
QStringList Hours() {
  QStringList hours;
  for (int h = 0; h < 24; ++h) hours << QString("%1:00").arg(h, 2, 10, QChar('0'));
  return hours;
}

QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

// Polishing is the point at which a style or style sheet may set a widget's palette, and Qt
// otherwise puts it off until the widget is first shown. Without this call, a label on a page not
// yet shown could report the wrong colour.
bool IsRed(QLabel* label) {
  label->ensurePolished();
  return label->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

}  // namespace

using MainWindowForm = UiTest;

TEST_F(MainWindowForm, WindowIsFixedWithPagesFillingTheClientArea) {
  auto w = CreateMainWindow();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));

  EXPECT_EQ(w->Pages->size(), QSize(636, 386));
  EXPECT_EQ(w->Pages->geometry().topLeft(), QPoint(0, w->menuBar()->height()));
  // The height of the menu bar depends on font and style, so it is measured, not assumed. With a
  // bar of 22 pixels, for example, the window must be 408 high.
  EXPECT_EQ(w->size(), QSize(636, 386 + w->menuBar()->height()));
  // Equal minimum and maximum sizes are what keeps the user from resizing the window.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  const Qt::WindowFlags flags = w->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_EQ(w->font().family(), "Tahoma");
  EXPECT_EQ(w->font().pointSize(), 8);
  // Centred on the screen.
  const QPoint centre = w->screen()->availableGeometry().center();
  // manhattanLength adds the horizontal and vertical distances, so 20 pixels off in both
  // directions still passes. The tolerance leaves room for the window frame, which geometry() does
  // not include.
  EXPECT_LE((w->geometry().center() - centre).manhattanLength(), 40);
}

// This uses Design instead of CreateMainWindow because creation replaces some captions, the window
// title among them.
TEST_F(MainWindowForm, DesignCaptionsAndPages) {
  Design d;
  EXPECT_EQ(d.window.windowTitle(), U("Sorvane 标准版 V2.0.00"));
  EXPECT_EQ(d.ui.productversion->text(), U("Sorvane 标准版 V2.0.0"));
  const QStringList pages = {"PageInfo", "PageCheck", "PageMonitor", "PageAbout"};
  const QStringList tabs = {U("测试信息"), U("手动检测"), U("自动监测"), U("关于")};
  ASSERT_EQ(d.ui.Pages->count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.ui.Pages->widget(i)->objectName(), pages[i]);
    EXPECT_EQ(d.ui.Pages->tabText(i), tabs[i]);
  }
  EXPECT_EQ(d.ui.Pages->currentIndex(), 0);
  EXPECT_EQ(d.ui.News->toPlainText(), QString(89, '-') + "\n" + U("暂无新信息，敬请关注！"));
  EXPECT_EQ(d.ui.News->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(d.ui.LastTime->text(), "-");
}

TEST_F(MainWindowForm, ControlsSitWhereTheFormPutsThem) {
  auto w = CreateMainWindow();
  for (const Place& p : kPlaces) {
    auto* control = w->findChild<QWidget*>(p.name);
    // findChild searches the whole tree and gives null for an unknown name, so the test must stop
    // here before the pointer is used.
    ASSERT_NE(control, nullptr) << p.name;
    EXPECT_EQ(control->parentWidget()->objectName(), p.parent) << p.name;
    // geometry() is relative to the parent, so these numbers mean something only together with the
    // parent check above.
    EXPECT_EQ(control->geometry(), QRect(p.x, p.y, p.width, p.height)) << p.name;
  }
}

TEST_F(MainWindowForm, NothingClipsOrOverlapsOnAnyPage) {
  auto w = CreateMainWindow();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // The lists lie on top of their radio buttons by design.
  const std::set<std::pair<QString, QString>> designed = {{"isDay", "DayTime"}, {"isWeek", "WeekDay"}};
  // Bringing the page to the front and handling the waiting events lets pending resizes take
  // effect before the rectangles are read.
  for (int page = 0; page < w->Pages->count(); ++page) {
    w->Pages->setCurrentIndex(page);
    QApplication::processEvents();
    // Rectangles can be compared only between children of the same parent. The list therefore
    // holds every widget below the page, plus the page itself, and each one's direct children are
    // checked as a group.
    QList<QWidget*> parents = w->Pages->widget(page)->findChildren<QWidget*>();
    parents << w->Pages->widget(page);
    for (QWidget* parent : parents) {
      QList<QWidget*> children = parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
      // Children without a name or with a "qt_" name are Qt's own inner parts, such as a scroll
      // area's containers, and they may lie over one another.
      children.removeIf([](QWidget* c) { return c->objectName().isEmpty() || c->objectName().startsWith("qt_"); });
      for (QWidget* child : children) {
        EXPECT_TRUE(parent->rect().contains(child->geometry()))
            << child->objectName().toStdString() << " sticks out of " << parent->objectName().toStdString();
      }
      for (int i = 0; i < children.size(); ++i) {
        // Starting at i + 1 takes each pair once. Which of the two comes first depends on the
        // order of the children, so the exceptions are looked up both ways round. isDay, for
        // example, covers x from 20 to 132, while DayTime starts at 92.
        for (int j = i + 1; j < children.size(); ++j) {
          const QString a = children[i]->objectName(), b = children[j]->objectName();
          if (designed.count({a, b}) || designed.count({b, a})) continue;
          EXPECT_FALSE(children[i]->geometry().intersects(children[j]->geometry()))
              << a.toStdString() << " overlaps " << b.toStdString();
        }
      }
    }
  }
}

TEST_F(MainWindowForm, LabelsArePlainSelfSizedAndColouredAsDesigned) {
  auto w = CreateMainWindow();
  // A label is sized by the time its page is in view.
  w->show();
  int seen = 0;
  for (int page = 0; page < w->Pages->count(); ++page) {
    w->Pages->setCurrentIndex(page);
    for (QLabel* label : w->Pages->widget(page)->findChildren<QLabel*>()) {
      if (label->objectName().startsWith("qt_")) continue;
      ++seen;
      // With Qt's default format, text that looks like markup would be rendered as rich text;
      // plain text shows it as it stands.
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
      EXPECT_EQ(label->size(), label->sizeHint()) << label->objectName().toStdString();
    }
  }
  // This guards the loop itself: a label outside the pages, or one that was skipped, makes the two
  // counts differ, so no label goes unchecked.
  EXPECT_EQ(seen, static_cast<int>(w->findChildren<QLabel*>().size()));
  for (QLabel* star : {w->Label33, w->Label34, w->Label35}) {
    EXPECT_EQ(star->text(), "*");
    EXPECT_TRUE(IsRed(star));
    EXPECT_TRUE(star->font().bold());
  }
  for (QLabel* note : {w->Label21, w->Label22, w->Label23}) EXPECT_TRUE(IsRed(note)) << note->objectName().toStdString();
  EXPECT_TRUE(w->Label59->font().bold());
  EXPECT_FALSE(IsRed(w->Label1));
  EXPECT_EQ(w->Label18->text(), U("联  系  人"));

  const QStringList links = {"WebSite1", "Support", "ContactUs", "msnsupport", "Label51", "Label52",
                             "Label53",  "Label54", "Label55",   "Label56",    "Label57"};
  // The search matches name and class together, so an ordinary QLabel with the right name gives
  // null and fails the test.
  for (const QString& name : links) {
    auto* link = w->findChild<TLinkLabel*>(name);
    ASSERT_NE(link, nullptr) << name.toStdString();
    EXPECT_TRUE(link->font().underline()) << name.toStdString();
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor) << name.toStdString();
  }
  // The phone number is no link and must stay an ordinary label.
  EXPECT_EQ(qobject_cast<TLinkLabel*>(w->ContactPhone), nullptr);
  EXPECT_EQ(w->Label57->text(), U("更多..."));
  EXPECT_EQ(w->WebSite1->text(), "www.sorvane.example");
}

TEST_F(MainWindowForm, LabelsFollowTextSetLaterOnShownAndHiddenPages) {
  auto w = CreateMainWindow();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // N4 brings up the monitoring page, which puts LastTime in view and leaves ContactPhone hidden
  // on the about page until N11 is triggered below.
  w->N4->trigger();
  w->LastTime->setText("2026-01-31 07:00:00");  // page in view
  w->ContactPhone->setText("+86 10 1234 5678 ext. 900");  // page out of view
  QApplication::processEvents();
  EXPECT_EQ(w->LastTime->size(), w->LastTime->sizeHint());
  w->N11->trigger();
  QApplication::processEvents();
  EXPECT_EQ(w->ContactPhone->size(), w->ContactPhone->sizeHint());
}

TEST_F(MainWindowForm, EditsListsAndTabOrder) {
  auto w = CreateMainWindow();
  for (QLineEdit* edit : w->findChildren<QLineEdit*>()) {
    // An editable combo box contains a line edit of its own, to which the limit of 127 characters
    // does not apply.
    if (qobject_cast<QComboBox*>(edit->parentWidget())) continue;
    EXPECT_EQ(edit->maxLength(), 127) << edit->objectName().toStdString();
    EXPECT_EQ(edit->echoMode(), edit == w->TestPass ? QLineEdit::Password : QLineEdit::Normal);
  }
  // Typing into the password box shows asterisks.
  w->TestPass->ensurePolished();
  QTest::keyClicks(w->TestPass, "abc");
  EXPECT_EQ(w->TestPass->displayText(), "***");

  EXPECT_EQ(Items(w->DayTime), Hours());
  EXPECT_EQ(Items(w->WeekTime), Hours());
  EXPECT_EQ(Items(w->WeekDay), (QStringList{U("周一"), U("周二"), U("周三"), U("周四"), U("周五"), U("周六"), U("周日")}));
  for (QComboBox* box : {w->DayTime, w->WeekTime, w->WeekDay}) EXPECT_FALSE(box->isEditable());

  // Walk the focus chain once and keep each parent's focusable controls in order.
  std::map<QString, QStringList> order;
  // Qt's focus chain is a ring, so the walk ends when it is back at the start. Beginning at
  // DomainName makes that edit the first entry for PageInfo, as kTabOrder expects.
  QWidget* start = w->DomainName;
  QWidget* at = start;
  do {
    // The chain also runs through widgets that the Tab key cannot reach, such as labels and pages;
    // they are passed over.
    if (at->focusPolicy() & Qt::TabFocus && at->parentWidget() && !at->objectName().startsWith("qt_")) {
      order[at->parentWidget()->objectName()] << at->objectName();
    }
    at = at->nextInFocusChain();
  } while (at != start);
  // A parent that the walk did not meet gets an empty list from order[parent], so it shows up as a
  // mismatch.
  for (const auto& [parent, expected] : kTabOrder) EXPECT_EQ(order[parent], expected) << parent.toStdString();
}

TEST_F(MainWindowForm, MenuItemsAndNavigation) {
  auto w = CreateMainWindow();
  ASSERT_EQ(w->menuBar(), w->MainMenu1);
  const QList<QAction*> menus = w->MainMenu1->actions();
  // The loop below indexes menus up to 2, so a different count must stop the test here.
  ASSERT_EQ(menus.size(), 3);
  const std::vector<std::pair<QString, QStringList>> expected = {
      {U("系统"), {U("退出")}},
      {U("功能"), {U("测试信息"), U("手动检测"), U("自动监测")}},
      {U("帮助"), {U("检查版本"), U("公司网站"), U("意见反馈"), U("帮助 ..."), U("关于 ...")}}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(menus[i]->text(), expected[i].first);
    QStringList items;
    for (QAction* item : menus[i]->menu()->actions()) items << item->text();
    EXPECT_EQ(items, expected[i].second);
  }

  // The window opens on PageInfo and that page comes last here, so each trigger has to change the
  // page and none can pass by doing nothing.
  const std::pair<QAction*, QWidget*> navigation[] = {
      {w->N11, w->PageAbout}, {w->N4, w->PageMonitor}, {w->V101, w->PageCheck}, {w->N5, w->PageInfo}};
  for (const auto& [item, page] : navigation) {
    item->trigger();
    EXPECT_EQ(w->Pages->currentWidget(), page) << item->objectName().toStdString();
  }
  EXPECT_TRUE(boxes_.empty());
}

class MainWindowClose : public UiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MainWindowClose, EveryWayOfClosingEndsTheProgram) {
  auto w = CreateMainWindow();
  // The notice window being up does not keep the program running.
  TNotesF notes;
  notes.show();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));

  const std::string way = GetParam();
  // The timer fires once exec() below has started, so the window is closed from inside a running
  // message loop. The references captured stay valid because exec() returns before this function
  // ends.
  QTimer::singleShot(0, w.get(), [&] {
    if (way == "menu") w->N2->trigger();
    if (way == "button") {
      // QuitBnt is on the about page, so that page must be in front before a click can reach the
      // button as it would for a user.
      w->N11->trigger();
      QTest::mouseClick(w->QuitBnt, Qt::LeftButton);
    }
    if (way == "titlebar") w->close();
  });
  // If closing does not end the loop, this timer ends it after five seconds with code 7. The check
  // for 0 then fails instead of the test hanging.
  QTimer stuck;
  stuck.setSingleShot(true);
  QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  stuck.start(5000);

  EXPECT_EQ(QApplication::exec(), 0) << "the message loop went on";
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(boxes_.empty());
}

// The strings must match the branches in the test body. A value without a branch would close
// nothing and fail through the five-second timer.
INSTANTIATE_TEST_SUITE_P(Closing, MainWindowClose, ::testing::Values("menu", "button", "titlebar"));

TEST_F(MainWindowForm, WindowStaysOpenWhileAnExchangeIsUnderWay) {
  auto w = CreateMainWindow();
  w->show();
  // The reply comes after 800 ms and the close is tried after 200 ms, so the attempt falls in the
  // middle of the exchange.
  server_->Enqueue(Reply::Ok("a=1").After(std::chrono::milliseconds(800)));
  // Starting with false means that the test also fails if the timer has not run by the time the
  // exchange returns.
  bool visibleAfterClose = false;
  QTimer::singleShot(200, w.get(), [&] {
    w->close();
    visibleAfterClose = w->isVisible();
  });
  TStringList lines;
  // This call has to handle events while it waits for the reply, or the timer above could not fire
  // during it. It must still deliver its line after the refused close.
  EXPECT_TRUE(w->getHTTPPostResp(w->http, AppServiceURL, "Operation=test", lines));
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_EQ(lines, TStringList{"a=1"});
  // Once the exchange is over, the same call must close the window.
  w->close();
  EXPECT_FALSE(w->isVisible());
}

TEST_F(MainWindowForm, FailureInAHandlerReachesTheErrorReport) {
  auto w = CreateMainWindow();
  // The address is changed after creation, so the start-up exchanges do not meet the refusal and
  // the version check below does.
  ServiceEndpoint = AppServiceURL = server_->RefusingUrl("/Test/kt_pelto.php");
  // Dropping the boxes recorded so far makes the count of one below apply to the menu item alone.
  boxes_.clear();
  w->N7->trigger();  // the version check cannot connect
  const auto errors = BoxesOf(MessageBox::Kind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].caption, U("Sorvane 标准版"));
  // The program goes on.
  w->N11->trigger();
  EXPECT_EQ(w->Pages->currentWidget(), w->PageAbout);
}

TEST_F(MainWindowForm, ExceptionLeavingAnEventReachesTheErrorReport) {
  class Throwing : public QObject {
   protected:
    // It throws for QEvent::User only; other events, including those Qt may send to the object
    // itself, take the normal path.
    bool event(QEvent* e) override {
      if (e->type() == QEvent::User) throw std::runtime_error("disk on fire");
      return QObject::event(e);
    }
  } target;
  QEvent event(QEvent::User);
  // sendEvent hands back the result of the application object's notify. The exception must be
  // caught there and turned into false; uncaught, it would pass through this call into the test.
  EXPECT_FALSE(QCoreApplication::sendEvent(&target, &event));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::Error);
  // The text of the box is the exception's what(), unchanged.
  EXPECT_EQ(boxes_[0].text, "disk on fire");
  EXPECT_EQ(boxes_[0].caption, ErrorReport::ApplicationTitle());
}
