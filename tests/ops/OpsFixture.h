#pragma once
// Fixture of the service operation suites: the main window of a working
// directory that has a logs folder and a language file, opened with its
// start-up exchanges turned down and then forgotten, so that a test sees only
// what its own operation sent, showed, stored and logged.

#include <memory>
#include <string>
#include <vector>

#include "app/mainstd.h"
#include "tests/support/Scrambled.h"
#include "tests/ui/UiFixture.h"

// The texts below, as the language file gives them (UTF-8 here).
inline constexpr const char* kLanguage =
    "[PRODUCT]\r\n"
    "serviceid=服务编号\r\n"
    "[HINT]\r\n"
    "hint=提示\r\n"
    "test_info_changed=Changed:%s?\r\n"
    "domain_infor_changed=域名或测试信息\r\n"
    "email_changed=管理员邮箱\r\n"
    "service_check_infor=Skipped:%s?\r\n"
    "not_check_smtp=SMTP\r\n"
    "not_check_pop3=POP3\r\n"
    "not_check_send=SEND\r\n"
    "not_check_recv=RECV\r\n"
    "waiting_for_checking=正在审核\r\n"
    "[GUI]\r\n"
    "bnt_testnow=立即测试\r\n";

// Settings of a client whose application "S-7" for mail.example.cn was
// accepted with the default particulars (section lines, UTF-8).
std::string AcceptedSettings();

// Shows the window active offscreen, so that the input focus is observable.
void ShowActive(TMonitorStd& w);
// objectName of the application's focus widget.
std::string FocusName();

class OpsTest : public UiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<TMonitorStd> Open();

  // The log as a reader sees it, from the first line after Open: the message
  // of each time-stamped line, and "| " + line for a line that carries on the
  // message above it. Every stamped line is checked for its stamp.
  std::vector<std::string> NewLog() const;
  std::vector<std::string> Bodies() const;  // request bodies since Open
  std::string Settings() const;             // velmar.ini bytes, empty when absent
  // Kind and text of every box since Open, e.g. "info:提示:text" (UTF-8).
  std::vector<std::string> Boxes() const;

  std::string url_;  // the endpoint, as "visit: " names it

 private:
  std::vector<std::string> AllLog() const;
  std::size_t logStart_ = 0;
};
