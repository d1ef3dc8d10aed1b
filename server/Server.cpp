#include "server/Server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "server/Checks.h"
#include "server/Config.h"
#include "server/Outbox.h"
#include "server/Scheduler.h"
#include "server/Service.h"
#include "server/Store.h"
#include "server/Text.h"
#include "server/Workers.h"

namespace server {
namespace {

std::string NewSessionId() {
  static const char* alphabet = "abcdefghijklmnopqrstuv0123456789";
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 26; ++i) id.push_back(alphabet[rd() % 32]);
  return id;
}

bool HasSessionCookie(const httplib::Request& req) {
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    std::string cookies = req.get_header_value("Cookie", i);
    size_t pos = 0;
    while (pos < cookies.size()) {
      size_t end = cookies.find(';', pos);
      if (end == std::string::npos) end = cookies.size();
      std::string pair = cookies.substr(pos, end - pos);
      size_t first = pair.find_first_not_of(' ');
      if (first != std::string::npos && pair.compare(first, 10, "PHPSESSID=") == 0) return true;
      pos = end + 1;
    }
  }
  return false;
}

// Only SO_REUSEADDR: httplib's default also sets SO_REUSEPORT, which would
// let a second server share a port that is already taken.
void ReuseAddressOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The operation and identifier of a request, for the log.
std::string Summary(const std::string& body) {
  std::string op, id;
  size_t start = 0;
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    std::string field = body.substr(start, amp - start);
    if (field.rfind("Operation=", 0) == 0) op = field.substr(10);
    if (field.rfind("ServiceID=", 0) == 0) id = field.substr(10);
    start = amp + 1;
  }
  return OneLine(op.substr(0, 32)) + (id.empty() ? "" : " " + OneLine(id.substr(0, 32)));
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

