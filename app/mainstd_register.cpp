// Application for the service: input checks, confirmations, the register
// exchange, and what an accepted application changes.
#include <QComboBox>
#include <QLineEdit>

#include "app/mainstd.h"
#include "log/uLogFile.h"
#include "notes/notes.h"
#include "platform/Gbk.h"
#include "platform/MessageBox.h"
#include "service/Exchange.h"
#include "service/Outcome.h"

namespace {

const std::string kFourSpaces = "    ";

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A whole decimal number; empty gives 0. Anything else is a conversion error.
int ToInteger(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) throw std::runtime_error("'" + text + "' is not a valid integer value");
  long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') throw std::runtime_error("'" + text + "' is not a valid integer value");
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) throw std::runtime_error("'" + text + "' is not a valid integer value");
  }
  if (negative) value = -value;
  if (value > 2147483647LL) throw std::runtime_error("'" + text + "' is not a valid integer value");
  return static_cast<int>(value);
}

}  // namespace

void TMonitorStd::SaveInfoClick() {
  // A click that reaches us while a reply is awaited starts nothing.
  if (ExchangeInProgress()) return;
  const std::string domain = Trim(TextOf(DomainName));
  const std::string email = Trim(TextOf(Email));
  const std::string qq = Trim(TextOf(Qq));
  const std::string msn = Trim(TextOf(Msn));
  const std::string phone = Trim(TextOf(Phone));

  struct Check {
    bool failed;
    const char* key;
    QLineEdit* focus;
  };
  const Check checks[] = {
      {domain.empty(), "domainname_is_null", DomainName},
      {!IsDomainName(domain), "domainname_format_error", DomainName},
      {email.empty(), "email_is_null", Email},
      {!IsEmailAddr(email), "email_format_error", Email},
      {qq.empty() && msn.empty() && phone.empty(), "qq_msn_phone_is_null", Email},
      {!qq.empty() && !IsDigitStr(qq), "qq_format_error", Qq},
      {!msn.empty() && !IsEmailAddr(msn), "msn_format_error", Msn},
      {!phone.empty() && !IsPhoneNo(phone), "phone_format_error", Phone},
  };
  for (const Check& check : checks) {
    if (check.failed) {
      HintBox(this, check.key);
      check.focus->setFocus();
      return;
    }
  }

  const std::string changed = InforChanged();
  if (!changed.empty() &&
      MessageBox::Show(this, MessageBox::Kind::YesNo, changed, HintText("hint")) != MessageBox::Answer::Yes)
    return;

  const std::string skipped = ServiceDesp();
  if (!skipped.empty()) {
    const std::string text = FormatText(HintText("service_check_infor"), "\r\n\r\n" + skipped + "\r\n");
    if (MessageBox::Show(this, MessageBox::Kind::YesNo, text, HintText("hint")) != MessageBox::Answer::Yes)
      return;
  }

  AppLog->WriteLog("Register: " + domain + ": ......");

  const std::string smtp = Trim(TextOf(SMTPIp));
  const std::string pop3 = Trim(TextOf(POP3Ip));
  const std::string user = Trim(TextOf(TestUser));
  const std::string pass = Trim(TextOf(TestPass));
  const std::string linkman = Trim(TextOf(LinkMan));

  const std::string body = "DomainName=" + domain + "&OldDomainName=" + Trim(AppDomain) + "&SMTPIp=" + smtp +
                           "&POP3Ip=" + pop3 + "&TestUser=" + user + "&TestPass=" + pass +
                           "&ServiceID=" + Trim(AppServiceID) + "&Email=" + email + "&Qq=" + qq +
                           "&Msn=" + msn + "&Phone=" + phone + "&LinkMan=" + GbkToUtf8(linkman) +
                           "&Operation=register";
  TStringList reply;
  if (!getHTTPPostResp(http, AppServiceURL, body, reply)) {
    HintBox(this, "register_http_error");
    AppLog->WriteLog("Register: " + domain + ": failed!");
    return;
  }

  const std::string serviceId = GetValueByKey("ServiceID", reply);
  if (!serviceId.empty()) {
    AppServiceID = serviceId;
    CfgIni->WriteString(kSection, "serviceid", EncodeStr(serviceId));
  }

  if (ServiceErrorShown(this, reply)) return;

  AppDomain = domain;
  CfgIni->WriteString(kSection, "domainname", EncodeStr(domain));
  CfgIni->WriteString(kSection, "pop3ip", pop3);
  CfgIni->WriteString(kSection, "smtpip", smtp);
  CfgIni->WriteString(kSection, "testuser", user);
  CfgIni->WriteString(kSection, "testpass", EncodeStr(pass));
  CfgIni->WriteString(kSection, "email", EncodeStr(email));
  CfgIni->WriteString(kSection, "linkman", linkman);
  CfgIni->WriteString(kSection, "qq", qq);
  CfgIni->WriteString(kSection, "msn", msn);
  CfgIni->WriteString(kSection, "phone", phone);

  if (GetValueByKey("ResetLocal", reply) == "true") {
    const int dayHour = ToInteger(GetValueByKey("DayTime", reply));
    const int weekHour = ToInteger(GetValueByKey("WeekTime", reply));
    const int weekDay = ToInteger(GetValueByKey("WeekDay", reply));
    ResetLocal(dayHour, weekHour, weekDay);
  }

  SetServiceCaption();
  SaveInfo->setText(GbkToQString(GuiText("bnt_testnow")));

  ShowOutcome(this, NotesF, reply);
  AppLog->WriteLog("Register: " + domain + ": succeed!");
}

