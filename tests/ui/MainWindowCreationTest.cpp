// Creation of the main window from the settings file and the language file,
// and its destruction.

#include <QLineEdit>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/mainstd.h"
#include "log/uLogFile.h"
#include "platform/Gbk.h"
#include "tests/support/LogRead.h"
#include "tests/support/Scrambled.h"
#include "tests/ui/UiFixture.h"

namespace {

// Both radio buttons and the three lists, which the tests expect EnableMonitor to enable and grey
// out together. Returning them as QWidget pointers lets one loop check controls of different
// classes.
std::vector<QWidget*> ScheduleControls(TMonitorStd& w) { return {w.isDay, w.isWeek, w.DayTime, w.WeekDay, w.WeekTime}; }


}  // namespace

using MainWindowCreation = UiTest;

// The test writes neither a settings file nor a language file before creation, so the values
// checked here are built-in defaults or captions from the form.
TEST_F(MainWindowCreation, WithoutSettingsFileEveryControlHasItsDefault) {
  auto w = CreateMainWindow();

  for (QLineEdit* edit : {w->DomainName, w->POP3Ip, w->SMTPIp, w->TestUser, w->TestPass, w->Email, w->LinkMan,
                          w->Qq, w->Msn, w->Phone}) {
    EXPECT_TRUE(edit->text().isEmpty()) << edit->objectName().toStdString();
  }
  for (QCheckBox* box : {w->TestDNS, w->TestPOP3, w->TestSMTP, w->TestSend, w->TestRecv, w->EnableMonitor}) {
    EXPECT_TRUE(box->isChecked()) << box->objectName().toStdString();
  }
  for (QWidget* control : ScheduleControls(*w)) EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
  EXPECT_TRUE(w->isDay->isChecked());
  EXPECT_FALSE(w->isWeek->isChecked());
  // The list of hours starts at "00:00", so "07:00" is entry 7. The Defaults row of
  // MainWindowSchedule checks the same state by index.
  EXPECT_EQ(w->DayTime->currentText(), "07:00");
  EXPECT_EQ(w->WeekTime->currentText(), "07:00");
  EXPECT_EQ(w->WeekDay->currentText(), U("周一"));

  EXPECT_EQ(AppProductName, "Sorvane Standard");
  EXPECT_EQ(w->windowTitle(), "Sorvane Standard");
  EXPECT_EQ(w->productversion->text(), "Sorvane Standard");
  // This button's caption depends on whether a service identifier is stored: without one it keeps
  // this text, with one it takes the bnt_testnow entry, as MainWindowServiceId checks.
  EXPECT_EQ(w->SaveInfo->text(), U("申请开通"));
  EXPECT_EQ(w->LastTime->text(), "-");
  // The start-up exchanges were turned down, so the support labels keep their design captions.
  EXPECT_EQ(w->Support->text(), "support@sorvane.example");
  EXPECT_EQ(w->ContactUs->text(), "800012345");
  EXPECT_EQ(w->msnsupport->text(), "msn@sorvane.example");
  EXPECT_EQ(w->ContactPhone->text(), "400-000-0000");
  EXPECT_EQ(w->Pages->currentWidget(), w->PageInfo);
}

