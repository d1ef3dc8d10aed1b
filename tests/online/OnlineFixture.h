#pragma once
// Fixture of the start-up information and link suites: the window fixture
// plus a question hook that answers from a script and notes how many
// requests the service had seen when each box came up, a language file,
// and helpers to read what reached the service, the settings and the log.

#include <QApplication>
#include <QTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/mainstd.h"
#include "common/StdComm.h"
#include "platform/Gbk.h"
#include "tests/support/LogRead.h"
#include "tests/support/Scrambled.h"
#include "tests/ui/UiFixture.h"

// GBK texts that a test expects, written in UTF-8.
inline std::string G(const char* utf8) { return Utf8ToGbk(utf8); }

inline const char* const kLanguage =
    "[PRODUCT]\r\nproductname=Sorvane 标准版 V%s\r\nserviceid=服务编号\r\n"
    "[HINT]\r\nhint=提示\r\n"
    "new_version=发现新版本 %s，是否现在下载？\r\n"
    "no_new_version=已是最新版本。\r\n"
    "register_http_error=与服务的连接失败。\r\n"
    "support_subject=技术支持 - 服务编号: %s\r\n"
    "[GUI]\r\nbnt_testnow=重新申请\r\n";

inline std::string StartupBody(const std::string& domain, const std::string& id, const char* operation) {
  return "DomainName=" + domain + "&ServiceID=" + id + "&Operation=" + operation;
}

inline void Click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

class OnlineTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // This suite carries the program's version resource.
    savedExe_ = AppExeName;
    AppExeName = "/proc/self/exe";
    version_ = GetAppVersion();
    dir_->MakeDir("logs");
    MessageBox::SetHook([this](const MessageBox::Request& request) {
      boxes_.push_back(request);
      requestsAtBox_.push_back(server_->Requests().size());
      return request.kind == MessageBox::Kind::YesNo ? NextYesNoAnswer() : MessageBox::Answer::Ok;
    });
  }
  void TearDown() override {
    AppExeName = savedExe_;
    UiTest::TearDown();
  }

  // Answers to the coming yes/no questions; the last one answers all later ones.
  void Answer(std::deque<MessageBox::Answer> answers) { AnswerYesNo(std::move(answers), ThenAnswer::TheLastAgain); }

  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const Request& r : server_->Requests()) out.push_back(r.body);
    return out;
  }

  // The settings file as UTF-8 text; empty when there is none.
  std::string SettingsText() const {
    return dir_->Exists("velmar.ini") ? GbkToUtf8(dir_->ReadFile("velmar.ini")) : std::string();
  }

  std::string LogText() const { return LogBytes(dir_->Path() + "/logs"); }

  std::string version_;  // the running client's version
  std::vector<std::size_t> requestsAtBox_;

 private:
  std::string savedExe_;
};
