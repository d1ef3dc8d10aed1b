#pragma once
#include <QApplication>

// The application object: an exception leaving an event handler reaches
// the general error report and the program goes on.
class TApplication : public QApplication {
  Q_OBJECT
 public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};
