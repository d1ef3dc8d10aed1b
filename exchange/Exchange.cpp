#include "exchange/Exchange.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>

#include <atomic>
#include <exception>
#include <thread>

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

// Runs http.Post on a worker thread. The calling thread keeps handling its
// events (painting, timers) but no user input until the reply is in.
HttpReply PostAndWait(HttpClient& http, const std::string& url, const std::string& body) {
  HttpReply reply;
  std::exception_ptr failure;
  std::atomic<bool> done{false};
  QEventLoop loop;
  const bool waitInLoop = QCoreApplication::instance() != nullptr;

  std::thread worker([&] {
    try {
      reply = http.Post(url, body);
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    // Queued: runs in the waiting thread's loop, also if it has not started yet.
    if (waitInLoop) QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });

  if (waitInLoop) {
    // exec() also returns when the application is asked to quit; the
    // transfer still has to end before its buffers go away.
    // It is also left to take up a change of AllowInputDuringExchange.
    gWaitLoop = &loop;
    while (!done) loop.exec(gAllowInput ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    gWaitLoop = nullptr;
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return reply;
}

}  // namespace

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
    reply = PostAndWait(http, url, body);
  }

  if (reply.status >= 200 && reply.status <= 299) {
    lines = SplitReply(reply.body);
    Log("Http response: \r\n" + Trim(reply.body));
    return true;
  }
  Log("Http Error Message: \r\n" + reply.body);
  return false;
}
