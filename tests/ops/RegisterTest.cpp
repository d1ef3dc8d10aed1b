// The application for the service: input checks, confirmations, the register
// request and what an accepted, refused or failed application leaves behind.

#include "notes/notes.h"
#include "platform/Gbk.h"
#include "tests/ops/OpsFixture.h"

namespace {

// The default tells an absent key from one stored with an empty value, a difference several tests
// below depend on.
std::string Setting(const char* key) { return TIniFile("./velmar.ini").ReadString(kSection, key, "(missing)"); }

// The caption while it shows no identifier. Once it does, " - ", the label from the language file
// and the identifier follow.
const char* const kProduct = "Sorvane Standard";

}  // namespace

// ---- Input checks ----

struct InputCase {
  const char* name;
  // Fields a case does not name keep their defaults, so each case spells out just what departs
  // from a valid application.
  Particulars typed;
  const char* key;    // nullptr: the input passes
  // Object name of the widget that gets the focus. It need not be the field at fault: a missing
  // contact sends the focus to Email.
  const char* focus;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class RegisterInput : public OpsTest, public ::testing::WithParamInterface<InputCase> {};

// A failing check must end the application before anything is sent, logged or stored. The one
// passing case takes the early return and expects a full exchange instead.
TEST_P(RegisterInput, FirstFailingCheckNamesItsKeyAndTakesTheFocus) {
  const InputCase& c = GetParam();
  auto w = Open();
  ShowActive(*w);
  TypeParticulars(*w, c.typed);
  // Puts the focus on the button first, so that finding it on a field afterwards shows that the
  // check moved it.
  w->SaveInfo->setFocus();
  server_->Enqueue(Reply::Ok("OptMsg=done"));

  w->SaveInfo->click();

  if (!c.key) {
    EXPECT_EQ(Bodies().size(), 1u);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"info:提示:done"});
    return;
  }
  EXPECT_EQ(Boxes(), std::vector<std::string>{std::string("info:提示:") + c.key});
  EXPECT_EQ(FocusName(), c.focus);
  EXPECT_TRUE(Bodies().empty());
  EXPECT_TRUE(NewLog().empty());
  // Settings also gives an empty string for an absent file, so this holds whether or not the file
  // exists.
  EXPECT_EQ(Settings(), "");
  EXPECT_EQ(AppDomain, "");
}

