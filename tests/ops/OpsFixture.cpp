/*
 * Gives the service operation suites a window in a known state and turns what an operation leaves
 * behind into plain strings that can be compared whole. SetUp lays out the directory, Open creates
 * the window and discards the traces of its start, and the readers then report what came after.
 * Requests and boxes are cleared for this, but the log file stays, so Open records its line count
 * and NewLog skips that many.
 */
#include "tests/ops/OpsFixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <filesystem>
#include <regex>

#include "notes/notes.h"
#include "platform/Gbk.h"
#include "tests/support/LogRead.h"

std::string AcceptedSettings() {
  return "serviceid=" + Scrambled("S-7") + "\r\n" +
         "domainname=" + Scrambled("mail.example.cn") + "\r\n" +
         "pop3ip=pop3.example.cn\r\n"
         "smtpip=smtp.example.cn\r\n"
         "testuser=tester\r\n"
         "testpass=" + Scrambled("secret") + "\r\n" +
         "email=" + Scrambled("admin@example.cn") + "\r\n" +
         "qq=12345";
}

void ShowActive(TMonitorStd& w) {
  w.show();
  w.activateWindow();
  // On failure this leaves the helper, not the test that called it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

std::string FocusName() {
  const QWidget* focus = QApplication::focusWidget();
  return focus ? focus->objectName().toStdString() : "(none)";
}

void OpsTest::SetUp() {
  UiTest::SetUp();
  dir_->MakeDir("logs");
  WriteLanguage(kLanguage);
  url_ = server_->Url("/Test/kt_pelto.php");
}

void OpsTest::TearDown() {
  // Tests point this at a window on their own stack, which is gone by now.
  NotesF = nullptr;
  UiTest::TearDown();
}

std::unique_ptr<TMonitorStd> OpsTest::Open() {
  auto w = CreateMainWindow();
  server_->Clear();
  boxes_.clear();
  // Taken last, after creation has written its own lines.
  logStart_ = AllLog().size();
  return w;
}

std::vector<std::string> OpsTest::AllLog() const {
  const std::vector<std::filesystem::path> files = LogFiles(dir_->Path() + "/logs");
  EXPECT_EQ(files.size(), 1u) << "one log file of the day";
  if (files.empty()) return {};
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(Pelto\d{8}001\.Log)")))
      << files[0].filename();
  const std::string text = dir_->ReadFile("logs/" + files[0].filename().string());
  EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) << "the last line is ended";

  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splitting the GBK bytes first is sound, as CR and LF do not occur inside a GBK character. Text
  // after the last line break would be skipped, hence the check above.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = GbkToQString(text.substr(start, end - start)).toStdString();
    std::smatch m;
    if (std::regex_search(line, m, stamp)) {
      // Keeps what follows the stamp.
      lines.push_back(m.suffix());
    } else {
      EXPECT_FALSE(lines.empty()) << "the file begins with a stamped line";
      lines.push_back("| " + line);
    }
  }
  return lines;
}

std::vector<std::string> OpsTest::NewLog() const {
  std::vector<std::string> all = AllLog();
  // The minimum keeps the range valid should the log have become shorter.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(logStart_, all.size())), all.end()};
}

std::vector<std::string> OpsTest::Bodies() const {
  std::vector<std::string> bodies;
  for (const Request& request : server_->Requests()) bodies.push_back(request.body);
  return bodies;
}

std::string OpsTest::Settings() const { return dir_->Exists("velmar.ini") ? dir_->ReadFile("velmar.ini") : ""; }

std::vector<std::string> OpsTest::Boxes() const {
  std::vector<std::string> out;
  for (const MessageBox::Request& box : boxes_) {
    const char* kind = box.kind == MessageBox::Kind::Information ? "info"
                       : box.kind == MessageBox::Kind::YesNo     ? "ask"
                                                                 : "error";
    out.push_back(std::string(kind) + ":" + box.caption.toStdString() + ":" + box.text.toStdString());
  }
  return out;
}
