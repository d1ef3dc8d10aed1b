// Start-up information from the service, the version check, and the links
// to support and to the maker's pages.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app/mainstd.h"
#include "app/StartupWait.h"
#include "app/newsForm.h"
#include "common/Maker.h"
#include "common/SettingsKeys.h"
#include "log/uLogFile.h"
#include "platform/Gbk.h"
#include "platform/MessageBox.h"
#include "platform/Shell.h"
#include "exchange/Exchange.h"
#include "exchange/RequestBody.h"

namespace {
// The three start-up requests share their first two fields.
std::string StartupBody(const std::string& domain, const std::string& operation) {
  return RequestBody().Add("DomainName", domain).Add("ServiceID", Trim(AppServiceID)).Add("Operation", operation).Text();
}

// Word wrapping looks for a break on the rest of a line for every row it
// makes, so a very long line without one would hold the window for minutes.
// Such text wraps anywhere instead; usual news keeps its word wrap.
void ShowNewsText(QPlainTextEdit* box, const QString& text) {
  constexpr qsizetype kLongLine = 4096;
  qsizetype run = 0;
  bool longLine = false;
  for (const QChar c : text) {
    run = (c == u'\n' || c == u'\r') ? 0 : run + 1;
    if (run > kLongLine) {
      longLine = true;
      break;
    }
  }
  box->setWordWrapMode(longLine ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
  box->setPlainText(text);
}
}  // namespace

void TMonitorStd::getOnlineMsg() {
  StartupWait wait(this, http);
  try {
    OnlineExchanges(wait);
  } catch (const EHttpCancelled&) {
    if (!wait.Cancelled()) throw;
  }
  if (wait.Cancelled()) AppLog->WriteLog("Start-up exchanges cancelled by the user");
}

void TMonitorStd::OnlineExchanges(StartupWait& wait) {
  const std::string domain = Trim(TextOf(DomainName));
  TStringList reply;
  // A Cancel that came as the reply arrived still ends the start-up exchanges.
  const auto post = [&](const char* operation) {
    const bool replied = getHTTPPostResp(http, AppServiceURL, StartupBody(domain, operation), reply);
    if (wait.Cancelled()) throw EHttpCancelled("The exchange was cancelled");
    return replied;
  };

  if (post("checkversion")) {
    const std::string version = GetValueByKey("version", reply);
    if (!version.empty() && version != AppVersion) {
      wait.Pause();
      AskNewVersion(version);
      wait.Resume();
    }

    SupportQq = GetValueByKey("Qq", reply);
    SupportMsn = GetValueByKey("Msn", reply);
    SupportEmail = GetValueByKey("Email", reply);
    SupportPhone = GetValueByKey("Phone", reply);

    struct Contact {
      const std::string& value;
      QLabel* label;
      const char* key;
    };
    const Contact contacts[] = {{SupportPhone, ContactPhone, SettingsKey::kSupportPhone},
                                {SupportQq, ContactUs, SettingsKey::kSupportQq},
                                {SupportMsn, msnsupport, SettingsKey::kSupportMsn},
                                {SupportEmail, Support, SettingsKey::kSupportEmail}};
    for (const Contact& c : contacts) {
      if (c.value.empty()) continue;
      c.label->setText(GbkToQString(c.value));
      CfgIni->WriteString(kSection, c.key, EncodeStr(c.value));
    }
  }

  if (!AppDomain.empty() && !AppServiceID.empty() && post("monitorinfor")) {
    std::string lastTime = GetValueByKey("LastTime", reply);
    if (lastTime.empty()) lastTime = "0000-00-00 00:00:00";
    LastTime->setText(GbkToQString(lastTime));
  }

  if (post("getnews")) {
    wait.Pause();
    const std::string newsId = GetValueByKey("NewsID", reply);
    const std::string storedId = CfgIni->ReadString(kSection, SettingsKey::kNewsId, SettingsKey::kNewsIdDefault);
    std::string text = GetValueByKey("News", reply);
    for (std::size_t i = 2; i < reply.size(); ++i) text += "\r\n" + reply[i];
    const QString shown = GbkToQString(text);
    ShowNewsText(News, shown);
    if (!newsId.empty() && newsId != storedId) {
      CfgIni->WriteString(kSection, SettingsKey::kNewsId, newsId);
      auto* window = new TnewsF(this);
      ShowNewsText(window->news, shown);
      window->move(10, 10);
      window->show();
    }
  }
}

bool TMonitorStd::CheckNewVersion() {
  const std::string body = StartupBody(Trim(TextOf(DomainName)), "checkversion");
  TStringList reply;
  if (!getHTTPPostResp(http, AppServiceURL, body, reply)) {
    HintBox(this, "register_http_error");
    AppLog->WriteLog("checkversion: failed!");
    return false;
  }
  const std::string version = GetValueByKey("version", reply);
  if (!version.empty() && version != AppVersion) {
    AskNewVersion(version);
    return true;
  }
  HintBox(this, "no_new_version");
  return false;
}

void TMonitorStd::N7Click() {
  // A command that reaches us while a reply is awaited starts nothing.
  if (ExchangeInProgress()) return;
  CheckNewVersion();
}

void TMonitorStd::AskNewVersion(const std::string& version) {
  const std::string text = FormatText(HintText("new_version"), version);
  if (MessageBox::Show(this, MessageBox::Kind::YesNo, text, HintText("hint")) == MessageBox::Answer::Yes)
    OpenWebPage(Maker::kDownloadPage);
}

void TMonitorStd::OpenWebPage(const std::string& address) {
  Shell::Open(this, {"Open", address + Maker::kFromQuery, "/n", "", Shell::ShowMode::Maximized});
}

void TMonitorStd::WebSite1Click() { OpenWebPage(Maker::kHomePage); }
void TMonitorStd::Label57Click() { OpenWebPage(Maker::kHomePage); }
void TMonitorStd::Label51Click() { OpenWebPage(Maker::kServicePages[0]); }
void TMonitorStd::Label52Click() { OpenWebPage(Maker::kServicePages[1]); }
void TMonitorStd::Label53Click() { OpenWebPage(Maker::kServicePages[2]); }
void TMonitorStd::Label54Click() { OpenWebPage(Maker::kServicePages[3]); }
void TMonitorStd::Label55Click() { OpenWebPage(Maker::kServicePages[4]); }
void TMonitorStd::Label56Click() { OpenWebPage(Maker::kServicePages[5]); }
void TMonitorStd::Help() { OpenWebPage(Maker::kHelpPage); }

void TMonitorStd::SupportClick() {
  // A placeholder that does not fit the identifier is an error, reported before any link opens.
  const std::string subject = FormatOneText(HintText("support_subject"), AppServiceID);
  Shell::Open(this, {"Open", "mailto:" + SupportEmail + "?subject=" + subject, "/n", "",
                     Shell::ShowMode::Maximized});
}

void TMonitorStd::ContactUsClick() {
  Shell::Open(this, {"open", "tencent://message/?uin=" + SupportQq, std::nullopt, std::nullopt,
                     Shell::ShowMode::Maximized});
}

void TMonitorStd::msnsupportClick() {
  Shell::Open(this, {"open", "IEXPLORE.EXE", "msnim:chat?contact=" + SupportMsn, std::nullopt,
                     Shell::ShowMode::Hidden});
}
