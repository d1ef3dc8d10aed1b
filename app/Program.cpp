#include "app/Program.h"

#include <QApplication>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/Application.h"
#include "app/mainstd.h"
#include "common/StdComm.h"
#include "notes/notes.h"
#include "platform/ErrorReport.h"
#include "platform/InstanceGuard.h"
#include "platform/MessageBox.h"
#include "platform/QtTranslations.h"

namespace {

std::function<void()>& RaiseObserver() {
  static std::function<void()> observer;
  return observer;
}

// The program takes no options: Qt sees the program name only, so options of
// its own (-stylesheet, -reverse, -platform ...) have no effect either. The
// platform plugin stays selectable through QT_QPA_PLATFORM.
int& QtArgc() {
  static int argc = 1;
  return argc;
}

char** QtArgv(char** argv) {
  static char* args[] = {nullptr, nullptr};
  static char fallback[] = "sorvane";
  args[0] = argv && argv[0] ? argv[0] : fallback;
  return args;
}

std::string OwnExecutable() {
  std::error_code ec;
  const auto path = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace

void SetRaiseObserver(std::function<void()> observer) { RaiseObserver() = std::move(observer); }

int ProgramMain(int, char** argv) {
  // Outlives the guard, whose socket needs it.
  std::unique_ptr<TApplication> ownApp;
  InstanceGuard guard("hkOneCopy");
  AppExeName = OwnExecutable();
  const InstanceGuard::Result instance = guard.Acquire();

  // Message boxes and the local socket need the application object.
  if (!QApplication::instance()) ownApp = std::make_unique<TApplication>(QtArgc(), QtArgv(argv));
  InstallQtTranslations(LanguageSetting());

  if (instance == InstanceGuard::Result::AlreadyRunning) {
    const std::string caption = StartHint("hint");
    const std::string text = StartHint("program_is_already_run");
    MessageBox::Show(nullptr, MessageBox::Kind::Information, text, caption);
    guard.RequestRaise();
    return 0;
  }

  ErrorReport::SetApplicationTitle(QString::fromUtf8(ErrorReport::kApplicationTitle));
  auto* mainWindow = new TMonitorStd;
  NotesF = new TNotesF(mainWindow);
  // Without the lock another instance may be listening already; leave its socket alone.
  if (instance == InstanceGuard::Result::First) {
    guard.Listen([mainWindow] {
      // A minimised window stays minimised.
      mainWindow->raise();
      mainWindow->activateWindow();
      if (RaiseObserver()) RaiseObserver()();
    });
  }
  mainWindow->show();
  QApplication::exec();

  delete NotesF;
  NotesF = nullptr;
  delete mainWindow;
  return 0;
}
