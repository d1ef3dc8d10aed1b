#pragma once
// Runs the real sorvane-server program and talks HTTP to it over loopback.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct CommandResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Runs the program with the arguments in the current directory and waits;
// with limitSeconds, a program still running then is ended (SIGALRM).
CommandResult RunServer(const std::vector<std::string>& args, unsigned limitSeconds = 0);

// Settings that keep every run on loopback (a resolver where nothing answers).
extern const char* kLoopbackConfig;

// "serve --port 0 <args>" in the background; stopped by the destructor.
// Without "--config" in args, kLoopbackConfig is written and given.
// journal: stdout and stderr share one pipe that JOURNAL_STREAM names, as
// under systemd.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args = {}, bool journal = false);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Port() const { return port_; }  // 0: a process without a front (--roles)
  pid_t Pid() const { return pid_; }
  // SIGTERM and wait; returns the exit status (-1 after a crash).
  int Stop();
  // SIGKILL, as a crash or a power cut: nothing of the server runs after it.
  void Kill();
  std::string Output();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int outFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

struct RawReply {
  int status = 0;
  std::string head;  // status line and headers, as received
  std::string body;
  std::string Header(const std::string& name) const;  // first value, case-insensitive name
  bool HasHeader(const std::string& name) const;
};

// Sends the bytes of a whole request to 127.0.0.1:port and reads the reply.
RawReply SendRaw(int port, const std::string& request);

// The request as the client writes it: HTTP/1.0 POST of the unescaped form.
std::string ClientRequest(int port, const std::string& body, const std::string& cookie = "");

// Posts a body as the client does and returns the reply body.
std::string Post(int port, const std::string& body);
