#include "platform/MessageBox.h"

#include <QMessageBox>
#include <utility>

#include "platform/Gbk.h"

namespace {
MessageBox::Hook& CurrentHook() {
  static MessageBox::Hook hook;
  return hook;
}
}  // namespace

MessageBox::Answer MessageBox::Show(QWidget* owner, Kind kind, const std::string& text, const std::string& caption) {
  return Show(Request{kind, GbkToQString(caption), GbkToQString(text), owner});
}

MessageBox::Answer MessageBox::Show(const Request& request) {
  if (CurrentHook()) return CurrentHook()(request);

  QMessageBox box(request.owner);
  box.setWindowTitle(request.caption);
  box.setText(request.text);
  box.setTextFormat(Qt::PlainText);
  switch (request.kind) {
    case Kind::Information:
      box.setIcon(QMessageBox::Information);
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case Kind::YesNo:
      box.setIcon(QMessageBox::Information);
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      break;
    case Kind::Error:
      box.setIcon(QMessageBox::Critical);
      box.setStandardButtons(QMessageBox::Ok);
      break;
  }
  const int result = box.exec();
  if (request.kind != Kind::YesNo) return Answer::Ok;
  return result == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

void MessageBox::SetHook(Hook hook) { CurrentHook() = std::move(hook); }
