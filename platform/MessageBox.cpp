#include "platform/MessageBox.h"

#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <utility>

#include "platform/Gbk.h"
#include "platform/Placement.h"

namespace {

// A message box takes its final size only as it is shown, after Qt has placed
// it by an estimate; it is centred again then, before it appears: over its
// owner (also an owner not shown yet, placed already), else on the screen.
class CentredBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    QRect area;
    if (const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
      area = owner->geometry();
    } else if (const QScreen* screen = this->screen()) {
      area = screen->availableGeometry();
    }
    if (area.isValid()) CentreIn(this, area);
  }
};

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

  CentredBox box(request.owner);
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