std::string TMonitorStd::InforChanged() {
  const std::string storedDomain = DecodeStr(CfgIni->ReadString(kSection, "domainname", ""));
  const std::string storedPop3 = CfgIni->ReadString(kSection, "pop3ip", "");
  const std::string storedSmtp = CfgIni->ReadString(kSection, "smtpip", "");
  const std::string storedUser = CfgIni->ReadString(kSection, "testuser", "");
  const std::string storedPass = DecodeStr(CfgIni->ReadString(kSection, "testpass", ""));
  const std::string storedEmail = DecodeStr(CfgIni->ReadString(kSection, "email", ""));

  if (AppServiceID.empty() || storedDomain.empty()) return "";

  std::string text;
  if (!SameIgnoringAsciiCase(storedDomain, Trim(TextOf(DomainName))) ||
      !SameIgnoringAsciiCase(storedPop3, Trim(TextOf(POP3Ip))) ||
      !SameIgnoringAsciiCase(storedSmtp, Trim(TextOf(SMTPIp))) ||
      !SameIgnoringAsciiCase(storedUser, Trim(TextOf(TestUser))) ||
      !SameIgnoringAsciiCase(storedPass, Trim(TextOf(TestPass)))) {
    text = kFourSpaces + HintText("domain_infor_changed");
  }
  if (!SameIgnoringAsciiCase(storedEmail, Trim(TextOf(Email)))) {
    if (!text.empty()) text += ";\r\n";
    text += kFourSpaces + HintText("email_changed");
  }
  if (text.empty()) return "";
  text += ".\r\n";
  return FormatText(HintText("test_info_changed"), "\r\n\r\n" + text + "\r\n");
}

std::string TMonitorStd::ServiceDesp() {
  const bool noSmtp = TextOf(SMTPIp).empty();
  const bool noPop3 = TextOf(POP3Ip).empty();
  const bool noAccount = TextOf(TestUser).empty() || TextOf(TestPass).empty();
  std::string list;
  auto add = [&list](const char* key) { list += kFourSpaces + HintText(key) + "\r\n"; };
  if (noSmtp) add("not_check_smtp");
  if (noPop3) add("not_check_pop3");
  if (noSmtp || noAccount) add("not_check_send");
  if (noPop3 || noAccount) add("not_check_recv");
  return list;
}

void TMonitorStd::ResetLocal(int dayHour, int weekHour, int weekDay) {
  for (const char* key : {"TestDNS", "TestSMTP", "TestPOP3", "TestSend", "TestRecv"})
    CfgIni->WriteBool(kSection, key, true);
  for (QCheckBox* box : {TestDNS, TestSMTP, TestPOP3, TestSend, TestRecv}) box->setChecked(true);
  CfgIni->WriteBool(kSection, "Enable", true);
  CfgIni->WriteInteger(kSection, "DayTime", dayHour);
  CfgIni->WriteInteger(kSection, "WeekTime", weekHour);
  CfgIni->WriteInteger(kSection, "WeekDay", weekDay);
  CfgIni->WriteInteger(kSection, "Method", 0);
  EnableMonitor->setChecked(true);
  SelectItem(DayTime, dayHour);
  SelectItem(WeekTime, weekHour);
  SelectItem(WeekDay, weekDay);
  isDay->setChecked(true);
  LastTime->setText(QStringLiteral("0000-00-00 00:00:00"));
}
