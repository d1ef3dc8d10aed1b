// The main window's form alone: the designed controls with their texts,
// shown by Qt with none of the client's work (no settings, texts, log,
// exchanges, label fitting, libcurl). Tells how much of the start-up the
// form itself costs over an empty window.
#include <QApplication>
#include <QMainWindow>

#include "bench/ExposeWait.h"
#include "ui_mainstd.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  Ui::TMonitorStd ui;
  ui.setupUi(&window);
  return bench::ShowUntilExposed(window);
}
