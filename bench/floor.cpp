// The floor: the least a Qt Widgets program does to show one window.
#include <QApplication>
#include <QWidget>

#include "bench/ExposeWait.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(636, 407);  // the main window's size, so both paint the same area
  return bench::ShowUntilExposed(window);
}
