// The manual check and the monitoring schedule, and what every operation does
// when the service refuses, answers with an HTTP error or cannot be reached.

#include <QTimer>

#include "notes/notes.h"
#include "platform/Gbk.h"
#include "tests/ops/OpsFixture.h"

namespace {

// Expected head of the settings file. AcceptedSettings ends without a line break, so one is added
// here and the lines an operation stores can be appended directly.
std::string Accepted() { return "[system]\r\n" + AcceptedSettings() + "\r\n"; }

}  // namespace

// The check takes its domain from the edit box, not from the accepted application: it is sent and
// logged as other.example.cn, without the typed blanks. The groups are stored after success, but
// the domain in the file stays mail.example.cn.
TEST_F(OpsTest, CheckSendsTheTickedGroupsAndTheCurrentDomain) {
  WriteSettings(AcceptedSettings());
  auto w = Open();
  // TestPOP3 is left out on purpose. No group is stored in the settings, so it keeps its ticked
  // default and is the one group sent as 1.
  for (QCheckBox* box : {w->TestDNS, w->TestSMTP, w->TestSend, w->TestRecv}) box->setChecked(false);
  w->DomainName->setText(" other.example.cn ");  // edited since the acceptance
  server_->Enqueue(Reply::Ok("OptMsg=check_started"));

  // The assertions follow without any wait, so they rely on click() returning after the whole
  // exchange is over.
  w->StartCheck->click();

  EXPECT_EQ(Bodies(), std::vector<std::string>{"DomainName=other.example.cn&ServiceID=S-7&TestDNS=0&TestSMTP=0"
                                               "&TestPOP3=1&TestSend=0&TestRecv=0&Operation=check"});
  EXPECT_EQ(Settings(), Accepted() + "TestDNS=0\r\nTestSMTP=0\r\nTestPOP3=1\r\nTestSend=0\r\nTestRecv=0\r\n");
  EXPECT_EQ(Boxes(), std::vector<std::string>{"info:提示:check_started"});
  EXPECT_EQ(NewLog(), (std::vector<std::string>{"ID: S-7 other.example.cn: Check: ......", "visit: " + url_,
                                                "Http response: ", "| OptMsg=check_started",
                                                "ID: S-7 other.example.cn: Check: succeed!"}));
}

// The OptMsg waiting_for_checking has a text of its own in the language file. It is shown in the
// notice window instead of a message box, yet the operation still counts as a success in the log.
TEST_F(OpsTest, CheckOutcomeUnderReviewGoesToTheNoticeWindow) {
  TNotesF notes;
  // The global must point at a window before the click that uses it. The fixture's TearDown sets
  // it back to null.
  NotesF = &notes;
  WriteSettings(AcceptedSettings());
  auto w = Open();
  server_->Enqueue(Reply::Ok("OptMsg=waiting_for_checking"));

  w->StartCheck->click();

  EXPECT_TRUE(notes.isVisible());
  EXPECT_EQ(notes.infor->text(), U("正在审核"));
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(NewLog().back(), "ID: S-7 mail.example.cn: Check: succeed!");
}

struct MonitorCase {
  const char* name;
  // Joined straight to AcceptedSettings, which has no final line break, so a value that is not
  // empty must begin with one.
  const char* settings;  // after the accepted application's lines
  void (*choose)(TMonitorStd&);
  const char* sent;    // after "DomainName=mail.example.cn&ServiceID=S-7&"
  // A key that is already in the file keeps its place and new keys follow in the order they are
  // written, so this order can differ from the order in the request.
  const char* stored;  // the settings file after the accepted application's lines
};

// GoogleTest finds this function by the argument's type and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.name; }

class Monitor : public OpsTest, public ::testing::WithParamInterface<MonitorCase> {};

// Each case opens the window on its stored schedule, changes the controls, and presses save. The
// same five values must then appear twice, once in the request and once in the file.
TEST_P(Monitor, ScheduleIsSentAndStoredAsTheServiceTookIt) {
  const MonitorCase& c = GetParam();
  WriteSettings(AcceptedSettings() + c.settings);
  auto w = Open();
  // This runs after Open, when the controls already hold what the settings gave them, so a case
  // states just its own changes.
  c.choose(*w);
  server_->Enqueue(Reply::Ok("OptMsg=monitor_set"));

  w->SaveMonitor->click();

  EXPECT_EQ(Bodies(), std::vector<std::string>{std::string("DomainName=mail.example.cn&ServiceID=S-7&") + c.sent});
  EXPECT_EQ(Settings(), Accepted() + c.stored);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"info:提示:monitor_set"});
  EXPECT_EQ(NewLog(), (std::vector<std::string>{"ID: S-7 mail.example.cn: Monitor: ......", "visit: " + url_,
                                                "Http response: ", "| OptMsg=monitor_set",
                                                "ID: S-7 mail.example.cn: Monitor: succeed!"}));
}

