// The client's start as the program makes it (single-instance guard,
// application object, main window with its whole creation and the start-up
// exchanges, notice window), up to the main window shown; then it ends.
//
//   sorvane-bench-probe --url URL
//
// Any message box counts as a failed run (exit 4): a run that shows one did
// not make the start-up the benchmark means to time.

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/Application.h"
#include "app/mainstd.h"
#include "bench/ExposeWait.h"
#include "common/StdComm.h"
#include "notes/notes.h"
#include "platform/ErrorReport.h"
#include "platform/InstanceGuard.h"
#include "platform/MessageBox.h"

int main(int argc, char** argv) {
  std::string url;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--url") url = argv[i + 1];
  }
  if (url.empty()) {
    std::cerr << "usage: sorvane-bench-probe --url URL\n";
    return 2;
  }
  ServiceEndpoint = url;

  int boxes = 0;
  MessageBox::SetHook([&boxes](const MessageBox::Request& r) {
    ++boxes;
    std::cerr << "sorvane-bench-probe: message box \"" << r.caption.toStdString() << "\": " << r.text.toStdString()
              << "\n";
    return r.kind == MessageBox::Kind::YesNo ? MessageBox::Answer::No : MessageBox::Answer::Ok;
  });

  InstanceGuard guard("hkOneCopy");
  std::error_code ec;
  AppExeName = std::filesystem::canonical("/proc/self/exe", ec).string();
  if (guard.Acquire() == InstanceGuard::Result::AlreadyRunning) {
    std::cerr << "sorvane-bench-probe: another instance holds the guard\n";
    return 3;
  }

  TApplication app(argc, argv);
  ErrorReport::SetApplicationTitle(QString::fromUtf8("Sorvane 标准版"));
  auto mainWindow = std::make_unique<TMonitorStd>();
  NotesF = new TNotesF;
  guard.Listen([] {});
  const int rc = bench::ShowUntilExposed(*mainWindow);

  delete NotesF;
  NotesF = nullptr;
  mainWindow.reset();
  return boxes > 0 ? 4 : rc;
}
