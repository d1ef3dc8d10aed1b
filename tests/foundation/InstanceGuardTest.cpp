// Single-instance guard across real processes: the lock, the raise request
// and recovery after the first instance dies without cleaning up.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <cstdlib>

#include "platform/InstanceGuard.h"
#include "tests/support/TempDir.h"

namespace {

// Waits for one byte from the pipe.
char ReadByte(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

class InstanceGuardProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) oldRuntime = old, hadRuntime = true;
    ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
    name = "sorvaneGuardTest" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (hadRuntime) {
      ::setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  TempWorkDir dir;
  std::string name;
  std::string oldRuntime;
  bool hadRuntime = false;
};

TEST_F(InstanceGuardProcesses, Names) {
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(InstanceGuard().ServerName().toStdString(), "hkOneCopy-" + uid);
  EXPECT_EQ(InstanceGuard().LockPath(), dir.Path() + "/hkOneCopy.lock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(InstanceGuard().LockPath(), "/tmp/hkOneCopy-" + uid + ".lock");
}

TEST_F(InstanceGuardProcesses, SecondStartSeesTheFirstAndRaisesIt) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first instance: take the lock, listen, report every raise.
    ::close(pipeFds[0]);
    InstanceGuard first(name);
    if (first.Acquire() != InstanceGuard::Result::First) ::_exit(3);
    first.Listen([&] { (void)!::write(pipeFds[1], "X", 1); });
    (void)!::write(pipeFds[1], "R", 1);
    QEventLoop loop;
    loop.exec();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  ASSERT_EQ(ReadByte(pipeFds[0], 10000), 'R');

  InstanceGuard second(name);
  EXPECT_EQ(second.Acquire(), InstanceGuard::Result::AlreadyRunning);
  EXPECT_TRUE(second.RequestRaise());
  EXPECT_EQ(ReadByte(pipeFds[0], 10000), 'X');

  // The first instance dies without cleaning up.
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipeFds[0]);

  InstanceGuard third(name);
  EXPECT_EQ(third.Acquire(), InstanceGuard::Result::First);
  // Its socket is stale: the new first instance replaces it and is reached.
  int raised = 0;
  third.Listen([&] { ++raised; });
  InstanceGuard fourth(name);
  EXPECT_EQ(fourth.Acquire(), InstanceGuard::Result::AlreadyRunning);
  EXPECT_TRUE(fourth.RequestRaise());
  QDeadlineTimer deadline(10000);
  while (raised == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(raised, 1);
}

TEST_F(InstanceGuardProcesses, NothingListeningMeansNoRaise) {
  InstanceGuard guard(name);
  EXPECT_FALSE(guard.RequestRaise());
}

TEST_F(InstanceGuardProcesses, UnusableLockFolderMeansNoProtection) {
  ::setenv("XDG_RUNTIME_DIR", (dir.Path() + "/missing").c_str(), 1);
  InstanceGuard guard(name);
  EXPECT_EQ(guard.Acquire(), InstanceGuard::Result::NoProtection);
}

}  // namespace
