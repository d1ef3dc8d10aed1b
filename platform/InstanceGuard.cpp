#include "platform/InstanceGuard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QVariant>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {
constexpr char kRaise[] = "raise\n";
constexpr qsizetype kRaiseLength = sizeof kRaise - 1;
constexpr int kRaiseTimeoutMs = 1000;
}  // namespace

InstanceGuard::InstanceGuard(std::string name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

// The lock stays held until the process ends; the kernel drops it then.
InstanceGuard::~InstanceGuard() = default;

std::string InstanceGuard::LockPath() const {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/" + name_ + ".lock";
  return "/tmp/" + name_ + "-" + std::to_string(::getuid()) + ".lock";
}

QString InstanceGuard::ServerName() const {
  return QString::fromStdString(name_ + "-" + std::to_string(::getuid()));
}

InstanceGuard::Result InstanceGuard::Acquire() {
  if (fd_ >= 0) return Result::First;
  const std::string path = LockPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Result::NoProtection;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? Result::AlreadyRunning : Result::NoProtection;
  }
  fd_ = fd;
  return Result::First;
}

void InstanceGuard::Listen(std::function<void()> onRaise) {
  onRaise_ = std::move(onRaise);
  if (server_) return;
  // Only the holder of the lock gets here, so a socket left by a crashed
  // instance is stale.
  QLocalServer::removeServer(ServerName());
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(ServerName())) return;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        QByteArray pending = socket->property("pending").toByteArray() + socket->readAll();
        bool raise = false;
        qsizetype lf;
        while ((lf = pending.indexOf('\n')) >= 0) {
          if (QByteArrayView(pending.constData(), lf + 1) == QByteArrayView(kRaise, kRaiseLength)) raise = true;
          pending.remove(0, lf + 1);
        }
        if (pending.size() > 64) pending.clear();  // no line of ours is that long
        socket->setProperty("pending", pending);
        if (raise && onRaise_) onRaise_();
      });
    }
  });
}

bool InstanceGuard::RequestRaise() {
  QLocalSocket socket;
  socket.connectToServer(ServerName());
  if (!socket.waitForConnected(kRaiseTimeoutMs)) return false;
  socket.write(kRaise, kRaiseLength);
  socket.flush();
  if (socket.bytesToWrite() > 0) socket.waitForBytesWritten(kRaiseTimeoutMs);
  const bool sent = socket.bytesToWrite() == 0;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kRaiseTimeoutMs);
  return sent;
}
