#include "exchange/Exchange.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <map>
#include <memory>

#include "log/uLogFile.h"

namespace {

bool gInProgress = false;  // touched by the calling (GUI) thread only
bool gAllowInput = false;
QEventLoop* gWaitLoop = nullptr;  // the wait under way, if any

void Log(const std::string& line) {
  if (AppLog) AppLog->WriteLog(line);
}

// Marks the exchange as under way and shows the busy cursor, both undone on
// every way out.
class BusyScope {
 public:
  BusyScope() {
    gInProgress = true;
    cursor_ = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    if (cursor_) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  }
  ~BusyScope() {
    if (cursor_) QGuiApplication::restoreOverrideCursor();
    gInProgress = false;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool cursor_ = false;
};

// Serves a transfer from the calling thread's event loop: a notifier per
// socket libcurl watches and one timer, and the wait ends when the transfer
// does. Notifiers live until the exchange ends, so none is deleted inside its
// own signal; a socket number libcurl reuses gets its old notifier back.
class QtTransferLoop : public HttpClient::EventLoop {
 public:
  QtTransferLoop(HttpClient& http, QEventLoop& wait) : http_(http), wait_(wait) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      http_.TimeReached();
      EndWaitWhenDone();
    });
  }

  void WatchSocket(int fd, bool read, bool write) override {
    Notifiers& n = notifiers_[fd];
    Watch(n.read, fd, QSocketNotifier::Read, read);
    Watch(n.write, fd, QSocketNotifier::Write, write);
  }

  void CallAfter(long ms) override {
    if (ms < 0) {
      timer_.stop();
    } else {
      timer_.start(static_cast<int>(ms));
    }
  }

 private:
  struct Notifiers {
    std::unique_ptr<QSocketNotifier> read, write;
  };

  void Watch(std::unique_ptr<QSocketNotifier>& n, int fd, QSocketNotifier::Type type, bool on) {
    if (!on) {
      if (n) n->setEnabled(false);
      return;
    }
    if (!n) {
      n = std::make_unique<QSocketNotifier>(fd, type);
      const bool readable = type == QSocketNotifier::Read;
      QObject::connect(n.get(), &QSocketNotifier::activated, n.get(), [this, fd, readable] {
        http_.SocketReady(fd, readable, !readable);
        EndWaitWhenDone();
      });
    }
    n->setEnabled(true);
  }

  void EndWaitWhenDone() {
    if (!http_.Running()) wait_.quit();
  }

  HttpClient& http_;
  QEventLoop& wait_;
  QTimer timer_;
  std::map<int, Notifiers> notifiers_;
};

}  // namespace

// The calling thread's event loop keeps serving painting, timers and the
// transfer's sockets, but no user input, until the reply is in.
HttpReply PostOnEventLoop(HttpClient& http, const std::string& url, const std::string& body) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || app->thread() != QThread::currentThread()) return http.Post(url, body);

  QEventLoop wait;
  QtTransferLoop loop(http, wait);
  http.Start(url, body, loop);
  // exec() also returns when the application is asked to quit; the
  // transfer still has to end before its buffers go away.
  // It is also left to take up a change of AllowInputDuringExchange.
  gWaitLoop = &wait;
  while (http.Running()) wait.exec(gAllowInput ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
  gWaitLoop = nullptr;
  return http.Finish();
}

bool ExchangeInProgress() { return gInProgress; }

void AllowInputDuringExchange(bool allow) {
  if (gAllowInput == allow) return;
  gAllowInput = allow;
  if (gWaitLoop) gWaitLoop->quit();
}

bool PostExchange(HttpClient& http, const std::string& url, const std::string& body, TStringList& lines) {
  // A handler reached from inside the wait must not start a second transfer
  // on the same client.
  if (gInProgress) throw EExchangeBusy("An exchange with the service is already under way.");

  Log("visit: " + url);
  lines.clear();

  HttpReply reply;
  {
    BusyScope busy;
    reply = PostOnEventLoop(http, url, body);
  }

  if (reply.status >= 200 && reply.status <= 299) {
    lines = SplitReply(reply.body);
    Log("Http response: \r\n" + Trim(reply.body));
    return true;
  }
  Log("Http Error Message: \r\n" + reply.body);
  return false;
}
