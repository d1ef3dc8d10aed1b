#include "tests/ui/UiFixture.h"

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
    if (request.kind != MessageBox::Kind::YesNo) return MessageBox::Answer::Ok;
    if (yesNoAnswers_.empty()) return MessageBox::Answer::No;
    const MessageBox::Answer answer = yesNoAnswers_.front();
    yesNoAnswers_.pop_front();
    return answer;
  });
  Shell::SetHook([this](QWidget* owner, const Shell::Request& request) { shells_.push_back({owner, request}); });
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

std::unique_ptr<TMonitorStd> UiTest::CreateMainWindow() { return std::make_unique<TMonitorStd>(); }

std::vector<MessageBox::Request> UiTest::BoxesOf(MessageBox::Kind kind) const {
  std::vector<MessageBox::Request> out;
  for (const auto& box : boxes_) {
    if (box.kind == kind) out.push_back(box);
  }
  return out;
}
