#include "tests/ui/UiFixture.h"

#include <QLineEdit>
#include <utility>

#include "app/mainstd.h"
#include "common/StdComm.h"
#include "platform/Gbk.h"

void UiTest::SetUp() {
  dir_ = std::make_unique<TempWorkDir>();
  server_ = std::make_unique<TestServer>();
  server_->SetDefault(Reply::Status(500, "down for maintenance"));
  ServiceEndpoint = server_->Url("/Test/kt_pelto.php");
  MessageBox::SetHook([this](const MessageBox::Request& request) {
    boxes_.push_back(request);
    return request.kind == MessageBox::Kind::YesNo ? NextYesNoAnswer() : MessageBox::Answer::Ok;
  });
  Shell::SetHook([this](QWidget* owner, const Shell::Request& request) { shells_.push_back({owner, request}); });
}

void UiTest::AnswerYesNo(std::deque<MessageBox::Answer> answers, ThenAnswer then) {
  yesNoAnswers_ = std::move(answers);
  then_ = then;
}

MessageBox::Answer UiTest::NextYesNoAnswer() {
  if (yesNoAnswers_.empty()) return MessageBox::Answer::No;
  const MessageBox::Answer answer = yesNoAnswers_.front();
  if (yesNoAnswers_.size() > 1 || then_ == ThenAnswer::No) yesNoAnswers_.pop_front();
  return answer;
}

void UiTest::TearDown() {
  MessageBox::SetHook({});
  Shell::SetHook({});
  server_.reset();
  dir_.reset();
}

void UiTest::WriteSettings(const std::string& lines) const {
  dir_->WriteFile("velmar.ini", Utf8ToGbk("[system]\r\n" + lines + "\r\n"));
}

void UiTest::WriteLanguage(const std::string& text, const std::string& name) const {
  dir_->WriteFile("lang/" + name + ".ini", Utf8ToGbk(text));
}

void UiTest::TypeParticulars(TMonitorStd& w, const Particulars& p) {
  const std::pair<QLineEdit*, const std::string*> edits[] = {
      {w.DomainName, &p.domain}, {w.SMTPIp, &p.smtp}, {w.POP3Ip, &p.pop3},       {w.TestUser, &p.user},
      {w.TestPass, &p.pass},     {w.Email, &p.email}, {w.LinkMan, &p.linkman}, {w.Qq, &p.qq},
      {w.Msn, &p.msn},           {w.Phone, &p.phone}};
  for (const auto& [edit, text] : edits) edit->setText(QString::fromStdString(*text));
}


std::unique_ptr<TMonitorStd> UiTest::CreateMainWindow() { return std::make_unique<TMonitorStd>(); }

std::vector<MessageBox::Request> UiTest::BoxesOf(MessageBox::Kind kind) const {
  std::vector<MessageBox::Request> out;
  for (const auto& box : boxes_) {
    if (box.kind == kind) out.push_back(box);
  }
  return out;
}
