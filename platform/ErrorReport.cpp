/*
 * Shows a GBK error text in an error box over the active window, captioned with one shared title
 * that starts as kApplicationTitle and that SetApplicationTitle replaces for later reports.
 */
#include "platform/ErrorReport.h"

#include <QApplication>

#include "platform/Gbk.h"
#include "platform/MessageBox.h"

namespace {
QString& Title() {
  static QString title = QString::fromUtf8(ErrorReport::kApplicationTitle);
  return title;
}
}  // namespace

namespace ErrorReport {

QString ApplicationTitle() { return Title(); }

void SetApplicationTitle(const QString& title) { Title() = title; }

void Show(const std::string& text) {
  MessageBox::Show(MessageBox::Request{MessageBox::Kind::Error, Title(), GbkToQString(text),
                                       QApplication::activeWindow()});
}

}  // namespace ErrorReport