// The second case shows that both hours are sent whatever the method: DayTime=7 goes out with a
// weekly schedule. In the third, the stored DayTime=24 matches no item, so the box has no
// selection and index -1 is sent. It is also written back as DayTime=-1 in the line where 24
// stood, ahead of the newly added Enable.
INSTANTIATE_TEST_SUITE_P(
    Cases, Monitor,
    ::testing::Values(
        MonitorCase{"DesignDefaults", "", [](TMonitorStd&) {},
                    "Enable=1&Method=0&DayTime=7&WeekTime=7&WeekDay=0&Operation=monitor",
                    "Enable=1\r\nDayTime=7\r\nWeekTime=7\r\nWeekDay=0\r\nMethod=0\r\n"},
        MonitorCase{"OffWeeklySunday2300", "",
                    [](TMonitorStd& w) {
                      // Choosing the weekly button is what turns Method from 0 into 1.
                      w.isWeek->setChecked(true);
                      w.WeekDay->setCurrentIndex(6);
                      // The item index itself is the value sent, so item 23 gives WeekTime=23.
                      w.WeekTime->setCurrentIndex(23);
                      w.EnableMonitor->setChecked(false);  // greys them out, still sent
                    },
                    "Enable=0&Method=1&DayTime=7&WeekTime=23&WeekDay=6&Operation=monitor",
                    "Enable=0\r\nDayTime=7\r\nWeekTime=23\r\nWeekDay=6\r\nMethod=1\r\n"},
        MonitorCase{"NoSelectionIsMinusOne", "\r\nDayTime=24", [](TMonitorStd&) {},
                    "Enable=1&Method=0&DayTime=-1&WeekTime=7&WeekDay=0&Operation=monitor",
                    "DayTime=-1\r\nEnable=1\r\nWeekTime=7\r\nWeekDay=0\r\nMethod=0\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Preconditions ----

struct PreconditionCase {
  const char* name;
  // Each flag decides whether its line is written to the settings before the window opens.
  bool hasId, hasDomain;
  bool check;  // StartCheck, else SaveMonitor
  // When false, all five groups are unticked before the press.
  bool anyGroup;
  // The language file has no text for these keys, so the box shows the key itself and the test can
  // compare it.
  const char* key;
};

void PrintTo(const PreconditionCase& c, std::ostream* os) { *os << c.name; }

class Precondition : public OpsTest, public ::testing::WithParamInterface<PreconditionCase> {};

// An unmet precondition must stop the operation before its first visible effect: no request, no
// log line, not even the starting one, and no change in the file. What does change is the page and
// the focus, and that depends on which precondition failed.
TEST_P(Precondition, UnmetEndsWithItsMessageAndNothingElse) {
  const PreconditionCase& c = GetParam();
  std::string settings;
  if (c.hasId) settings += "serviceid=" + Scrambled("S-7") + "\r\n";
  if (c.hasDomain) settings += "domainname=" + Scrambled("mail.example.cn") + "\r\n";
  WriteSettings(settings);
  auto w = Open();
  // Read after Open, so the comparison at the end covers the button press alone.
  const std::string stored = Settings();
  // Qt reports a focus widget just for an active window, so this must come before the focus is set
  // and checked.
  ShowActive(*w);
  QWidget* page = c.check ? w->PageCheck : w->PageMonitor;
  QPushButton* button = c.check ? w->StartCheck : w->SaveMonitor;
  // Back on the particulars page the focus would return to Email by itself.
  w->Email->setFocus();
  w->Pages->setCurrentWidget(page);
  // The starting point for the focus check: if it is still here afterwards, the message did not
  // move it.
  button->setFocus();
  if (!c.anyGroup) {
    for (QCheckBox* box : {w->TestDNS, w->TestSMTP, w->TestPOP3, w->TestSend, w->TestRecv}) box->setChecked(false);
  }
  // A success is queued although no request is expected. One sent by mistake would be answered and
  // show up as a body and a second box.
  server_->Enqueue(Reply::Ok("OptMsg=done"));

  button->click();

  EXPECT_EQ(Boxes(), std::vector<std::string>{std::string("info:提示:") + c.key});
  // A missing application takes the user to the particulars page with the focus on DomainName. A
  // missing group leaves page and focus alone, since the boxes to tick are on the page already
  // shown.
  const bool registerFirst = std::string(c.key) == "register_first";
  EXPECT_EQ(w->Pages->currentWidget(), registerFirst ? w->PageInfo : page);
  EXPECT_EQ(FocusName(), registerFirst ? "DomainName" : button->objectName().toStdString());
  EXPECT_TRUE(Bodies().empty());
  EXPECT_TRUE(NewLog().empty());
  EXPECT_EQ(Settings(), stored);
}

// CheckWithoutApplicationNorGroup fails both preconditions and expects register_first, which fixes
// the order: the application is looked at before the groups.
INSTANTIATE_TEST_SUITE_P(
    Cases, Precondition,
    ::testing::Values(PreconditionCase{"CheckWithoutIdentifier", false, true, true, true, "register_first"},
                      PreconditionCase{"CheckWithoutDomain", true, false, true, true, "register_first"},
                      PreconditionCase{"CheckWithoutApplicationNorGroup", false, false, true, false, "register_first"},
                      PreconditionCase{"CheckWithoutGroup", true, true, true, false, "check_no_item"},
                      PreconditionCase{"MonitorWithoutIdentifier", false, true, false, true, "register_first"},
                      PreconditionCase{"MonitorWithoutDomain", true, false, false, true, "register_first"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refused, HTTP error, no connection: the same for every operation ----

struct Operation {
  const char* name;
  // A pointer to member, because the table is built before any window exists. The test applies it
  // to its own window to get the button.
  QPushButton* Ui_TMonitorStd::*button;
  const char* logHead;  // the start line is logHead + " ......"
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

// The register line in the log names the domain alone, even when an identifier is known; the other
// two begin with the identifier. All three heads rely on the S-7 and mail.example.cn of
// AcceptedSettings.
const Operation kRegister{"Register", &Ui_TMonitorStd::SaveInfo, "Register: mail.example.cn:"};
const Operation kCheck{"Check", &Ui_TMonitorStd::StartCheck, "ID: S-7 mail.example.cn: Check:"};
const Operation kMonitor{"Monitor", &Ui_TMonitorStd::SaveMonitor, "ID: S-7 mail.example.cn: Monitor:"};

// What every failed operation leaves as it was: the settings, the service
// identifier and the caption; one request went out.
class FailedOperation : public OpsTest {
 protected:
  // The controls are set to the opposite of the file: TestDNS is stored as 0 and then ticked,
  // Method is stored as 1 and then set to daily. An operation that stored its values despite the
  // failure would therefore alter the file.
  std::unique_ptr<TMonitorStd> OpenWithChanges() {
    // Changed check groups and schedule that a success would store.
    WriteSettings(AcceptedSettings() + "\r\nTestDNS=0\r\nMethod=1");
    auto w = Open();
    // The snapshots are taken before the controls are changed, so they hold the state that must
    // survive.
    stored_ = Settings();
    caption_ = w->windowTitle();
    w->TestDNS->setChecked(true);
    w->isDay->setChecked(true);
    return w;
  }
  // Called after the button press. The count of one also rules out a second attempt after the
  // failure.
  void ExpectNothingChanged(const TMonitorStd& w) {
    EXPECT_EQ(Bodies().size(), 1u);
    EXPECT_EQ(Settings(), stored_);
    EXPECT_EQ(AppServiceID, "S-7");
    EXPECT_EQ(w.windowTitle(), caption_);
  }
  std::string stored_;
  QString caption_;
};

// The service answered, but did not take the request: its message is shown
// and the reply (or the HTTP error) is logged.
struct ServiceFailure {
  const char* name;
  // A function rather than a value, so each test makes a fresh reply.
  Reply (*reply)();
  const char* box;
  // Receives the log head because the HTTP error closes with a line that repeats it, while a
  // refusal adds no closing line.
  std::vector<std::string> (*logTail)(const std::string& head);
};

void PrintTo(const ServiceFailure& f, std::ostream* os) { *os << f.name; }

// The error line wins over the OptMsg that follows it, and the part from # on is not shown:
// not_allowed#S-7 gives a box with not_allowed. The log keeps the reply in full.
const ServiceFailure kRefused{"Refused", [] { return Reply::Ok("error=not_allowed#S-7\r\nOptMsg=done"); },
                              "info:提示:not_allowed", [](const std::string&) {
                                return std::vector<std::string>{"Http response: ", "| error=not_allowed#S-7",
                                                                "| OptMsg=done"};
                              }};
// The user sees a fixed message key, whereas the body of the error reply goes to the log.
const ServiceFailure kHttpError{"HttpError", [] { return Reply::Status(503, "Service down"); },
                                "info:提示:register_http_error", [](const std::string& head) {
                                  return std::vector<std::string>{"Http Error Message: ", "| Service down",
                                                                  head + " failed!"};
                                }};

class AnsweredFailure : public FailedOperation,
                        public ::testing::WithParamInterface<std::tuple<Operation, ServiceFailure>> {};

// Runs each of the three operations against both failures, six tests in all. The expected log is
// the common start, made of the starting line and the visit, plus the tail belonging to the
// failure.
TEST_P(AnsweredFailure, ShowsTheMessageStoresNothingAndLogsTheReply) {
  const auto& [op, failure] = GetParam();
  auto w = OpenWithChanges();
  server_->Enqueue(failure.reply());

  ((*w).*op.button)->click();

  const std::string head = op.logHead;
  std::vector<std::string> log = {head + " ......", "visit: " + url_};
  for (const std::string& line : failure.logTail(head)) log.push_back(line);
  EXPECT_EQ(Boxes(), std::vector<std::string>{failure.box});
  EXPECT_EQ(NewLog(), log);
  ExpectNothingChanged(*w);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnsweredFailure,
                         ::testing::Combine(::testing::Values(kRegister, kCheck, kMonitor),
                                            ::testing::Values(kRefused, kHttpError)),
                         [](const auto& info) {
                           // Test names must be unique within the suite, so both parts are joined,
                           // as in RegisterRefused.
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// No reply at all: the transfer's failure reaches the general error report.
class TransportFailure : public FailedOperation, public ::testing::WithParamInterface<Operation> {};

// Unlike an answered failure, this one gives an error box with the product name as caption, and
// the log stops at the visit line without a closing line.
TEST_P(TransportFailure, ReachesTheErrorReportStoresNothingAndLogsTheVisit) {
  const Operation& op = GetParam();
  auto w = OpenWithChanges();
  server_->Enqueue(Reply::Hangup());

  ((*w).*op.button)->click();

  // The general error report, with the transfer's own message.
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::Error);
  EXPECT_EQ(boxes_[0].caption, U("Sorvane 标准版"));
  // The wording belongs to the transfer, so the test asks just that there is some.
  EXPECT_FALSE(boxes_[0].text.isEmpty());
  EXPECT_EQ(NewLog(), (std::vector<std::string>{std::string(op.logHead) + " ......", "visit: " + url_}));
  ExpectNothingChanged(*w);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportFailure, ::testing::Values(kRegister, kCheck, kMonitor),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- One exchange at a time ----

TEST_F(OpsTest, ButtonsPressedWhileAReplyIsAwaitedStartNothing) {
  WriteSettings(AcceptedSettings());
  auto w = Open();
  // The reply comes at 600 ms and the extra presses are due at 100 ms, which places them inside
  // the wait.
  server_->Enqueue(Reply::Ok("OptMsg=done").After(std::chrono::milliseconds(600)));
  // Must be scheduled before the click below, which does not return until its exchange is done.
  // With the window as context, Qt drops the call if the window is destroyed first.
  QTimer::singleShot(100, w.get(), [&] {
    w->SaveInfo->click();
    w->StartCheck->click();
    w->SaveMonitor->click();
  });

  w->StartCheck->click();

  // One body, one box and one set of log lines: the presses were dropped, not queued for later,
  // and this holds for the waiting button itself too.
  EXPECT_EQ(Bodies().size(), 1u);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"info:提示:done"});
  EXPECT_EQ(NewLog(), (std::vector<std::string>{"ID: S-7 mail.example.cn: Check: ......", "visit: " + url_,
                                                "Http response: ", "| OptMsg=done",
                                                "ID: S-7 mail.example.cn: Check: succeed!"}));
}