void UseTimeZone(const std::string& zone) {
  if (zone.empty()) return;
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

int Serve(const Config& options, std::ostream& out, std::ostream& err) {
  if (!options.allowRemote && !IsLoopbackHost(options.host)) {
    err << "sorvane-server: " << options.host
        << " is not a loopback address; set listen.allow_remote (or give --allow-remote) to listen on it anyway\n";
    return kExitUsage;
  }
  UseTimeZone(options.timezone);

  std::function<int64_t()> now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // A thread that cannot go on ends the process; its supervisor restarts it.
  std::mutex fatalMutex;
  FatalHandler fatal = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(fatalMutex);
    err << LocalTimeNow() << " sorvane-server: " << why << "; stopping so that the server is started again"
        << std::endl;
    out.flush();
    _exit(kExitFailure);
  };
  std::unique_ptr<Store> storePtr;
  std::unique_ptr<Service> servicePtr;
  std::unique_ptr<Outbox> outbox;

  WorkerOptions wo;
  wo.workers = options.workers;
  wo.database = options.database;
  wo.keyFile = options.KeyFile();
  wo.settings = EngineSettings(options);
  wo.runner = EngineRunner();
  wo.composer = ReportComposer(options);
  wo.sender = ReportSender(options);
  wo.mailQueued = [&] {
    if (outbox) outbox->Wake();
  };
  wo.clock = now;
  wo.log = &out;
  wo.fatal = fatal;
  if (wo.sender) {
    OutboxOptions oo;
    oo.database = options.database;
    oo.keyFile = options.KeyFile();
    oo.sender = wo.sender;
    oo.retrySeconds = options.relayRetrySeconds;
    oo.maxAttempts = options.relayMaxAttempts;
    oo.clock = now;
    oo.log = &out;
    oo.fatal = fatal;
    outbox = std::make_unique<Outbox>(std::move(oo));
  }
  Workers workers(std::move(wo));
  Scheduler scheduler(options.database, options.KeyFile(), options.clockOffsetSeconds, [&] { workers.Wake(); },
                      &out, fatal);
  std::mutex mutex;  // one request at a time against the store and the log

  std::unique_ptr<httplib::Server> front;
  if (!options.tlsCert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
    if (!tls->is_valid()) {
      err << "sorvane-server: listen.tls_cert/listen.tls_key: cannot load " << options.tlsCert << " and "
          << options.tlsKey << "\n";
      return kExitUsage;
    }
    front = std::move(tls);
  } else {
    front = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *front;
  server.set_socket_options(ReuseAddressOnly);
  server.set_payload_max_length(64 * 1024);
  // A connection holds one thread of a bounded pool: slow or idle
  // connections are let go soon, so one client cannot keep the others out.
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  server.set_keep_alive_timeout(1);
  server.set_keep_alive_max_count(20);
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.Post(kScriptPath, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    try {
      Reply reply = servicePtr->Handle(req.body);
      text = reply.Text();
      std::string pairs;
      for (const Reply::Line& l : reply.lines) {
        if (!l.raw) pairs += " " + l.key + "=" + l.value;
      }
      out << LocalTimeNow() << " " << Summary(req.body) << " ->"
          << OneLine(GbkToUtf8Lenient(pairs.substr(0, 200))) << std::endl;
    } catch (const StoreError& e) {
      // Locked past the wait, a full disk: said as such, nothing half-stored.
      err << LocalTimeNow() << " " << Summary(req.body) << " failed: " << e.what() << std::endl;
      res.status = 503;
      res.set_header("Retry-After", "60");
      res.set_content("error=storage_unavailable\r\n", "text/plain; charset=GBK");
      return;
    } catch (const std::exception& e) {
      err << LocalTimeNow() << " " << Summary(req.body) << " failed: " << e.what() << std::endl;
      res.status = 500;
      res.set_content("internal error\r\n", "text/plain");
      return;
    }
    res.status = 200;
    if (!HasSessionCookie(req)) res.set_header("Set-Cookie", "PHPSESSID=" + NewSessionId() + "; path=/Test/");
    res.set_content(text, "text/plain; charset=GBK");
  });

  // One server per database, decided before anything is touched: a second
  // start (a mistyped admin command falls to serve) leaves the first alone.
  std::string lockPath = options.database + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    err << "sorvane-server: cannot open " << lockPath << ": " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  struct LockHeld {
    int fd;
    ~LockHeld() { ::close(fd); }
  } held{lockFd};  // locked until Serve returns or the process ends
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    err << "sorvane-server: another server is running on " << options.database << " (it holds " << lockPath
        << "); only one may\n";
    return kExitInUse;
  }

  // Signals are taken by one thread with sigwait, outside any handler.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  signal(SIGPIPE, SIG_IGN);

  int port = options.port;
  bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                         : server.bind_to_port(options.host, port);
  if (!bound) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    err << "sorvane-server: cannot listen on " << options.host << ":" << options.port
        << ": the port is taken or the address is not available\n";
    return kExitPortTaken;
  }

  // The port is ours: only now are interrupted runs taken up again.
  try {
    storePtr = std::make_unique<Store>(options.database, options.KeyFile());
    auto [again, failed] = storePtr->RecoverInterruptedRuns(now(), "the server stopped twice during the run");
    if (again > 0) out << LocalTimeNow() << " " << again << " interrupted run(s) queued again" << std::endl;
    if (failed > 0) out << LocalTimeNow() << " " << failed << " interrupted run(s) marked failed" << std::endl;
  } catch (const std::exception& e) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    err << "sorvane-server: " << e.what() << "\n";
    return kExitFailure;
  }
  ServiceOptions serviceOptions;
  serviceOptions.approveAll = options.approveAll;
  serviceOptions.runsPerHour = options.runsPerHour;
  serviceOptions.epochClock = now;
  serviceOptions.scheduleOffset = options.clockOffsetSeconds;
  serviceOptions.runQueued = [&] { workers.Wake(); };
  servicePtr = std::make_unique<Service>(*storePtr, serviceOptions);

  std::string shown = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  out << "listening on " << (options.tlsCert.empty() ? "http" : "https") << "://" << shown << ":" << port
      << kScriptPath << " (database " << options.database
      << (options.approveAll ? ", approving every application" : "") << ")" << std::endl;
  workers.Start();
  scheduler.Start();
  if (outbox) outbox->Start();

  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // A signal that comes before the server runs must still stop it.
    while (!finished && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
  });
  bool ok = server.listen_after_bind();
  finished = true;
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if no signal came
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  scheduler.Stop();
  if (outbox) outbox->Stop();
  if (!workers.Stop(std::chrono::seconds(options.stopGraceSeconds))) {
    // Runs still under way after the grace are queued again (once; a run
    // taken twice fails instead). Their late results cannot land: a result
    // must match the attempt that took the run.
    try {
      auto [again, failed] = RetryStore([&] {
        return storePtr->RecoverInterruptedRuns(now(), "the server stopped twice during the run");
      });
      out << "stopped with runs under way: " << again << " queued again, " << failed << " failed" << std::endl;
    } catch (const std::exception& e) {
      err << "sorvane-server: runs under way stay as they are until the next start: " << e.what() << std::endl;
    }
    _exit(ok ? kExitOk : kExitFailure);
  }
  out << "stopped" << std::endl;
  return ok ? kExitOk : kExitFailure;
}

}  // namespace server
