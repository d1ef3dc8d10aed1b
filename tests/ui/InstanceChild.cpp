// A first instance for the single-instance tests: the real program start,
// with boxes answered at once and marker files that the test watches.
//   ui_instance_child <marker folder> <service URL>

#include <QTimer>
#include <fstream>
#include <string>

#include "app/Application.h"
#include "app/Program.h"
#include "common/StdComm.h"
#include "platform/MessageBox.h"
#include "platform/Shell.h"

namespace {
void Touch(const std::string& file, const std::string& line = {}) {
  std::ofstream out(file, std::ios::app);
  out << line;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string markers = argv[1];
  ServiceEndpoint = argv[2];
  MessageBox::SetHook([markers](const MessageBox::Request& request) {
    Touch(markers + "/boxes", request.caption.toStdString() + ": " + request.text.toStdString() + "\n");
    return request.kind == MessageBox::Kind::YesNo ? MessageBox::Answer::No : MessageBox::Answer::Ok;
  });
  Shell::SetHook([](QWidget*, const Shell::Request&) {});
  SetRaiseObserver([markers] { Touch(markers + "/raised"); });

  TApplication app(argc, argv);
  // Runs once the message loop is up, that is after the window was shown.
  QTimer::singleShot(0, [markers] { Touch(markers + "/ready"); });
  return ProgramMain(argc, argv);
}
