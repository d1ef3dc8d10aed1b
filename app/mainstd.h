#pragma once
#include <QMainWindow>
#include <functional>
#include <string>

#include "common/StdComm.h"
#include "exchange/HttpClient.h"
#include "ui_mainstd.h"

class TnewsF;

// The main window: four pages and a menu; creation is the program's start-up.
class TMonitorStd : public QMainWindow, public Ui::TMonitorStd {
  Q_OBJECT
 public:
  explicit TMonitorStd(QWidget* parent = nullptr);
  ~TMonitorStd() override;

  // The exchange with the service (see exchange/Exchange.h).
  bool getHTTPPostResp(HttpClient& client, const std::string& url, const std::string& body,
                       TStringList& lines);

  // Application (register).
  std::string InforChanged();
  std::string ServiceDesp();
  void ResetLocal(int dayHour, int weekHour, int weekDay);

  // Start-up information and the version check.
  void getOnlineMsg();
  // The exchanges of getOnlineMsg; a Cancel in the waiting window ends them.
  void OnlineExchanges(class StartupWait& wait);
  bool CheckNewVersion();

  HttpClient http;

 public slots:
  void N5Click();
  void V101Click();
  void N4Click();
  void N11Click();
  void N2Click();
  void QuitBntClick();
  void N7Click();

  void SaveInfoClick();
  void StartCheckClick();
  void SaveMonitorClick();
  void EnableMonitorClick();

  void WebSite1Click();
  void Label51Click();
  void Label52Click();
  void Label53Click();
  void Label54Click();
  void Label55Click();
  void Label56Click();
  void Label57Click();
  void SupportClick();
  void ContactUsClick();
  void msnsupportClick();
  void Help();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormDestroy();
  void ConnectHandlers();
  // Each input is named after the caption beside it, for assistive technology.
  void NameInputs();
  // Characters the user may type into an edit.
  static constexpr int kTypingLimit = 127;
  // A value from the settings file, shown whole even beyond the typing limit.
  static void ShowStored(class QLineEdit* edit, const QString& text);
  // Caption rule shared by creation and the application.
  void SetServiceCaption();
  void SetServiceCaption(const std::string& serviceIdLabel);
  // The version question: Yes opens the download page.
  void AskNewVersion(const std::string& version);
  void OpenWebPage(const std::string& address);
  // Texts of the edits, GBK.
  static std::string TextOf(const class QLineEdit* edit);
  // Select an item by index; an index outside the list leaves no selection.
  static void SelectItem(class QComboBox* box, int index);
  // Precondition of the check and the schedule: an accepted application.
  bool HasAcceptedApplication();
  // The exchange step of the application, the check and the monitor: logs
  // "<label>: ......", posts body, and on an HTTP error shows the message and
  // logs "<label>: failed!". keep sees the reply before the error convention
  // may end the operation. True when the caller stores and calls Outcome.
  bool RunExchange(const std::string& label, const std::string& body, TStringList& reply,
                   const std::function<void(const TStringList&)>& keep = {});
  // Shows the outcome of the reply and logs "<label>: succeed!".
  void Outcome(const std::string& label, const TStringList& reply);
};
