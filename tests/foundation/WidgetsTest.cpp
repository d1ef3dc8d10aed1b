// The real message boxes and the clickable label.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include "platform/LinkLabel.h"
#include "platform/MessageBox.h"

namespace {

// The fields stand in the order in which ShowAndPress fills them. The defaults, no icon and no
// parent, match none of the expected cases, so a box that was never seen fails the checks.
struct Seen {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QString title, text;
  Qt::TextFormat format = Qt::AutoText;
  QWidget* parent = nullptr;
};

// Shows the box for real, looks at it while it is open and presses `press`.
MessageBox::Answer ShowAndPress(const MessageBox::Request& request, QMessageBox::StandardButton press,
                                Seen& seen) {
  // Show returns only when the box is closed, so the look and the click must come from a timer
  // that runs in the box's own event loop. It is started before Show for that reason.
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The first ticks may come before the box is up; the timer just tries again 10 ms later.
    if (!box) return;
    poll.stop();
    seen = {box->icon(), box->standardButtons(), box->windowTitle(), box->text(), box->textFormat(),
            box->parentWidget()};
    // `press` must be one of the box's buttons, as button() gives null for others. The state is
    // copied first, because the click closes the box.
    box->button(press)->click();
  });
  poll.start();
  return MessageBox::Show(request);
}

TEST(MessageBoxWindow, KindsMapToIconsAndButtons) {
  QWidget owner;
  const struct {
    MessageBox::Kind kind;
    QMessageBox::StandardButton press;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    MessageBox::Answer answer;
  } cases[] = {
      {MessageBox::Kind::Information, QMessageBox::Ok, QMessageBox::Information, QMessageBox::Ok,
       MessageBox::Answer::Ok},
      {MessageBox::Kind::YesNo, QMessageBox::Yes, QMessageBox::Information, QMessageBox::Yes | QMessageBox::No,
       MessageBox::Answer::Yes},
      {MessageBox::Kind::YesNo, QMessageBox::No, QMessageBox::Information, QMessageBox::Yes | QMessageBox::No,
       MessageBox::Answer::No},
      {MessageBox::Kind::Error, QMessageBox::Ok, QMessageBox::Critical, QMessageBox::Ok, MessageBox::Answer::Ok},
  };
  for (const auto& c : cases) {
    Seen seen;
    // The markup in the text must come back literally, with the format set to plain text; Qt's
    // automatic format would render it bold.
    const auto answer = ShowAndPress({c.kind, "Caption", "<b>not markup</b>", &owner}, c.press, seen);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.icon, c.icon);
    EXPECT_EQ(seen.buttons, c.buttons);
    EXPECT_EQ(seen.title, "Caption");
    EXPECT_EQ(seen.text, "<b>not markup</b>");
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(seen.parent, &owner);
  }
}

// Sends a press and a release at `at`, in the widget's coordinates, straight to the widget. It
// need not be shown, and the point may lie outside it. The release carries NoButton as its state,
// since by then no button is held.
void Release(QWidget& w, QPoint at, Qt::MouseButton button) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w.mapToGlobal(at), button, button, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &press);
  QApplication::sendEvent(&w, &release);
}

TEST(LinkLabel, LooksLikeALinkAndReportsLeftClicksInside) {
  TLinkLabel label;
  label.setText("<b>12345</b>");
  label.resize(100, 20);
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(Qt::blue));
  EXPECT_TRUE(label.font().underline());
  EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);

  int clicks = 0;
  QObject::connect(&label, &TLinkLabel::clicked, [&] { ++clicks; });
  Release(label, {10, 10}, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  Release(label, {10, 10}, Qt::RightButton);
  // x = 150 lies beyond the label's width of 100.
  Release(label, {150, 10}, Qt::LeftButton);  // released outside
  EXPECT_EQ(clicks, 1);
}

}  // namespace
