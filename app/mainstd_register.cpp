// Application for the service: input checks, confirmations, the register
// exchange, and what an accepted application changes.
#include <QComboBox>
#include <QLineEdit>
#include <array>
#include <stdexcept>

#include "app/FormSettings.h"

#include "app/mainstd.h"
#include "log/uLogFile.h"
#include "notes/notes.h"
#include "platform/Ascii.h"
#include "platform/Gbk.h"
#include "platform/MessageBox.h"
#include "exchange/Exchange.h"
#include "exchange/Outcome.h"
#include "exchange/RequestBody.h"

namespace {

const std::string kFourSpaces = "    ";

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

  // The particulars as sent are the ones stored.
  std::array<std::string, FormSettings::kParticularCount> values;
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = Trim(TextOf(this->*FormSettings::kParticulars[i].control));
  const auto value = [&](QLineEdit* Ui::TMonitorStd::*control) -> const std::string& {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (FormSettings::kParticulars[i].control == control) return values[i];
    throw std::logic_error("control without a setting");
  };

  const RequestBody body = RequestBody()
                               .Add("DomainName", domain)
                               .Add("OldDomainName", Trim(AppDomain))
                               .Add("SMTPIp", value(&Ui::TMonitorStd::SMTPIp))
                               .Add("POP3Ip", value(&Ui::TMonitorStd::POP3Ip))
                               .Add("TestUser", value(&Ui::TMonitorStd::TestUser))
                               .Add("TestPass", value(&Ui::TMonitorStd::TestPass))
                               .Add("ServiceID", Trim(AppServiceID))
                               .Add("Email", email)
                               .Add("Qq", qq)
                               .Add("Msn", msn)
                               .Add("Phone", phone)
                               .Add("LinkMan", GbkToUtf8(value(&Ui::TMonitorStd::LinkMan)))
                               .Add("Operation", "register");
  const std::string label = "Register: " + domain;
  TStringList reply;
  // The identifier the service gave is kept even when it reports an error.
  const auto keepServiceId = [](const TStringList& lines) {
    const std::string serviceId = GetValueByKey("ServiceID", lines);
    if (serviceId.empty()) return;
    AppServiceID = serviceId;
    CfgIni->WriteString(kSection, SettingsKey::kServiceId, EncodeStr(serviceId));
  };
  if (!RunExchange(label, body.Text(), reply, keepServiceId)) return;

  AppDomain = domain;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const FormSettings::Particular& p = FormSettings::kParticulars[i];
    CfgIni->WriteString(kSection, p.key, p.scrambled ? EncodeStr(values[i]) : values[i]);
  }

  if (GetValueByKey("ResetLocal", reply) == "true") {
    const int dayHour = WholeNumber(GetValueByKey("DayTime", reply));
    const int weekHour = WholeNumber(GetValueByKey("WeekTime", reply));
    const int weekDay = WholeNumber(GetValueByKey("WeekDay", reply));
    ResetLocal(dayHour, weekHour, weekDay);
  }

  SetServiceCaption();
  SaveInfo->setText(GbkToQString(GuiText("bnt_testnow")));

  Outcome(label, reply);
}

std::string TMonitorStd::InforChanged() {
  const auto stored = [](const FormSettings::Particular& p) {
    const std::string text = CfgIni->ReadString(kSection, p.key, "");
    return p.scrambled ? DecodeStr(text) : text;
  };
  if (AppServiceID.empty() || stored(FormSettings::kParticulars[0]).empty()) return "";

  bool domainInfoChanged = false;
  bool emailChanged = false;
  for (const FormSettings::Particular& p : FormSettings::kParticulars) {
    if (p.compared == FormSettings::Compared::No) continue;
    if (SameIgnoringAsciiCase(stored(p), Trim(TextOf(this->*p.control)))) continue;
    (p.compared == FormSettings::Compared::Email ? emailChanged : domainInfoChanged) = true;
  }
  std::string text;
  if (domainInfoChanged) text = kFourSpaces + HintText("domain_infor_changed");
  if (emailChanged) {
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
  for (const FormSettings::CheckGroup& g : FormSettings::kCheckGroups) CfgIni->WriteBool(kSection, g.key, true);
  for (const FormSettings::CheckGroup& g : FormSettings::kCheckGroups) (this->*g.control)->setChecked(true);
  CfgIni->WriteBool(kSection, SettingsKey::kEnable, true);
  CfgIni->WriteInteger(kSection, SettingsKey::kDayTime, dayHour);
  CfgIni->WriteInteger(kSection, SettingsKey::kWeekTime, weekHour);
  CfgIni->WriteInteger(kSection, SettingsKey::kWeekDay, weekDay);
  CfgIni->WriteInteger(kSection, SettingsKey::kMethod, SettingsKey::kMethodDay);
  EnableMonitor->setChecked(true);
  SelectItem(DayTime, dayHour);
  SelectItem(WeekTime, weekHour);
  SelectItem(WeekDay, weekDay);
  isDay->setChecked(true);
  LastTime->setText(QStringLiteral("0000-00-00 00:00:00"));
}
