#pragma once
// Fixture of the window suites: a fresh working directory, a loopback service
// that turns every start-up exchange down with an HTTP error (which start-up
// passes over in silence), and hooks that record message boxes and shell
// requests instead of showing or running them.

#include <gtest/gtest.h>

#include <QString>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/MessageBox.h"
#include "platform/Shell.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"

class TMonitorStd;
class QWidget;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

inline QString U(const char* utf8) { return QString::fromUtf8(utf8); }

struct ShellRecord {
  QWidget* owner;
  Shell::Request request;
};

// What a user types into page 0; the defaults make a valid application.
struct Particulars {
  std::string domain = "mail.example.cn";
  std::string smtp = "smtp.example.cn";
  std::string pop3 = "pop3.example.cn";
  std::string user = "tester";
  std::string pass = "secret";
  std::string email = "admin@example.cn";
  std::string linkman{};
  std::string qq = "12345";
  std::string msn{};
  std::string phone{};
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Lines of section "system" (UTF-8 here, GBK in the file).
  void WriteSettings(const std::string& lines) const;
  // A whole language file (UTF-8 here, GBK in the file).
  void WriteLanguage(const std::string& text, const std::string& name = "ch") const;

  std::unique_ptr<TMonitorStd> CreateMainWindow();
  // Types every particular into its edit (UTF-8 texts).
  static void TypeParticulars(TMonitorStd& w, const Particulars& p);

  std::vector<MessageBox::Request> BoxesOf(MessageBox::Kind kind) const;

  // What answers the Yes/No questions once the given answers are used up.
  enum class ThenAnswer { No, TheLastAgain };
  // Answers to the coming Yes/No questions, in order.
  void AnswerYesNo(std::deque<MessageBox::Answer> answers, ThenAnswer then = ThenAnswer::No);
  // The answer to a Yes/No question now being asked (for hooks of derived fixtures).
  MessageBox::Answer NextYesNoAnswer();

  std::unique_ptr<TempWorkDir> dir_;
  std::unique_ptr<TestServer> server_;
  std::vector<MessageBox::Request> boxes_;
  std::vector<ShellRecord> shells_;

 private:
  std::deque<MessageBox::Answer> yesNoAnswers_;
  ThenAnswer then_ = ThenAnswer::No;
};
