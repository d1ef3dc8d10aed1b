// The manual check and the monitoring schedule.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

#include "app/mainstd.h"
#include "log/uLogFile.h"
#include "notes/notes.h"
#include "service/Exchange.h"
#include "service/Outcome.h"

bool TMonitorStd::HasAcceptedApplication() {
  if (!AppDomain.empty() && !AppServiceID.empty()) return true;
  HintBox(this, "register_first");
  Pages->setCurrentIndex(0);
  DomainName->setFocus();
  return false;
}

void TMonitorStd::StartCheckClick() {
  // A click that reaches us while a reply is awaited starts nothing.
  if (ExchangeInProgress()) return;
  if (!HasAcceptedApplication()) return;
  if (!TestDNS->isChecked() && !TestSMTP->isChecked() && !TestPOP3->isChecked() && !TestSend->isChecked() &&
      !TestRecv->isChecked()) {
    HintBox(this, "check_no_item");
    return;
  }

  const std::string domain = Trim(TextOf(DomainName));
  const std::string id = Trim(AppServiceID);
  const std::string head = "ID: " + id + " " + domain;
  AppLog->WriteLog(head + ": Check: ......");

  auto flag = [](const char* name, const QCheckBox* box) {
    return std::string(name) + (box->isChecked() ? "=1&" : "=0&");
  };
  const std::string body = "DomainName=" + domain + "&ServiceID=" + id + "&" + flag("TestDNS", TestDNS) +
                           flag("TestSMTP", TestSMTP) + flag("TestPOP3", TestPOP3) + flag("TestSend", TestSend) +
                           flag("TestRecv", TestRecv) + "Operation=check";
  TStringList reply;
  if (!getHTTPPostResp(http, AppServiceURL, body, reply)) {
    HintBox(this, "register_http_error");
    AppLog->WriteLog(head + ": Check: failed!");
    return;
  }
  if (ServiceErrorShown(this, reply)) return;

  CfgIni->WriteBool(kSection, "TestDNS", TestDNS->isChecked());
  CfgIni->WriteBool(kSection, "TestSMTP", TestSMTP->isChecked());
  CfgIni->WriteBool(kSection, "TestPOP3", TestPOP3->isChecked());
  CfgIni->WriteBool(kSection, "TestSend", TestSend->isChecked());
  CfgIni->WriteBool(kSection, "TestRecv", TestRecv->isChecked());

  ShowOutcome(this, NotesF, reply);
  AppLog->WriteLog(head + ": Check: succeed!");
}

void TMonitorStd::SaveMonitorClick() {
  if (ExchangeInProgress()) return;
  if (!HasAcceptedApplication()) return;

  const std::string domain = Trim(TextOf(DomainName));
  const std::string id = Trim(AppServiceID);
  const std::string head = "ID: " + id + " " + domain;
  AppLog->WriteLog(head + ": Monitor: ......");

  // Indexes go out as they are: a list without a selection sends -1.
  const int dayTime = DayTime->currentIndex();
  const int weekTime = WeekTime->currentIndex();
  const int weekDay = WeekDay->currentIndex();
  std::string body = "DomainName=" + domain + "&ServiceID=" + id + "&";
  body += EnableMonitor->isChecked() ? "Enable=1&" : "Enable=0&";
  if (isDay->isChecked()) body += "Method=0&";
  if (isWeek->isChecked()) body += "Method=1&";
  body += "DayTime=" + std::to_string(dayTime) + "&WeekTime=" + std::to_string(weekTime) +
          "&WeekDay=" + std::to_string(weekDay) + "&Operation=monitor";

  TStringList reply;
  if (!getHTTPPostResp(http, AppServiceURL, body, reply)) {
    HintBox(this, "register_http_error");
    AppLog->WriteLog(head + ": Monitor: failed!");
    return;
  }
  if (ServiceErrorShown(this, reply)) return;

  CfgIni->WriteBool(kSection, "Enable", EnableMonitor->isChecked());
  CfgIni->WriteInteger(kSection, "DayTime", dayTime);
  CfgIni->WriteInteger(kSection, "WeekTime", weekTime);
  CfgIni->WriteInteger(kSection, "WeekDay", weekDay);
  if (isDay->isChecked()) CfgIni->WriteInteger(kSection, "Method", 0);
  if (isWeek->isChecked()) CfgIni->WriteInteger(kSection, "Method", 1);

  ShowOutcome(this, NotesF, reply);
  AppLog->WriteLog(head + ": Monitor: succeed!");
}