// Cases with two faults fix the order: a bad domain is reported before an empty email, and a bad
// Qq before a bad phone. The last case marks how loose the checks are. " .-. " passes as a domain
// because, once trimmed, it has a dot and no forbidden character, and "--1-" passes as a phone and
// is the contact that makes up for the empty Qq. An underscore is accepted in the email but not in
// the domain.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterInput,
    ::testing::Values(
        InputCase{"DomainBlank", {.domain = " \t "}, "domainname_is_null", "DomainName"},
        InputCase{"DomainWithoutDot", {.domain = "localhost"}, "domainname_format_error", "DomainName"},
        InputCase{"DomainUnderscore", {.domain = "mail_1.example.cn"}, "domainname_format_error", "DomainName"},
        InputCase{"DomainChinese", {.domain = "邮件.example.cn"}, "domainname_format_error", "DomainName"},
        InputCase{"DomainBeforeEmail", {.domain = "bad", .email = ""}, "domainname_format_error", "DomainName"},
        InputCase{"EmailBlank", {.email = "  "}, "email_is_null", "Email"},
        InputCase{"EmailWithoutDot", {.email = "admin@example"}, "email_format_error", "Email"},
        InputCase{"EmailPlus", {.email = "a+b@example.cn"}, "email_format_error", "Email"},
        InputCase{"NoContact", {.qq = " "}, "qq_msn_phone_is_null", "Email"},
        InputCase{"QqInnerBlank", {.qq = "12 34"}, "qq_format_error", "Qq"},
        InputCase{"QqBeforePhone", {.qq = "1a", .phone = "+86"}, "qq_format_error", "Qq"},
        InputCase{"MsnWithoutAt", {.msn = "msn_user.cn"}, "msn_format_error", "Msn"},
        InputCase{"PhoneBlank", {.phone = "010 1234"}, "phone_format_error", "Phone"},
        InputCase{"PhonePlus", {.phone = "+86-10-1234"}, "phone_format_error", "Phone"},
        InputCase{"PhoneBracket", {.phone = "(010)1234"}, "phone_format_error", "Phone"},
        InputCase{"DotsDashesUnderscoreAndDashedPhonePass",
                  {.domain = " .-. ", .email = "a_b@x.y", .qq = "", .phone = "--1-"}, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Confirmations ----

struct ConfirmCase {
  const char* name;
  bool accepted;  // an earlier application was accepted with the default particulars
  Particulars typed;
  // Texts of the questions in the order they are asked; the test adds the kind and caption.
  std::vector<std::string> questions;
  // A fragment is enough here, since the whole body is compared in the test of the first
  // application.
  const char* sent;  // part of the body
};

void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << c.name; }

class RegisterConfirm : public OpsTest, public ::testing::WithParamInterface<ConfirmCase> {};

// Checks which questions come up and that the request goes out once they are answered with Yes.
// The outcome box comes last, so the comparison also proves that no question follows the reply.
TEST_P(RegisterConfirm, QuestionsComeInOrderAndYesSends) {
  const ConfirmCase& c = GetParam();
  if (c.accepted) WriteSettings(AcceptedSettings());
  auto w = Open();
  TypeParticulars(*w, c.typed);
  // Two answers cover the longest case, ChangedThenSkipped; cases with fewer questions leave the
  // rest unused.
  AnswerYesNo({MessageBox::Answer::Yes, MessageBox::Answer::Yes});
  server_->Enqueue(Reply::Ok("OptMsg=done"));

  w->SaveInfo->click();

  std::vector<std::string> expected;
  for (const std::string& q : c.questions) expected.push_back("ask:提示:" + q);
  expected.push_back("info:提示:done");
  EXPECT_EQ(Boxes(), expected);
  ASSERT_EQ(Bodies().size(), 1u);
  EXPECT_NE(Bodies()[0].find(c.sent), std::string::npos) << Bodies()[0];
}

// Changes are looked for just when an earlier application exists. Case is ignored in the domain,
// the hosts and the password, and blanks around a host are too, but values are sent with the case
// as typed. An empty SMTP host skips SMTP and SEND, an empty POP3 host skips POP3 and RECV, and an
// empty user or password skips SEND and RECV. A check skipped for two reasons is listed once: no
// user and no POP3 host give POP3, SEND, RECV.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterConfirm,
    ::testing::Values(
        ConfirmCase{"FirstApplication", false, {}, {}, "DomainName=mail.example.cn&OldDomainName=&"},
        ConfirmCase{"NothingChanged", true, {}, {}, "&ServiceID=S-7&"},
        ConfirmCase{"OnlyTheCaseOfTheDomain", true, {.domain = "MAIL.Example.CN"}, {}, "DomainName=MAIL.Example.CN&"},
        ConfirmCase{"BlanksAndCaseOfHostsAndPassword",
                    true, {.smtp = " SMTP.example.cn ", .pop3 = "\tpop3.example.cn", .pass = "SECRET"}, {},
                    "&SMTPIp=SMTP.example.cn&POP3Ip=pop3.example.cn&"},
        ConfirmCase{"EmailOnly", true, {.email = "other@example.cn"}, {"Changed:\r\n\r\n    管理员邮箱.\r\n\r\n?"},
                    "&Email=other@example.cn&"},
        ConfirmCase{"TestAccountOnly", true, {.user = "tester2"}, {"Changed:\r\n\r\n    域名或测试信息.\r\n\r\n?"},
                    "&TestUser=tester2&"},
        ConfirmCase{"DomainAndEmail", true, {.domain = "new.example.cn", .email = "other@example.cn"},
                    {"Changed:\r\n\r\n    域名或测试信息;\r\n    管理员邮箱.\r\n\r\n?"},
                    "DomainName=new.example.cn&OldDomainName=mail.example.cn&"},
        ConfirmCase{"ChangedThenSkipped", true, {.smtp = ""},
                    {"Changed:\r\n\r\n    域名或测试信息.\r\n\r\n?", "Skipped:\r\n\r\n    SMTP\r\n    SEND\r\n\r\n?"},
                    "&SMTPIp=&"},
        // Only an empty box skips checks; blanks are sent as an empty value.
        ConfirmCase{"SmtpOnlyBlanks", false, {.smtp = "   "}, {}, "&SMTPIp=&"},
        ConfirmCase{"NoPop3", false, {.pop3 = ""}, {"Skipped:\r\n\r\n    POP3\r\n    RECV\r\n\r\n?"}, "&POP3Ip=&"},
        ConfirmCase{"NoPassword", false, {.pass = ""}, {"Skipped:\r\n\r\n    SEND\r\n    RECV\r\n\r\n?"},
                    "&TestPass=&"},
        ConfirmCase{"NoUserNoPop3", false, {.pop3 = "", .user = ""},
                    {"Skipped:\r\n\r\n    POP3\r\n    SEND\r\n    RECV\r\n\r\n?"}, "&TestUser=&"},
        ConfirmCase{"NothingToTest", false, {.smtp = "", .pop3 = "", .user = "", .pass = ""},
                    {"Skipped:\r\n\r\n    SMTP\r\n    POP3\r\n    SEND\r\n    RECV\r\n\r\n?"},
                    "&SMTPIp=&POP3Ip=&TestUser=&TestPass=&"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoCase {
  const char* name;
  bool accepted;
  // Used up in order, one for each question.
  std::deque<MessageBox::Answer> answers;
  // How many questions are reached before the No ends the application.
  std::size_t questions;
};

void PrintTo(const NoCase& c, std::ostream* os) { *os << c.name; }

class RegisterNo : public OpsTest, public ::testing::WithParamInterface<NoCase> {};

// The typed particulars call for both questions, a changed domain and an empty SMTP host. A No to
// the first must therefore keep the second from being asked, and a No to the second must undo the
// effect of the earlier Yes.
TEST_P(RegisterNo, EndsTheApplicationWithNothingSentLoggedOrStored) {
  const NoCase& c = GetParam();
  if (c.accepted) WriteSettings(AcceptedSettings());
  auto w = Open();
  const std::string settings = Settings();
  const QString caption = w->windowTitle();
  TypeParticulars(*w, {.domain = "new.example.cn", .smtp = ""});
  AnswerYesNo(c.answers);
  // The queued reply carries a new identifier, so a request sent in spite of the No would also
  // show in the settings and the caption.
  server_->Enqueue(Reply::Ok("ServiceID=S-9\r\nOptMsg=done"));

  w->SaveInfo->click();

  EXPECT_EQ(BoxesOf(MessageBox::Kind::YesNo).size(), c.questions);
  // Equal to the count of questions, so no message box of another kind was shown.
  EXPECT_EQ(boxes_.size(), c.questions);
  EXPECT_TRUE(Bodies().empty());
  EXPECT_TRUE(NewLog().empty());
  EXPECT_EQ(Settings(), settings);
  EXPECT_EQ(w->windowTitle(), caption);
}

// The first application has nothing to compare with, so its first question is already the one
// about skipped checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterNo,
    ::testing::Values(NoCase{"ToTheChange", true, {MessageBox::Answer::No}, 1},
                      NoCase{"ToTheSkippedChecks", true, {MessageBox::Answer::Yes, MessageBox::Answer::No}, 2},
                      NoCase{"ToTheSkippedChecksOfAFirstApplication", false, {MessageBox::Answer::No}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The request and an accepted application ----

TEST_F(OpsTest, FirstApplicationThenReApplication) {
  auto w = Open();
  // Blanks around the domain, password and contact person show the trimming, while the inner blank
  // and the characters &, = and % in the password show that nothing else is altered.
  TypeParticulars(*w, {.domain = " mail.example.cn ",
            .user = "测试员",
            .pass = " p&ss=1 %+ ",
            .linkman = " 张三 ",
            .msn = "m@example.cn",
            .phone = "010-1234"});
  server_->Enqueue(Reply::Ok("ServiceID=S-1024\r\nOptMsg=apply_ok"));

  w->SaveInfo->click();

  // No escaping; the test account in GBK, the contact person in UTF-8.
  const std::string first = "DomainName=mail.example.cn&OldDomainName=&SMTPIp=smtp.example.cn&POP3Ip=pop3.example.cn"
                            "&TestUser=" + Utf8ToGbk("测试员") +
                            "&TestPass=p&ss=1 %+&ServiceID=&Email=admin@example.cn&Qq=12345&Msn=m@example.cn"
                            "&Phone=010-1234&LinkMan=张三&Operation=register";
  EXPECT_EQ(Bodies(), std::vector<std::string>{first});
  // The whole file is compared, so the order of the keys counts as well. Both names are stored in
  // GBK here, although the contact person was sent in UTF-8. The password is stored trimmed, as it
  // was sent.
  EXPECT_EQ(Settings(), "[system]\r\n"
                        "serviceid=" + Scrambled("S-1024") + "\r\n"
                        "domainname=" + Scrambled("mail.example.cn") + "\r\n"
                        "pop3ip=pop3.example.cn\r\n"
                        "smtpip=smtp.example.cn\r\n"
                        "testuser=" + Utf8ToGbk("测试员") + "\r\n"
                        "testpass=" + Scrambled("p&ss=1 %+") + "\r\n"
                        "email=" + Scrambled("admin@example.cn") + "\r\n"
                        "linkman=" + Utf8ToGbk("张三") + "\r\n"
                        "qq=12345\r\n"
                        "msn=m@example.cn\r\n"
                        "phone=010-1234\r\n");
  EXPECT_EQ(AppServiceID, "S-1024");
  EXPECT_EQ(AppDomain, "mail.example.cn");
  EXPECT_EQ(w->windowTitle(), U("Sorvane Standard - 服务编号: S-1024"));
  // The button text changes from applying to testing once an application has been accepted.
  EXPECT_EQ(w->SaveInfo->text(), U("立即测试"));
  EXPECT_EQ(Boxes(), std::vector<std::string>{"info:提示:apply_ok"});
  EXPECT_EQ(NewLog(), (std::vector<std::string>{"Register: mail.example.cn: ......", "visit: " + url_,
                                                "Http response: ", "| ServiceID=S-1024", "| OptMsg=apply_ok",
                                                "Register: mail.example.cn: succeed!"}));

  // The same button applies again, with the identifier and the old domain.
  server_->Clear();
  boxes_.clear();
  w->DomainName->setText("new.example.cn");
  // The changed domain raises one question. No check is skipped, so one answer is enough.
  AnswerYesNo({MessageBox::Answer::Yes});
  server_->Enqueue(Reply::Ok("OptMsg=reapply_ok"));

  w->SaveInfo->click();

  ASSERT_EQ(Bodies().size(), 1u);
  // The first 66 characters run up to the start of the SMTP host and cover both domains: the new
  // one from the edit box and the old one from the accepted application.
  EXPECT_EQ(Bodies()[0].substr(0, 66), "DomainName=new.example.cn&OldDomainName=mail.example.cn&SMTPIp=smt");
  EXPECT_NE(Bodies()[0].find("&ServiceID=S-1024&Email="), std::string::npos);
  EXPECT_EQ(Setting("domainname"), Scrambled("new.example.cn"));
  // The second reply names no identifier, so the one from the first must survive.
  EXPECT_EQ(Setting("serviceid"), Scrambled("S-1024"));
  EXPECT_EQ(AppDomain, "new.example.cn");
  EXPECT_EQ(w->windowTitle(), U("Sorvane Standard - 服务编号: S-1024"));
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"ask:提示:Changed:\r\n\r\n    域名或测试信息.\r\n\r\n?",
                                               "info:提示:reapply_ok"}));
  EXPECT_EQ(NewLog().back(), "Register: new.example.cn: succeed!");
}

// The identifier is stored before the error line is acted on, so a refusal still leaves it in the
// file and in AppServiceID. The domain, the caption and the button text remain as for a client
// that has not applied.
TEST_F(OpsTest, IdentifierOfARefusedApplicationIsKeptAndNothingElse) {
  auto w = Open();
  TypeParticulars(*w, {});
  // The reply also holds an OptMsg, which must not be shown because the error takes precedence.
  // The part from # on is cut from the message but kept in the log.
  server_->Enqueue(Reply::Ok("ServiceID=S-9\r\nerror=domain_taken#mail.example.cn\r\nOptMsg=apply_ok"));

  w->SaveInfo->click();

  EXPECT_EQ(Settings(), "[system]\r\nserviceid=" + Scrambled("S-9") + "\r\n");
  EXPECT_EQ(AppServiceID, "S-9");
  EXPECT_EQ(AppDomain, "");
  EXPECT_EQ(w->windowTitle(), kProduct);
  EXPECT_EQ(w->SaveInfo->text(), U("申请开通"));
  EXPECT_EQ(Boxes(), std::vector<std::string>{"info:提示:domain_taken"});
  EXPECT_EQ(NewLog(), (std::vector<std::string>{"Register: mail.example.cn: ......", "visit: " + url_,
                                                "Http response: ", "| ServiceID=S-9",
                                                "| error=domain_taken#mail.example.cn", "| OptMsg=apply_ok"}));
}

// A reply without any line has no error either, so it counts as accepted: the particulars are
// stored, the button text changes and the log ends with success. The message is empty as no OptMsg
// was given.
TEST_F(OpsTest, EmptyReplyStoresTheParticularsAndShowsAnEmptyMessage) {
  auto w = Open();
  TypeParticulars(*w, {});
  server_->Enqueue(Reply::Ok(""));

  w->SaveInfo->click();

  // Absent rather than empty: without an identifier in the reply no such line is written.
  EXPECT_EQ(Setting("serviceid"), "(missing)");
  EXPECT_EQ(Setting("domainname"), Scrambled("mail.example.cn"));
  EXPECT_EQ(Setting("qq"), "12345");
  EXPECT_EQ(AppServiceID, "");
  EXPECT_EQ(w->windowTitle(), kProduct);  // no identifier known
  EXPECT_EQ(w->SaveInfo->text(), U("立即测试"));
  EXPECT_EQ(Boxes(), std::vector<std::string>{"info:提示:"});
  // The empty body still gives one continuation line, which reads as "| " with nothing after it.
  EXPECT_EQ(NewLog(), (std::vector<std::string>{"Register: mail.example.cn: ......", "visit: " + url_,
                                                "Http response: ", "| ", "Register: mail.example.cn: succeed!"}));
}

// The notice window takes the place of the message box and shows the support number beside the
// text. The application itself is logged as a success.
TEST_F(OpsTest, ApplicationUnderReviewOpensTheNoticeAndEnds) {
  TNotesF notes;
  // Must be set before the click, since the reply handled there opens the window through this
  // global.
  NotesF = &notes;
  auto w = Open();
  SupportQq = "10086";
  TypeParticulars(*w, {});
  server_->Enqueue(Reply::Ok("ServiceID=S-3\r\nOptMsg=waiting_for_checking"));

  w->SaveInfo->click();

  EXPECT_TRUE(notes.isVisible());
  EXPECT_EQ(notes.infor->text(), U("正在审核"));
  EXPECT_EQ(notes.qq->text(), "10086");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(NewLog().back(), "Register: mail.example.cn: succeed!");
}

// ---- Local reset asked for by the service ----

struct ResetCase {
  const char* name;
  const char* reply;
  bool reset;
  // Kept as strings because a number is stored as received, even when it has no item in its list.
  std::string dayTime, weekTime, weekDay;  // as stored after a reset
  // Differ from the stored numbers when these lie outside the lists: 24 is stored for the day
  // hour, but no item is selected and the index is -1.
  int dayItem, weekHourItem, weekDayItem;  // selected items after a reset
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class RegisterReset : public OpsTest, public ::testing::WithParamInterface<ResetCase> {};

// A reset writes all five groups and the schedule, and brings the controls into line with them.
// The success message, the caption and the closing log line must still follow, whether or not a
// reset took place.
TEST_P(RegisterReset, TrueResetsChecksAndScheduleBeforeTheOutcome) {
  const ResetCase& c = GetParam();
  // Each line here differs from what a reset gives, and TestSMTP, TestPOP3 and TestSend are
  // absent. Both an omitted write and an unwanted one can therefore be seen.
  WriteSettings("TestDNS=0\r\nTestRecv=0\r\nEnable=0\r\nMethod=1\r\nDayTime=5\r\nWeekTime=9\r\nWeekDay=2");
  auto w = Open();
  TypeParticulars(*w, {});
  server_->Enqueue(Reply::Ok(std::string("ServiceID=S-5\r\n") + c.reply + "\r\nOptMsg=done"));

  w->SaveInfo->click();

  EXPECT_EQ(Boxes(), std::vector<std::string>{"info:提示:done"});
  EXPECT_EQ(w->windowTitle(), U("Sorvane Standard - 服务编号: S-5"));
  EXPECT_EQ(NewLog().back(), "Register: mail.example.cn: succeed!");
  const std::vector<std::string> stored = {Setting("TestDNS"), Setting("TestSMTP"), Setting("TestPOP3"),
                                           Setting("TestSend"), Setting("TestRecv"), Setting("Enable"),
                                           Setting("Method"),   Setting("DayTime"),  Setting("WeekTime"),
                                           Setting("WeekDay")};
  // Without a reset the file keeps its old values, absent keys stay absent and the controls still
  // show what was loaded at the start.
  if (!c.reset) {
    EXPECT_EQ(stored, (std::vector<std::string>{"0", "(missing)", "(missing)", "(missing)", "0", "0", "1", "5", "9",
                                                "2"}));
    EXPECT_FALSE(w->TestDNS->isChecked());
    EXPECT_FALSE(w->EnableMonitor->isChecked());
    EXPECT_TRUE(w->isWeek->isChecked());
    EXPECT_EQ(w->LastTime->text(), "-");
    return;
  }
  // The first five are the groups, then Enable and Method, so a reset means everything ticked,
  // monitoring on and a daily schedule.
  EXPECT_EQ(stored, (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "0", c.dayTime, c.weekTime, c.weekDay}));
  for (QCheckBox* box : {w->TestDNS, w->TestSMTP, w->TestPOP3, w->TestSend, w->TestRecv, w->EnableMonitor})
    EXPECT_TRUE(box->isChecked()) << box->objectName().toStdString();
  // The stored Enable=0 had greyed out the schedule, so the reset has to enable these controls
  // again as well as tick the box.
  for (QWidget* control : std::initializer_list<QWidget*>{w->isDay, w->isWeek, w->DayTime, w->WeekDay, w->WeekTime})
    EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
  EXPECT_TRUE(w->isDay->isChecked());
  EXPECT_FALSE(w->isWeek->isChecked());
  EXPECT_EQ(w->DayTime->currentIndex(), c.dayItem);
  EXPECT_EQ(w->WeekTime->currentIndex(), c.weekHourItem);
  EXPECT_EQ(w->WeekDay->currentIndex(), c.weekDayItem);
  // The time of the last check goes from "-" to a zero stamp, which tells a reset from a client
  // without any result.
  EXPECT_EQ(w->LastTime->text(), "0000-00-00 00:00:00");
}

// Numbers missing from the reply count as 0. The word true is compared with its case, so "True"
// resets nothing; the remaining columns of that case are not looked at, because the test returns
// early.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterReset,
    ::testing::Values(
        ResetCase{"WithTheThreeNumbers", "ResetLocal=true\r\nDayTime=3\r\nWeekTime=22\r\nWeekDay=6", true, "3", "22",
                  "6", 3, 22, 6},
        ResetCase{"WithoutNumbers", "ResetLocal=true", true, "0", "0", "0", 0, 0, 0},
        ResetCase{"NumbersOutsideTheLists", "ResetLocal=true\r\nDayTime=24\r\nWeekTime=-1\r\nWeekDay=7", true, "24",
                  "-1", "7", -1, -1, -1},
        ResetCase{"OtherCaseOfTrue", "ResetLocal=True\r\nDayTime=3\r\nWeekTime=22\r\nWeekDay=6", false, "", "", "",
                  0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The particulars are stored before the numbers are converted, and the numbers are converted
// before any part of the reset is stored. WeekTime=x1 therefore leaves the application saved, but
// even DayTime=3, which does convert, is not written.
TEST_F(OpsTest, NumberThatDoesNotConvertStopsAfterTheParticularsAreStored) {
  WriteSettings("TestDNS=0\r\nEnable=0");
  auto w = Open();
  TypeParticulars(*w, {});
  server_->Enqueue(Reply::Ok("ServiceID=S-5\r\nResetLocal=true\r\nDayTime=3\r\nWeekTime=x1\r\nOptMsg=done"));

  w->SaveInfo->click();

  // The failure ends in the general error report, with the product name as caption, and takes the
  // place of the "done" message.
  EXPECT_EQ(Boxes(), std::vector<std::string>{"error:Sorvane 标准版:'x1' is not a valid integer value"});
  EXPECT_EQ(Setting("serviceid"), Scrambled("S-5"));
  // Present but empty, which shows that the particulars were written to the end.
  EXPECT_EQ(Setting("phone"), "");  // the last particular
  EXPECT_EQ(Setting("TestDNS"), "0");
  EXPECT_EQ(Setting("DayTime"), "(missing)");
  EXPECT_FALSE(w->TestDNS->isChecked());
  // The domain in memory is already the new one, while the caption and the button text, updated
  // later, keep their old state.
  EXPECT_EQ(AppDomain, "mail.example.cn");
  EXPECT_EQ(w->windowTitle(), kProduct);
  EXPECT_EQ(w->SaveInfo->text(), U("申请开通"));
  // The log stops at the reply: the closing success line belongs to the steps that were not
  // reached.
  EXPECT_EQ(NewLog().back(), "| OptMsg=done");
}
