#pragma once
// Shows a top-level widget and returns once its window is exposed, so a run
// ends at "window shown". The expose event goes on to paint the first frame
// before the loop returns.

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <QWindow>

namespace bench {

class ExposeWatch : public QObject {
 public:
  explicit ExposeWatch(QWindow* window) : window_(window) { window_->installEventFilter(this); }
  bool Exposed() const { return exposed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!exposed_ && watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) {
      exposed_ = true;
      QCoreApplication::exit(0);  // after this event, painting included
    }
    return false;
  }

 private:
  QWindow* window_;
  bool exposed_ = false;
};

// 0 once the window has been exposed, 1 if the loop ended without it.
inline int ShowUntilExposed(QWidget& window) {
  window.winId();  // the native window exists before show, so its first expose is seen
  ExposeWatch watch(window.windowHandle());
  window.show();
  if (!watch.Exposed()) QApplication::exec();
  return watch.Exposed() ? 0 : 1;
}

}  // namespace bench
