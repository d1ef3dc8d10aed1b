/*
 * Starts the server under test as a child process, either to completion with both outputs captured
 * or in the background with its port read from the log, and speaks raw HTTP/1.0 to it over
 * loopback. Both ways go through one fork-and-exec helper and one wait helper. For a background
 * server, the constructor reads the pipe itself until startup is announced, then hands it to a
 * reader thread that appends to output_ under mutex_. Stopping relies on order: the process is
 * reaped first, which lets the reader reach end of file, then the thread is joined and the
 * descriptor closed.
 */
#include "tests/server/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

const char* kLoopbackConfig =
    "[resolver]\naddress = \"127.0.0.1\"\nport = 9\n"
    "[checks]\nconnect_timeout = 2\nstep_timeout = 2\ndelivery_timeout = 2\nrun_deadline = 10\n";

namespace {

// Forks and runs the server with args after the program path. The descriptors become its stdout
// and stderr; the caller keeps its own copies and has to close them.
pid_t Spawn(const std::vector<std::string>& args, int outFd, int errFd, unsigned limitSeconds = 0,
            bool journal = false) {
  std::vector<std::string> all{SORVANE_SERVER_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer. The pointers refer into the strings of
  // all, which must not change after this.
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The pipe ends are opened close-on-exec; the copies dup2 makes are not, so only stdout and
    // stderr survive into the server.
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    if (limitSeconds) alarm(limitSeconds);  // kept across exec
    struct stat st {};
    if (journal && fstat(STDOUT_FILENO, &st) == 0) {
      // The variable holds "device:inode" of the stream, by which a program can tell that its
      // output really is the journal. It is taken after dup2, so it describes the pipe.
      std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      setenv("JOURNAL_STREAM", stream.c_str(), 1);
    } else {
      // A value inherited from the environment of the test run must not reach the server.
      unsetenv("JOURNAL_STREAM");
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process; 127 then shows up as the exit status.
    _exit(127);
  }
  return pid;
}

// Reaps the child and returns its exit code, or -1 if a signal ended it or waitpid failed. A wait
// interrupted by a signal is repeated.
int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandResult RunServer(const std::vector<std::string>& args, unsigned limitSeconds) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = Spawn(args, out[1], err[1], limitSeconds);
  // The parent's write ends have to go, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  CommandResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    // The 20 seconds count from the last event, not from the start. Reading both pipes in one loop
    // keeps the child from blocking on one while the other is being waited for.
    if (poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  r.status = WaitStatus(pid);
  return r;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, bool journal) {
  std::vector<std::string> all{"serve", "--port", "0"};
  if (std::find(args.begin(), args.end(), "--config") == args.end()) {
    // Runs that the tests queue ask a resolver on loopback where nothing
    // answers, never the machine's own resolver.
    std::ofstream("loopback.toml") << kLoopbackConfig;
    all.insert(all.end(), {"--config", "loopback.toml"});
  }
  all.insert(all.end(), args.begin(), args.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Outside journal mode stderr stays that of the test run, so only stdout is collected in
  // output_.
  pid_ = Spawn(all, out[1], journal ? out[1] : STDERR_FILENO, 0, journal);
  close(out[1]);
  outFd_ = out[0];

  // Wait for "listening on http://127.0.0.1:<port>/..." (or https).
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string marker = "listening on http://127.0.0.1:";
  bool ready = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen.find("listening on https://") != std::string::npos) marker = "listening on https://127.0.0.1:";
    size_t headless = seen.find("running without a front");
    // A server without a front has no port to report, so port_ keeps its 0.
    if (headless != std::string::npos && seen.find('\n', headless) != std::string::npos) {
      ready = true;
      break;
    }
    size_t at = seen.find(marker);
    // The line must be complete: a read may end in the middle of the number, and "80" of "8080"
    // would parse as a port.
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = std::stoi(seen.substr(at + marker.size()));
      ready = true;
      break;
    }
    pollfd p{outFd_, POLLIN, 0};
    // The short wait brings the loop back to the deadline test even when the server prints
    // nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[1024];
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  output_ = seen;
  if (!ready) {
    // A constructor that throws gets no destructor call, so the child and the pipe are released
    // here.
    Stop();
    throw std::runtime_error("server did not start: " + seen);
  }
  // Keep draining its log so that it never blocks on a full pipe.
  reader_ = std::thread([this] {
    char buf[1024];
    ssize_t n;
    while ((n = read(outFd_, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

ServerProcess::~ServerProcess() { Stop(); }

int ServerProcess::Stop() {
  // pid_ is -1 once the child has been reaped, so a second call, such as the destructor's after an
  // explicit Stop or Kill, does nothing.
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = WaitStatus(pid_);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
  return status;
}

void ServerProcess::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  WaitStatus(pid_);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
}

std::string ServerProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Walks the lines after the status line; pos stands on the CRLF before the line to look at.
// Leading spaces of the value are dropped, and a missing header gives an empty string.
std::string RawReply::Header(const std::string& name) const {
  std::string want = Lower(name) + ":";
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    if (Lower(line).rfind(want, 0) == 0) {
      std::string v = line.substr(want.size());
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
    pos = end;
  }
  return {};
}

bool RawReply::HasHeader(const std::string& name) const {
  // The CRLF in front ties the match to the start of a line, so "Length" does not match
  // "Content-Length".
  return Lower(head).find("\r\n" + Lower(name) + ":") != std::string::npos;
}

RawReply SendRaw(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the test program.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Read the head, then as many body bytes as Content-Length says.
  std::string data;
  RawReply r;
  size_t headEnd = std::string::npos;
  size_t want = std::string::npos;
  while (true) {
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      r.head = data.substr(0, headEnd);
      std::string len = r.Header("Content-Length");
      // The total to wait for, counted from the start of data: a head of 100 bytes and a length of
      // 20 give 100 + 4 + 20 = 124. Without the header, reading goes on until the server closes or
      // 10 seconds pass in silence.
      if (!len.empty()) want = headEnd + 4 + std::stoul(len);
    }
    if (want != std::string::npos && data.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (headEnd == std::string::npos) return r;
  r.body = data.substr(headEnd + 4);
  // In "HTTP/1.0 200 OK" the code takes the three characters from index 9. A shorter head leaves
  // status at 0.
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

std::string ClientRequest(int port, const std::string& body, const std::string& cookie) {
  std::string req = "POST /Test/kt_pelto.php HTTP/1.0\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Content-Type: application/x-www-form-urlencoded\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Accept: text/html, */*\r\n";
  req += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
  req += "Connection: keep-alive\r\n";
  req += "Accept-Encoding: identity\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "\r\n";
  return req + body;
}

std::string Post(int port, const std::string& body) {
  RawReply r = SendRaw(port, ClientRequest(port, body));
  if (r.status != 200) throw std::runtime_error("status " + std::to_string(r.status) + ": " + r.body);
  return r.body;
}