// Of the ten particulars, domainname, testpass and email are unscrambled on reading; the others
// must reach their edits exactly as stored.
TEST_F(MainWindowCreation, ParticularsAreReadScrambledOrAsStored) {
  // The file must be written before the window is created, because creation reads it. The last
  // entry ends without a line break, so the test also covers a final line that is not terminated.
  WriteSettings("domainname=" + Scrambled("mail.example.cn") + "\r\n" +
                "testpass=" + Scrambled("pa ss*1") + "\r\n" +
                "email=" + Scrambled("admin@example.cn") + "\r\n" +
                // The other seven are plain: text that looks scrambled stays as it is.
                "pop3ip=" + Scrambled("pop3") + "\r\n"
                "smtpip=smtp.example.cn\r\n"
                "testuser=tester\r\n"
                "linkman=张三\r\n"
                "qq=" + Scrambled("12") + "\r\n"
                "msn=m@example.cn\r\n"
                "phone=010-1234");
  auto w = CreateMainWindow();

  EXPECT_EQ(w->DomainName->text(), "mail.example.cn");
  // The password holds a blank and an asterisk, so an exact match shows that both survive
  // scrambling and reading back.
  EXPECT_EQ(w->TestPass->text(), "pa ss*1");
  EXPECT_EQ(w->Email->text(), "admin@example.cn");
  EXPECT_EQ(w->POP3Ip->text(), QString::fromStdString(Scrambled("pop3")));
  EXPECT_EQ(w->SMTPIp->text(), "smtp.example.cn");
  EXPECT_EQ(w->TestUser->text(), "tester");
  EXPECT_EQ(w->LinkMan->text(), U("张三"));
  EXPECT_EQ(w->Qq->text(), QString::fromStdString(Scrambled("12")));
  EXPECT_EQ(w->Msn->text(), "m@example.cn");
  EXPECT_EQ(w->Phone->text(), "010-1234");

  // The password shows as asterisks only.
  w->TestPass->ensurePolished();
  // displayText() gives what is painted, one mask character for each character of the text: "pa
  // ss*1" has seven, hence seven asterisks. text() still returns the password itself.
  EXPECT_EQ(w->TestPass->displayText(), QString(7, '*'));
}

TEST_F(MainWindowCreation, StoredCheckGroupsTickTheirBoxes) {
  // A stored 0 clears a box, while 2 and the non-numeric "yes" leave theirs ticked. TESTSMTP is in
  // capitals and still clears TestSMTP, so the case of a key must not matter.
  WriteSettings("TestDNS=0\r\nTESTSMTP=0\r\nTestRecv=0\r\nTestSend=2\r\nTestPOP3=yes");
  auto w = CreateMainWindow();
  EXPECT_FALSE(w->TestDNS->isChecked());
  EXPECT_FALSE(w->TestSMTP->isChecked());
  EXPECT_FALSE(w->TestRecv->isChecked());
  EXPECT_TRUE(w->TestSend->isChecked());
  EXPECT_TRUE(w->TestPOP3->isChecked());
}

