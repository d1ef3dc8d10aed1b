/*
 * Runs a throwaway PostgreSQL server for tests, with its data, socket and logs in one temporary
 * folder that goes away with the object. Construction prepares the folder, runs initdb, appends
 * settings, starts the server and makes a first database; after that, connection URLs can be
 * handed out. Start picks a port and Restart keeps it, and both rely on TryStart, which forks
 * postgres and waits until it answers or exits. What a failed start wrote to the log decides
 * whether another try is worthwhile. pid_ and running_ link starting and stopping: running_ must
 * be cleared once the process is reaped, so that no signal goes to a reused pid. Kill9 leaves the
 * data folder as a crash would, ready for Restart.
 */
#include "tests/support/PgServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Letters and digits only, because Url puts the password into the address without escaping it.
std::string RandomPassword() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // sizeof also counts the closing NUL, and the range includes both ends: 62 characters give
  // sizeof 63, so indexes 0 to 61.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kAlphabet)) - 2);
  std::string s;
  for (int i = 0; i < 32; ++i) s += kAlphabet[pick(rd)];
  return s;
}

// The kernel's choice of a free port; another program may take it before the
// server binds, so a start that cannot bind is retried on a new one.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("PgServer: socket: " + std::string(strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Kept before close, which may overwrite errno.
    std::string err = strerror(errno);
    close(fd);
    throw std::runtime_error("PgServer: no free port on 127.0.0.1: " + err);
  }
  close(fd);
  return ntohs(a.sin_port);
}

// The offset lets a caller read only what was added since it last took the size. A file that
// cannot be opened reads as empty.
std::string ReadFrom(const std::string& path, std::uintmax_t offset = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing file counts as 0, which suits the first start, when there is no log yet.
std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// What Run needs to start one program. uid and gid matter only when drop is set.
struct Spawn {
  std::vector<std::string> argv;
  std::string log;  // stdout and stderr, appended
  std::string cwd;
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int deathSignal = SIGKILL;  // if the test process dies first
};

// Starts the program and returns its pid at once; the caller must reap it. Trouble in the child
// shows only as an exit status: 125 if the parent is already gone, 126 if the user or folder could
// not be changed, 127 if exec failed.
pid_t Run(const Spawn& s) {
  // Everything the child needs is made before fork: only async-signal-safe calls after it.
  std::vector<char*> argv;
  // The pointers borrow from s.argv; the cast is fine because execve does not write to the
  // strings.
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string home = "HOME=" + s.cwd;
  // The child gets just these variables, so nothing set in the tester's shell, such as PGDATA,
  // reaches the server.
  std::vector<std::string> envStore = {"PATH=/usr/bin:/bin", "LC_ALL=C", home};
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int logFd = open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) throw std::runtime_error("PgServer: cannot open " + s.log + ": " + strerror(errno));
  if (s.drop && fchown(logFd, s.uid, s.gid) != 0) {
    close(logFd);
    throw std::runtime_error("PgServer: cannot chown " + s.log);
  }
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before fork for the getppid check in the child: if the test died before prctl took
  // effect, no death signal would ever come, and only the changed parent shows it.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(logFd);
    if (devNull >= 0) close(devNull);
    throw std::runtime_error("PgServer: fork: " + std::string(strerror(errno)));
  }
  if (pid == 0) {
    // Its own process group: a terminal's Ctrl-C goes to the test, which then stops it.
    setpgid(0, 0);
    if (devNull >= 0) dup2(devNull, 0);
    // The copies made by dup2 do not inherit O_CLOEXEC, so stdout and stderr survive exec while
    // logFd itself closes.
    dup2(logFd, 1);
    dup2(logFd, 2);
    if (s.drop) {
      // The order matters: groups and gid can be changed only while still root, so setuid comes
      // last.
      if (setgroups(1, &s.gid) != 0 || setgid(s.gid) != 0 || setuid(s.uid) != 0) _exit(126);
    }
    // After setuid, which clears it: a crashed test leaves no server behind.
    prctl(PR_SET_PDEATHSIG, s.deathSignal);
    if (getppid() != parent) _exit(125);
    if (chdir(s.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // _exit rather than exit, so the child neither runs the test's exit handlers nor flushes its
    // copied output buffers.
    _exit(127);
  }
  close(logFd);
  if (devNull >= 0) close(devNull);
  return pid;
}

// True when pid ended within the time (and is reaped); status gets its status.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  auto deadline = Clock::now() + limit;
  // A backstop only: 100000 rounds of 20 ms are over half an hour, far beyond any limit passed in
  // here.
  for (int i = 0; i < 100000; ++i) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended too. Any other
    // error is tried again until the deadline.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Closes the connection on every way out, exceptions included; libpq wants PQfinish even after a
// failed connect.
struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

}  // namespace

