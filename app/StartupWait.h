#pragma once
// The start-up exchanges run before the main window shows. When they keep the
// user waiting for more than about a second, a small window says so and
// offers Cancel, which ends the exchange under way and the rest of them.

#include <QObject>
#include <QTimer>

class HttpClient;
class QDialog;
class QWidget;

class StartupWait : public QObject {
 public:
  static constexpr int kDelayMs = 1000;

  // Starts the delay at once. owner: the (still hidden) main window.
  StartupWait(QWidget* owner, HttpClient& http);
  ~StartupWait() override;  // closes the window
  StartupWait(const StartupWait&) = delete;
  StartupWait& operator=(const StartupWait&) = delete;

  // Before a question or a window of the start-up's own: the waiting window
  // goes away. Resume starts the delay again for the exchanges still to come.
  void Pause();
  void Resume();

  bool Cancelled() const { return cancelled_; }

 private:
  void ShowWindow();
  void Cancel();

  QWidget* owner_;
  HttpClient& http_;
  QTimer delay_;
  QDialog* window_ = nullptr;
  bool cancelled_ = false;
};
