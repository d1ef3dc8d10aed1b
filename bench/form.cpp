// The main window's form alone: the designed controls with their texts,
// shown by Qt with none of the client's work (no settings, texts, log,
// exchanges, label fitting). Tells how much of the start-up the form itself
// costs over an empty window.
//
// Built a second time as sorvane-bench-form-libs: the same form in a program
// that also loads and initialises what the client cannot start without,
// libcurl (its exchanges run before the window shows) and Qt Network (its
// single-instance guard), and uses neither. The floor those libraries set.
#include <QApplication>
#include <QMainWindow>

#include "bench/ExposeWait.h"
#include "ui_mainstd.h"

#ifdef SORVANE_BENCH_FORM_LIBS
#include <curl/curl.h>

#include <QLocalServer>
#endif

int main(int argc, char** argv) {
#ifdef SORVANE_BENCH_FORM_LIBS
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  curl_easy_cleanup(curl_easy_init());
#endif
  QApplication app(argc, argv);
#ifdef SORVANE_BENCH_FORM_LIBS
  QLocalServer guard;
#endif
  QMainWindow window;
  Ui::TMonitorStd ui;
  ui.setupUi(&window);
  return bench::ShowUntilExposed(window);
}
