#include "app/Application.h"

#include <exception>

#include "platform/ErrorReport.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ErrorReport::Show(e.what());
  } catch (...) {
    ErrorReport::Show("Unknown exception");
  }
  return false;
}
