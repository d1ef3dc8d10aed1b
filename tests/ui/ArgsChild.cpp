// The real program start with the user's command line handed through, for
// the test that the program reads no options. Once the window is up it
// writes what Qt made of the start to $SORVANE_ARGS_REPORT and closes it.

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include "app/Program.h"
#include "common/StdComm.h"
#include "platform/MessageBox.h"
#include "platform/Shell.h"

namespace {

void ReportAndClose() {
  // Timers also fire during start-up's exchanges; wait for the window.
  bool shown = false;
  for (QWidget* top : QApplication::topLevelWidgets()) shown = shown || top->isVisible();
  if (!shown) {
    QTimer::singleShot(10, ReportAndClose);
    return;
  }
  QFile out(qEnvironmentVariable("SORVANE_ARGS_REPORT"));
  if (out.open(QIODevice::WriteOnly)) {
    const QStringList lines = {
        "arguments=" + QCoreApplication::arguments().mid(1).join(' '),
        "platform=" + QGuiApplication::platformName(),
        "direction=" + QString(QGuiApplication::layoutDirection() == Qt::RightToLeft ? "rtl" : "ltr"),
        "stylesheet=" + qApp->styleSheet(),
        "style=" + QApplication::style()->name(),
    };
    out.write(lines.join('\n').toUtf8() + '\n');
  }
  for (QWidget* top : QApplication::topLevelWidgets()) top->close();
}

void WhenTheLoopRuns() { QTimer::singleShot(0, ReportAndClose); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(WhenTheLoopRuns)

int main(int argc, char** argv) {
  ServiceEndpoint = qEnvironmentVariable("SORVANE_ARGS_SERVICE").toStdString();
  MessageBox::SetHook([](const MessageBox::Request& request) {
    return request.kind == MessageBox::Kind::YesNo ? MessageBox::Answer::No : MessageBox::Answer::Ok;
  });
  Shell::SetHook([](QWidget*, const Shell::Request&) {});
  return ProgramMain(argc, argv);
}
