// What a desktop user expects beyond the form's places and captions: one
// font everywhere, a keyboard that gets through the memo, stored values shown
// whole, names for assistive technology, Qt's own texts in the interface
// language.

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <algorithm>

#include "app/mainstd.h"
#include "common/StdComm.h"
#include "platform/Gbk.h"
#include "platform/QtTranslations.h"
#include "tests/ui/UiFixture.h"

using MainWindowPolish = UiTest;

TEST_F(MainWindowPolish, EveryControlUsesTheFormFont) {
  auto w = CreateMainWindow();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const QFont form = w->font();
  ASSERT_EQ(form.family(), "Tahoma");
  int checked = 0;
  for (QWidget* control : w->findChildren<QWidget*>()) {
    const QString name = control->objectName();
    if (name.isEmpty() || name.startsWith("qt_")) continue;
    control->ensurePolished();
    const QFont font = control->font();
    EXPECT_EQ(font.family(), form.family()) << name.toStdString();
    EXPECT_EQ(font.pointSizeF(), form.pointSizeF()) << name.toStdString();
    ++checked;
  }
  EXPECT_GT(checked, 100);
  // Styles add colour and weight only.
  for (QLabel* bold : {w->Label33, w->Label34, w->Label35, w->Label59}) EXPECT_TRUE(bold->font().bold());
  for (QLabel* plain : {w->Label21, w->Label22, w->Label23, w->Label1}) EXPECT_FALSE(plain->font().bold());
}

TEST_F(MainWindowPolish, TabLeavesTheNewsMemoInsteadOfTypingIntoIt) {
  auto w = CreateMainWindow();
  w->show();
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  w->N11->trigger();
  w->News->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(w->News->hasFocus());
  const QString before = w->News->toPlainText();

  QTest::keyClick(w->News, Qt::Key_Tab);
  EXPECT_TRUE(w->QuitBnt->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(w->Button8->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_TRUE(w->News->hasFocus());
  EXPECT_EQ(w->News->toPlainText(), before);
}

TEST_F(MainWindowPolish, StoredValuesLongerThanTheTypingLimitAreShownAndSentWhole) {
  struct Case {
    int stored;  // characters in the settings file
    const char* typed;
    int shown;  // characters in the edit afterwards
  };
  const Case cases[] = {
      {0, "", 0},          {127, "", 127},       {128, "", 128},        {2047, "", 2047},
      {126, "xyz", 127},   {127, "x", 127},      {300, "xyz", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string linkman(static_cast<std::size_t>(c.stored), 'k');
    // Scrambling doubles a value, so the longest stored domain is half as long.
    const std::string domain(static_cast<std::size_t>(std::min(c.stored, 1023)), 'd');
    WriteSettings("linkman=" + linkman + "\r\ndomainname=" + EncodeStr(domain));
    server_->Clear();
    auto w = CreateMainWindow();
    EXPECT_EQ(w->LinkMan->text().size(), c.stored);
    EXPECT_EQ(w->DomainName->text().size(), static_cast<qsizetype>(domain.size()));
    // The start-up exchange sends the domain back as it was stored.
    ASSERT_FALSE(server_->Requests().empty());
    EXPECT_EQ(server_->Requests()[0].body,
              "DomainName=" + domain + "&ServiceID=&Operation=checkversion");

    // Typing stops at the limit, or at the stored length when that is longer.
    w->LinkMan->setCursorPosition(w->LinkMan->text().size());
    QTest::keyClicks(w->LinkMan, c.typed);
    EXPECT_EQ(w->LinkMan->text().size(), c.shown);
    EXPECT_TRUE(w->LinkMan->text().startsWith(QString::fromStdString(linkman)));
    w.reset();
  }
}

TEST_F(MainWindowPolish, ShorteningALongStoredValueBringsTheLimitBack) {
  WriteSettings("linkman=" + std::string(200, 'k'));
  auto w = CreateMainWindow();
  w->LinkMan->setFocus();
  w->LinkMan->setCursorPosition(200);
  for (int i = 0; i < 100; ++i) QTest::keyClick(w->LinkMan, Qt::Key_Backspace);
  ASSERT_EQ(w->LinkMan->text().size(), 100);
  QTest::keyClicks(w->LinkMan, QString(50, 'z'));
  EXPECT_EQ(w->LinkMan->text().size(), 127);
}

TEST_F(MainWindowPolish, InputsCarryTheCaptionBesideThemAsTheirAccessibleName) {
  auto w = CreateMainWindow();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const std::pair<QWidget*, const char*> names[] = {
      {w->DomainName, "邮件域名"}, {w->SMTPIp, "SMTP主机"},   {w->POP3Ip, "POP3主机"},   {w->TestUser, "测试账号"},
      {w->TestPass, "测试密码"},   {w->Email, "管理员邮箱"},  {w->LinkMan, "联系人"},    {w->Qq, "QQ号"},
      {w->Msn, "MSN"},             {w->Phone, "电话"},        {w->DayTime, "每日"},      {w->WeekDay, "每周"},
      {w->WeekTime, "每周"},       {w->News, "最新信息"},     {w->TestDNS, "DNS 服务检测"},
      {w->TestRecv, "接收流程检测"}, {w->EnableMonitor, "开启监测服务"}, {w->isDay, "每日"},
      {w->SaveInfo, "申请开通"},   {w->HelpInfo, "帮助 (H)"}, {w->QuitBnt, "退出(X)"},
  };
  for (const auto& [widget, expected] : names) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(face, nullptr) << widget->objectName().toStdString();
    // Qt on Linux reports a drop-down's current item as its name; the name
    // given to it is its accessible name all the same.
    const QString name =
        qobject_cast<QComboBox*>(widget) ? widget->accessibleName() : face->text(QAccessible::Name);
    EXPECT_EQ(name, U(expected)) << widget->objectName().toStdString();
  }
  // A caption that is a label also points the screen reader at its input.
  QAccessibleInterface* domain = QAccessible::queryAccessibleInterface(w->DomainName);
  const auto labels = domain->relations(QAccessible::Label);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].first->object(), w->Label1);
}

class QtOwnTexts : public UiTest {
 protected:
  void TearDown() override {
    InstallQtTranslations("en");
    UiTest::TearDown();
  }

  // Shows a real Yes/No box and an OK box and reads their button texts.
  static QStringList ButtonTexts() {
    QStringList texts;
    for (auto buttons : {QMessageBox::Yes | QMessageBox::No, QMessageBox::StandardButtons(QMessageBox::Ok)}) {
      QMessageBox box;
      box.setStandardButtons(buttons);
      box.show();
      for (QAbstractButton* button : box.buttons()) texts << button->text().remove('&');
      box.close();
    }
    return texts;
  }
};

TEST_F(QtOwnTexts, StandardButtonsSpeakTheLanguageOfTheSettings) {
  struct Case {
    const char* settings;
    QStringList buttons;
  };
  const Case cases[] = {
      {"", {U("是(Y)"), U("否(N)"), U("确定")}},
      {"lang=ch", {U("是(Y)"), U("否(N)"), U("确定")}},
      {"lang=en", {"Yes", "No", "OK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    auto w = CreateMainWindow();
    EXPECT_EQ(ButtonTexts(), c.buttons);
  }
}