// One row gives the settings text to store and the state expected on the monitoring page after
// creation.
struct ScheduleCase {
  const char* name;
  const char* settings;
  bool enabled;
  bool daily;
  // These are list indexes, not captions. For the two hour lists the index equals the hour, for
  // weekDay 0 is Monday and 6 is Sunday, and -1 means that no entry is selected.
  int dayTime, weekTime, weekDay;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class MainWindowSchedule : public UiTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(MainWindowSchedule, StoredScheduleSetsTheMonitoringPage) {
  const ScheduleCase& c = GetParam();
  WriteSettings(c.settings);
  auto w = CreateMainWindow();

  EXPECT_EQ(w->EnableMonitor->isChecked(), c.enabled);
  // Exactly the five schedule controls follow the switch.
  for (QWidget* control : ScheduleControls(*w)) EXPECT_EQ(control->isEnabled(), c.enabled) << control->objectName().toStdString();
  // These must stay usable in the rows with monitoring off as well. If EnableMonitor greyed itself
  // out, the user could not switch the schedule back on.
  for (QWidget* control : std::initializer_list<QWidget*>{w->EnableMonitor, w->SaveMonitor, w->Button10, w->LastTime,
                                                          w->TestDNS, w->StartCheck, w->DomainName}) {
    EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
  }
  EXPECT_EQ(w->isDay->isChecked(), c.daily);
  // The two radio buttons exclude each other, so one flag in the row describes both. Method=1
  // selects weekly; the unknown value 5 must leave daily selected.
  EXPECT_EQ(w->isWeek->isChecked(), !c.daily);
  EXPECT_EQ(w->DayTime->currentIndex(), c.dayTime);
  EXPECT_EQ(w->WeekTime->currentIndex(), c.weekTime);
  EXPECT_EQ(w->WeekDay->currentIndex(), c.weekDay);

  // The switch keeps greying the schedule out afterwards, also when the user clicks it.
  w->EnableMonitor->click();
  // A click flips the switch, so the expectation is the reverse of the loaded state: the
  // MonitoringOff row starts greyed out and must be enabled here.
  for (QWidget* control : ScheduleControls(*w)) EXPECT_EQ(control->isEnabled(), !c.enabled);
}

// The hour lists have entries 0 to 23 and the weekday list 0 to 6. LastItems takes the upper ends
// with WeekTime=23 and WeekDay=6; 24, 100, -1 and weekday 7 lie outside and must leave the list
// without a selection, not moved to the nearest entry. The lambda turns the row's name into the
// test name, so names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowSchedule,
    ::testing::Values(ScheduleCase{"Defaults", "", true, true, 7, 7, 0},
                      ScheduleCase{"MonitoringOff", "Enable=0", false, true, 7, 7, 0},
                      ScheduleCase{"Weekly", "Method=1", true, false, 7, 7, 0},
                      ScheduleCase{"UnknownMethodStaysDaily", "Method=5", true, true, 7, 7, 0},
                      ScheduleCase{"HourPastTheList", "DayTime=24", true, true, -1, 7, 0},
                      ScheduleCase{"NegativeHour", "DayTime=-1", true, true, -1, 7, 0},
                      ScheduleCase{"LastItems", "Enable=0\r\nMethod=1\r\nDayTime=0\r\nWeekTime=23\r\nWeekDay=6",
                                   false, false, 0, 23, 6},
                      ScheduleCase{"WeekdayPastTheList", "WeekDay=7\r\nWeekTime=100", true, true, 7, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ServiceIdCase {
  const char* name;
  const char* language;  // nullptr: no language file
  const char* caption;   // after the product name
  const char* button;
};

void PrintTo(const ServiceIdCase& c, std::ostream* os) { *os << c.name; }

class MainWindowServiceId : public UiTest, public ::testing::WithParamInterface<ServiceIdCase> {};

// A stored identifier adds a suffix to the window title, changes the SaveInfo button and leaves
// the productversion label with the bare product name.
TEST_P(MainWindowServiceId, StoredIdentifierNamesItselfInTheCaption) {
  const ServiceIdCase& c = GetParam();
  WriteSettings("serviceid=" + Scrambled("S-1024"));
  if (c.language) WriteLanguage(c.language);
  auto w = CreateMainWindow();

  // AppProductName holds GBK bytes and must be converted before it joins a QString; otherwise a
  // product name with Chinese characters from the language file would not match.
  EXPECT_EQ(w->windowTitle(), GbkToQString(AppProductName) + U(c.caption));
  EXPECT_EQ(w->SaveInfo->text(), U(c.button));
  EXPECT_EQ(w->productversion->text(), GbkToQString(AppProductName));
}

// Without a translation the button shows the key bnt_testnow itself, whereas the label in the
// title falls back to "Service ID".
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowServiceId,
    ::testing::Values(ServiceIdCase{"NoLanguageFile", nullptr, " - Service ID: S-1024", "bnt_testnow"},
                      ServiceIdCase{"LanguageFile",
                                    "[PRODUCT]\r\nproductname=Sorvane 标准版 V%s\r\nserviceid=服务编号\r\n"
                                    "[GUI]\r\nbnt_testnow=立即测试\r\n",
                                    " - 服务编号: S-1024", "立即测试"},
                      // The label has its own default, not the key.
                      ServiceIdCase{"LanguageFileWithoutLabel", "[GUI]\r\nbnt_testnow=立即测试\r\n",
                                    " - Service ID: S-1024", "立即测试"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowCreation, LanguageFileNamesTheProduct) {
  WriteLanguage("[PRODUCT]\r\nproductname=Sorvane 标准版 V%s\r\n");
  auto w = CreateMainWindow();
  // The comparison stops before the %s of the stored name, so the test does not depend on what the
  // program puts in that place.
  EXPECT_TRUE(w->windowTitle().startsWith(U("Sorvane 标准版 V"))) << w->windowTitle().toStdString();
  EXPECT_EQ(w->windowTitle(), w->productversion->text());
  // No identifier is stored here, so the button keeps the form's caption even though a language
  // file exists.
  EXPECT_EQ(w->SaveInfo->text(), U("申请开通"));
}

// A contact that is empty (s_msn) and one that is missing (s_phone) must behave alike: the
// variable is empty and the label keeps the caption from the form.
TEST_F(MainWindowCreation, CachedSupportContactsReachTheirLabelsWhenNotEmpty) {
  WriteSettings("s_email=" + Scrambled("help@example.cn") + "\r\n" +
                "s_qq=" + Scrambled("10086") + "\r\n" +
                "s_msn=\r\n");  // s_phone missing
  auto w = CreateMainWindow();

  EXPECT_EQ(SupportEmail, "help@example.cn");
  EXPECT_EQ(SupportQq, "10086");
  EXPECT_EQ(SupportMsn, "");
  EXPECT_EQ(SupportPhone, "");
  EXPECT_EQ(w->Support->text(), "help@example.cn");
  EXPECT_EQ(w->ContactUs->text(), "10086");
  EXPECT_EQ(w->msnsupport->text(), "msn@sorvane.example");
  EXPECT_EQ(w->ContactPhone->text(), "400-000-0000");
  // A label sizes itself to the new text.
  EXPECT_EQ(w->Support->size(), w->Support->sizeHint());
  EXPECT_EQ(w->ContactUs->size(), w->ContactUs->sizeHint());
}

TEST_F(MainWindowCreation, CreationLogsAndDestructionReleases) {
  dir_->MakeDir("logs");  // the program never makes it
  {
    // The inner scope ends the window's life before the checks below, which expect its destruction
    // to set the three global pointers back to null.
    auto w = CreateMainWindow();
    ASSERT_NE(AppLog, nullptr);
    ASSERT_NE(CfgIni, nullptr);
    ASSERT_NE(LangIni, nullptr);
  }
  EXPECT_EQ(AppLog, nullptr);
  EXPECT_EQ(CfgIni, nullptr);
  EXPECT_EQ(LangIni, nullptr);
  const std::string log = LogBytesWithNames(dir_->Path() + "/logs");
  // rfind with position 0 can match just at the start, so a result of 0 means that the log begins
  // with this text.
  EXPECT_EQ(log.rfind("Pelto", 0), 0u) << log;
  EXPECT_NE(log.find(":Program start, Init Data ......\r\n"), std::string::npos) << log;
  // Creation only reads the settings.
  EXPECT_FALSE(dir_->Exists("velmar.ini"));
}

TEST_F(MainWindowCreation, ConnectionFailureAtStartUpReachesTheErrorReportAndTheWindowStillOpens) {
  // The address has to be changed before creation, because the start-up exchanges run while the
  // window is being created.
  ServiceEndpoint = server_->RefusingUrl("/Test/kt_pelto.php");
  WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ns_qq=" + Scrambled("10086"));
  auto w = CreateMainWindow();

  const auto errors = BoxesOf(MessageBox::Kind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].caption, U("Sorvane 标准版"));
  EXPECT_FALSE(errors[0].text.isEmpty());
  // Everything before the start-up exchanges was done.
  EXPECT_EQ(w->windowTitle(), GbkToQString(AppProductName) + " - Service ID: S-7");
  EXPECT_EQ(w->ContactUs->text(), "10086");
  // The failed exchange must not leave a half-made window behind: it can still be shown after the
  // error has been reported.
  w->show();
  EXPECT_TRUE(w->isVisible());
}
