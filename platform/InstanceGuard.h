#pragma once
// Per-user single-instance guard: a lock file named after the mutex, held
// with flock for the life of the process (the kernel drops it even after a
// crash), plus a local socket on which the first instance takes raise requests.

#include <QObject>
#include <functional>
#include <string>

class QLocalServer;

class InstanceGuard : public QObject {
  Q_OBJECT
 public:
  enum class Result { First, AlreadyRunning, NoProtection };

  explicit InstanceGuard(std::string name = "hkOneCopy", QObject* parent = nullptr);
  ~InstanceGuard() override;

  // Take the lock without waiting.
  Result Acquire();

  // First instance: listen for raise requests; calls onRaise for each.
  void Listen(std::function<void()> onRaise);

  // Second instance: ask the first to raise its window. Does not wait for an answer.
  bool RequestRaise();

  std::string LockPath() const;
  QString ServerName() const;

 private:
  std::string name_;
  int fd_ = -1;
  QLocalServer* server_ = nullptr;
  std::function<void()> onRaise_;
};
