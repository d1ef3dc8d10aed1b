#include "notes/notes.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "common/StdComm.h"
#include "platform/ErrorReport.h"
#include "platform/Gbk.h"
#include "platform/Placement.h"
#include "platform/Shell.h"

TNotesF* NotesF = nullptr;

namespace {

using ErrorReport::Bind;

void SetCaption(QLabel* label, const std::string& gbk) {
  label->setText(GbkToQString(gbk));
  label->adjustSize();
}

// The "click here" hint keeps its place beside its link unless the link grew
// into it; then it moves along instead of being overwritten.
void KeepBeside(const QLabel* link, QLabel* hint, int designLeft) {
  constexpr int kGap = 6;
  hint->move(std::max(designLeft, link->x() + link->width() + kGap), hint->y());
}

constexpr int kQqHintLeft = 196;
constexpr int kMsnHintLeft = 278;

}  // namespace

TNotesF::TNotesF(QWidget* parent)
    : QWidget(parent, WindowDecoration::kNotice) {
  setupUi(this);
  setFixedSize(440, 168);
  // Closing hides it for the next notice; it never keeps the program running.
  setAttribute(Qt::WA_QuitOnClose, false);
  for (QLabel* label : findChildren<QLabel*>()) label->adjustSize();
  KeepBeside(qq, Label3, kQqHintLeft);
  KeepBeside(msn, Label5, kMsnHintLeft);

  Bind(this, known, &QPushButton::clicked, &TNotesF::knownClick);
  Bind(this, qq, &TLinkLabel::clicked, &TNotesF::qqClick);
  Bind(this, msn, &TLinkLabel::clicked, &TNotesF::msnClick);

  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen) CentreIn(this, screen->availableGeometry());
}

void TNotesF::SetNotice(const std::string& text) {
  SetCaption(infor, text);
  SetCaption(msn, SupportMsn);
  SetCaption(Phone, SupportPhone);
  SetCaption(qq, SupportQq);
  KeepBeside(qq, Label3, kQqHintLeft);
  KeepBeside(msn, Label5, kMsnHintLeft);
}

void TNotesF::knownClick() { close(); }

void TNotesF::qqClick() {
  Shell::Open(this, {"Open", "tencent://message/?uin=" + SupportQq, "/n", "", Shell::ShowMode::Maximized});
}

void TNotesF::msnClick() {
  Shell::Open(this, {"open", "IEXPLORE.EXE", "msnim:chat?contact=" + SupportMsn, std::nullopt,
                     Shell::ShowMode::Hidden});
}