PgServer::PgServer(const std::string& binDir) : binDir_(binDir) {
  const std::string initdb = binDir_ + "/initdb";
  const std::string postgres = binDir_ + "/postgres";
  for (const auto& exe : {initdb, postgres}) {
    if (access(exe.c_str(), X_OK) != 0)
      throw std::runtime_error("PgServer: " + exe +
                               " is missing: PostgreSQL 15 is not installed (scripts/install-deps installs "
                               "postgresql-15)");
  }
  if (geteuid() == 0) {
    // PostgreSQL refuses to run as root.
    passwd* pw = getpwnam("postgres");
    if (!pw) throw std::runtime_error("PgServer: running as root, but there is no user \"postgres\"");
    dropPrivileges_ = true;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  password_ = RandomPassword();

  std::string pattern = "/tmp/sorvane-pg-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("PgServer: mkdtemp: " + std::string(strerror(errno)));
  dir_ = pattern;
  try {
    // 0700 and owned by the server's user: initdb makes data/ inside it, the socket lives here.
    if (chmod(dir_.c_str(), 0700) != 0 || (dropPrivileges_ && chown(dir_.c_str(), uid_, gid_) != 0))
      throw std::runtime_error("PgServer: cannot hand " + dir_ + " to the server's user");

    const std::string pwfile = dir_ + "/pwfile";
    {
      // The password goes to initdb in a file, since a command line shows up in process lists.
      // O_EXCL insists on a new file.
      int fd = open(pwfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("PgServer: cannot write " + pwfile);
      std::string line = password_ + "\n";
      // The file is readable by its owner only, so after dropping root it must belong to the user
      // initdb runs as.
      bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                (!dropPrivileges_ || fchown(fd, uid_, gid_) == 0);
      close(fd);
      if (!ok) {
        unlink(pwfile.c_str());
        throw std::runtime_error("PgServer: cannot write " + pwfile);
      }
    }
    Spawn init;
    init.argv = {initdb, "-D", DataDir(), "-U", user_, "--pwfile=" + pwfile, "--auth=scram-sha-256",
                 "--encoding=UTF8", "--locale=C.UTF-8"};
    init.log = dir_ + "/initdb.log";
    init.cwd = dir_;
    init.drop = dropPrivileges_;
    init.uid = uid_;
    init.gid = gid_;
    init.deathSignal = SIGTERM;  // initdb removes its half-made folder on it
    pid_t p = Run(init);
    int st = 0;
    bool ended = WaitExit(p, std::chrono::seconds(120), &st);
    if (!ended) {
      // A timed-out initdb is killed and reaped first, so it no longer writes to the folder when
      // the catch block removes it.
      kill(p, SIGKILL);
      WaitExit(p, std::chrono::seconds(10));
    }
    // Removed before the result is looked at, so the password file goes whether initdb worked or
    // not.
    unlink(pwfile.c_str());
    // The status means something only if the process ended, so that is tested first; death by a
    // signal counts as failure too.
    if (!ended || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
      throw std::runtime_error("PgServer: initdb failed" + std::string(ended ? "" : " (timed out)") + ":\n" +
                               ReadFrom(init.log));

    // Later lines win over initdb's. fsync stays on: tests look at what survives a crash.
    std::ofstream conf(DataDir() + "/postgresql.conf", std::ios::app);
    conf << "\n# PgServer (tests/support)\n"
         << "listen_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = '" << dir_ << "'\n"
         << "max_connections = 200\n"
         << "fsync = on\n";
    // Closed before the check, because a failed write may show only when the buffer is flushed.
    conf.close();
    if (!conf) throw std::runtime_error("PgServer: cannot write postgresql.conf");

    Start();
    // Needs the running server and its port, so it follows Start. This database is the one Url
    // names by default.
    database_ = CreateDatabase();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the server and the folder are
    // cleared away here.
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

PgServer::~PgServer() {
  Stop();
  // Backends orphaned by Kill9 may still be leaving: a few tries.
  for (int i = 0; i < 50; ++i) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // Gives up after 50 rounds of 100 ms, about 5 s, rather than hold up the test run.
    if (!fs::exists(dir_, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// An empty db stands for the first database. Restart does not change the port, so an address given
// out earlier still works after it.
std::string PgServer::Url(const std::string& db) const {
  return "postgresql://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
         (db.empty() ? database_ : db);
}

std::string PgServer::NewDatabase() { return Url(CreateDatabase()); }

// Connects to the built-in "postgres" database, since a connection needs one that exists. The
// counter goes up before the attempt, so a name is not used twice even if creating it fails.
std::string PgServer::CreateDatabase() {
  std::string name = "sorvane_test_" + std::to_string(++databases_);
  std::string portText = std::to_string(port_);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", "sslmode", "gssencmode",
                        nullptr};
  const char* values[] = {"127.0.0.1", portText.c_str(), user_.c_str(), password_.c_str(), "postgres", "10",
                          "disable", "disable", nullptr};
  Conn c(PQconnectdbParams(keys, values, 0));
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw std::runtime_error("PgServer: cannot connect: " + std::string(PQerrorMessage(c.get())));
  PGresult* r = PQexec(c.get(), ("CREATE DATABASE " + name).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // Copied before PQclear, which frees the result the message belongs to.
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  if (!ok) throw std::runtime_error("PgServer: CREATE DATABASE " + name + ": " + err);
  return name;
}

// Tries up to three ports, but only while the log blames the bind; any other reason would fail
// again on a new port. If the server runs but never answers, the exception from TryStart passes
// straight through.
void PgServer::Start() {
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort();
    if (TryStart(why)) return;
    if (why.find("could not bind") == std::string::npos &&
        why.find("could not create any TCP/IP sockets") == std::string::npos)
      break;
  }
  throw std::runtime_error("PgServer: postgres did not start:\n" + why);
}

void PgServer::Restart() {
  Stop();
  // After a crash the old backends hold the shared memory for a moment: the
  // postmaster refuses to start until they are gone.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string why;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (TryStart(why)) return;
    // Only these two messages point to leftovers of the old server, which go away with time;
    // anything else ends the tries at once.
    if (why.find("pre-existing shared memory block") == std::string::npos &&
        why.find("lock file") == std::string::npos)
      break;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("PgServer: postgres did not start again:\n" + why);
}

// Has three outcomes: true once the server accepts connections, false with its log output in why
// if it exited, and an exception if it is still running but silent after 30 s.
bool PgServer::TryStart(std::string& why) {
  const std::string log = dir_ + "/postgres.log";
  // The log is appended to, so its size now marks where this attempt begins; otherwise an old bind
  // error could be taken for a new one.
  const auto before = SizeOf(log);
  Spawn s;
  s.argv = {binDir_ + "/postgres", "-D", DataDir(), "-p", std::to_string(port_)};
  s.log = log;
  s.cwd = dir_;
  s.drop = dropPrivileges_;
  s.uid = uid_;
  s.gid = gid_;
  s.deathSignal = SIGQUIT;  // the postmaster's immediate shutdown, children included
  pid_ = Run(s);
  // Set as soon as the process exists, so that Stop can end it whatever happens next.
  running_ = true;

  const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user_ +
                           " dbname=postgres connect_timeout=2 sslmode=disable gssencmode=disable";
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 3000; ++i) {
    int st = 0;
    // An early exit is reaped right here, so running_ must go false before returning.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      running_ = false;
      why = ReadFrom(log, before);
      return false;
    }
    // PQping needs no password: OK means it accepts connections.
    if (PQping(ping.c_str()) == PQPING_OK) return true;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Kill9();
  throw std::runtime_error("PgServer: postgres did not accept connections within 30 s:\n" + ReadFrom(log, before));
}

// Does nothing if the server is not running. Sessions still open after 10 s are cut off by
// SIGKILL, and the next start then has to recover.
void PgServer::Stop() {
  if (!running_) return;
  // SIGTERM is PostgreSQL's smart shutdown: it waits for open sessions, hence the limit.
  kill(pid_, SIGTERM);
  if (!WaitExit(pid_, std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(10));
  }
  running_ = false;
}

// Simulates a crash: only the postmaster is killed, without a chance to write anything out, and
// its backends may outlive it for a moment. Restart and the destructor allow for that.
void PgServer::Kill9() {
  if (!running_) return;
  kill(pid_, SIGKILL);
  WaitExit(pid_, std::chrono::seconds(10));
  running_ = false;
}

// Everything since the first start, because each restart appends to the same file.
std::string PgServer::Log() const { return ReadFrom(dir_ + "/postgres.log"); }
