// The manual check and the monitoring schedule.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <algorithm>
#include <iterator>

#include "app/FormSettings.h"
#include "app/mainstd.h"
#include "log/uLogFile.h"
#include "notes/notes.h"
#include "exchange/Exchange.h"
#include "exchange/Outcome.h"
#include "exchange/RequestBody.h"

bool TMonitorStd::HasAcceptedApplication() {
  if (!AppDomain.empty() && !AppServiceID.empty()) return true;
  HintBox(this, "register_first");
  Pages->setCurrentIndex(0);
  DomainName->setFocus();
  return false;
}

bool TMonitorStd::RunExchange(const std::string& label, const std::string& body, TStringList& reply,
                              const std::function<void(const TStringList&)>& keep) {
  AppLog->WriteLog(label + ": ......");
  if (!getHTTPPostResp(http, AppServiceURL, body, reply)) {
    HintBox(this, "register_http_error");
    AppLog->WriteLog(label + ": failed!");
    return false;
  }
  if (keep) keep(reply);
  return !ServiceErrorShown(this, reply);
}

void TMonitorStd::Outcome(const std::string& label, const TStringList& reply) {
  ShowOutcome(this, NotesF, reply);
  AppLog->WriteLog(label + ": succeed!");
}

void TMonitorStd::StartCheckClick() {
  // A click that reaches us while a reply is awaited starts nothing.
  if (ExchangeInProgress()) return;
  if (!HasAcceptedApplication()) return;
  const auto isChecked = [this](const FormSettings::CheckGroup& g) { return (this->*g.control)->isChecked(); };
  if (std::none_of(std::begin(FormSettings::kCheckGroups), std::end(FormSettings::kCheckGroups), isChecked)) {
    HintBox(this, "check_no_item");
    return;
  }

  const std::string domain = Trim(TextOf(DomainName));
  const std::string id = Trim(AppServiceID);
  RequestBody body;
  body.Add("DomainName", domain).Add("ServiceID", id);
  for (const FormSettings::CheckGroup& g : FormSettings::kCheckGroups) body.AddFlag(g.key, isChecked(g));
  body.Add("Operation", "check");

  const std::string label = "ID: " + id + " " + domain + ": Check";
  TStringList reply;
  if (!RunExchange(label, body.Text(), reply)) return;

  for (const FormSettings::CheckGroup& g : FormSettings::kCheckGroups) CfgIni->WriteBool(kSection, g.key, isChecked(g));
  Outcome(label, reply);
}

void TMonitorStd::SaveMonitorClick() {
  if (ExchangeInProgress()) return;
  if (!HasAcceptedApplication()) return;

  const std::string domain = Trim(TextOf(DomainName));
  const std::string id = Trim(AppServiceID);
  // Indexes go out as they are: a list without a selection sends -1.
  const int dayTime = DayTime->currentIndex();
  const int weekTime = WeekTime->currentIndex();
  const int weekDay = WeekDay->currentIndex();
  RequestBody body;
  body.Add("DomainName", domain).Add("ServiceID", id).AddFlag(SettingsKey::kEnable, EnableMonitor->isChecked());
  if (isDay->isChecked()) body.Add(SettingsKey::kMethod, SettingsKey::kMethodDay);
  if (isWeek->isChecked()) body.Add(SettingsKey::kMethod, SettingsKey::kMethodWeek);
  body.Add(SettingsKey::kDayTime, dayTime).Add(SettingsKey::kWeekTime, weekTime).Add(SettingsKey::kWeekDay, weekDay);
  body.Add("Operation", "monitor");

  const std::string label = "ID: " + id + " " + domain + ": Monitor";
  TStringList reply;
  if (!RunExchange(label, body.Text(), reply)) return;

  CfgIni->WriteBool(kSection, SettingsKey::kEnable, EnableMonitor->isChecked());
  CfgIni->WriteInteger(kSection, SettingsKey::kDayTime, dayTime);
  CfgIni->WriteInteger(kSection, SettingsKey::kWeekTime, weekTime);
  CfgIni->WriteInteger(kSection, SettingsKey::kWeekDay, weekDay);
  if (isDay->isChecked()) CfgIni->WriteInteger(kSection, SettingsKey::kMethod, SettingsKey::kMethodDay);
  if (isWeek->isChecked()) CfgIni->WriteInteger(kSection, SettingsKey::kMethod, SettingsKey::kMethodWeek);

  Outcome(label, reply);
}
