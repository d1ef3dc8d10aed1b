/*
 * Runs the server process from its options to an exit status. Serve builds the parts, blocks the
 * signals, takes the file lock and the port, and only then opens its store and starts the threads.
 * The front answers requests until a waiter thread, which turns SIGHUP into Reload, sees another
 * signal and stops it; the remaining parts are stopped after that. The parts reach each other
 * through lambdas that capture Serve's locals by reference, and one mutex guards the store and the
 * service between requests, health checks, metrics and reloads.
 */
#include "server/Server.h"

#include <arpa/inet.h>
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

#include "server/jobs/Checks.h"
#include "server/Config.h"
#include "server/front/Front.h"
#include "server/front/Health.h"
#include "server/Log.h"
#include "server/front/Notice.h"
#include "server/jobs/Outbox.h"
#include "server/Reload.h"
#include "server/jobs/HostSlots.h"
#include "server/jobs/Scheduler.h"
#include "server/front/Service.h"
#include "server/store/Store.h"
#include "server/report/Text.h"
#include "server/Upkeep.h"
#include "server/jobs/Workers.h"

namespace server {
namespace {

// The alphabet has exactly 32 characters (a to v and ten digits), so the remainder favours none of
// them and each adds 5 bits: 26 make 130.
std::string NewSessionId() {
  static const char* alphabet = "abcdefghijklmnopqrstuv0123456789";
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 26; ++i) id.push_back(alphabet[rd() % 32]);
  return id;
}

// Looks for the name at the start of a pair, past leading spaces: "a=1; PHPSESSID=x" matches,
// "XPHPSESSID=x" does not. The value is not examined. A pair that is empty or all spaces leaves
// first at npos, which must not reach compare, as it would throw.
bool HasSessionCookie(const std::string& cookies) {
  size_t pos = 0;
  while (pos < cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(pos, end - pos);
    size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos && pair.compare(first, 10, "PHPSESSID=") == 0) return true;
    pos = end + 1;
  }
  return false;
}

// The operation and identifier of a request, for the log.
std::string Summary(const std::string& body) {
  // Values are taken as sent, without decoding, and the last of several equal names wins.
  std::string op, id;
  size_t start = 0;
  // The last field ends at body.size(), which sets start one past it and ends the loop; an empty
  // body gives one empty field.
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

// An empty zone leaves the process's own in force. setenv must not race with other threads reading
// the environment, so Serve calls this before it starts its threads.
void UseTimeZone(const std::string& zone) {
  if (zone.empty()) return;
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

int Serve(const Config& options, std::ostream& out, std::ostream& err, const std::function<Config()>& reread) {
  if (!options.allowRemote && !IsLoopbackHost(options.host)) {
    err << "sorvane-server: " << options.host
        << " is not a loopback address; set listen.allow_remote (or give --allow-remote) to listen on it anyway\n";
    return kExitUsage;
  }
  UseTimeZone(options.timezone);
  SetLogDebug(options.logLevel == "debug");

  std::function<int64_t()> now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // A thread that cannot go on ends the process; its supervisor restarts it.
  std::mutex fatalMutex;
  // May be called from several threads; the lock is held until the process ends, so only one
  // reason is printed. _exit runs no destructors, which would otherwise wait for threads, perhaps
  // the calling one. It flushes no streams either, hence the flush by hand.
  FatalHandler fatal = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(fatalMutex);
    err << LocalTimeNow() << " sorvane-server: " << why << "; stopping so that the server is started again"
        << std::endl;
    out.flush();
    _exit(kExitFailure);
  };
  // Both stay empty until the port is bound, while lambdas below already capture them and
  // dereference them without a check. Nothing that answers requests or checks health may start
  // before they are filled. The service is built on the store and declared after it, so it is
  // destroyed first.
  std::unique_ptr<Store> storePtr;
  std::unique_ptr<Service> servicePtr;
  std::unique_ptr<Outbox> outbox;

  WorkerOptions wo;
  wo.workers = options.workers;
  const Roles& roles = options.roles;
  const bool shared = !options.url.empty();
  wo.database = options.Locator();
  wo.leaseSeconds = options.leaseSeconds;
  wo.storeConnections = options.storeConnections;
  wo.keyFile = options.KeyFile();
  wo.settings = EngineSettings(options);
  // The last argument is the run deadline plus a minute, 660 for a deadline of 600, so it exceeds
  // the time a run is given.
  if (roles.worker)
    wo.settings.hostLimiter = std::make_shared<StoreHostLimiter>(options.Locator(), options.KeyFile(),
                                                                 options.targetConnections,
                                                                 int64_t{options.runDeadlineSeconds} + 60);
  wo.runner = EngineRunner();
  wo.composer = ReportComposer(options);
  wo.sender = ReportSender(options);
  // The outbox is created further down and captured by reference; it stays null without a sender
  // or the outbox role, so each use checks it.
  wo.mailQueued = [&] {
    if (outbox) outbox->Wake();
  };
  wo.clock = now;
  wo.log = &out;
  wo.fatal = fatal;
  if (wo.sender && roles.outbox) {
    OutboxOptions oo;
    oo.database = options.Locator();
    oo.keyFile = options.KeyFile();
    oo.sender = wo.sender;
    oo.retrySeconds = options.relayRetrySeconds;
    oo.maxAttempts = options.relayMaxAttempts;
    oo.clock = now;
    oo.log = &out;
    oo.fatal = fatal;
    outbox = std::make_unique<Outbox>(std::move(oo));
  }
  // Declared ahead of the workers, whose finished callback writes to it, so that it outlives them.
  Metrics metrics;
  wo.finished = [&](double seconds, bool done) { metrics.RunFinished(seconds, done); };
  Workers workers(std::move(wo));
  SchedulerOptions so;
  so.spread = int64_t{options.spreadMinutes} * 60;
  Scheduler scheduler(options.Locator(), options.KeyFile(), options.clockOffsetSeconds, [&] { workers.Wake(); },
                      &out, fatal, so);
  // Sources of roles this process does not have stay empty.
  HealthSources health;
  if (roles.worker) health.workers = [&] { return workers.Health(); };
  if (roles.scheduler) health.schedulerLagMs = [&] { return scheduler.LagMs(); };
  health.runDeadlineMs = int64_t{options.runDeadlineSeconds} * 1000;
  // The lambda holds health by reference, so it also sees pingStore, which is set further down but
  // before upkeep starts.
  UpkeepOptions uo{options.Locator(), options.KeyFile(), options.retentionDays,
                   [&] { return CheckHealth(health).ok; }, now, &out};
  Upkeep upkeep(std::move(uo));

  // Signals are taken by one thread with sigwait, outside any handler;
  // blocked before any thread starts, so that every thread inherits it.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // The old mask is kept in previous; each return from here on has to restore it for the caller.
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  // A write to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  NoticeMailer notices(ReportSender(options), options.language, &out);
  std::mutex mutex;  // one request at a time against the store and the log
  // Atomic because a reload writes it from the waiter thread while requests read it without the
  // mutex.
  std::atomic<bool> healthRemote{options.healthRemote};
  health.pingStore = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    storePtr->Ping();
  };
  auto storeCounts = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return Metrics::StoreCounts{storePtr->RunCounts(), storePtr->MailCounts()};
  };

  FrontOptions frontOptions;
  frontOptions.host = options.host;
  frontOptions.port = options.port;
  frontOptions.tlsCert = options.tlsCert;
  frontOptions.tlsKey = options.tlsKey;
  frontOptions.requestSeconds = options.requestSeconds;
  frontOptions.connections = options.connections;
  frontOptions.connectionsPerAddress = options.connectionsPerAddress;
  Front front(frontOptions, [&](const FrontRequest& req) -> FrontReply {
    // Answered before the mutex is taken: pingStore and storeCounts lock it themselves, and a
    // std::mutex locked twice by one thread would hang.
    if (req.method == "GET" && (req.path == "/healthz" || req.path == "/metrics"))
      return Observe(req, healthRemote, health, metrics, storeCounts);
    if (req.method != "POST" || req.path != kScriptPath) return FrontReply{404, "", "", ""};
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    try {
      Reply reply = servicePtr->Handle(req.body, req.client);
      std::string error = reply.Get("error");
      // Only the part of an error before '#' is counted: "a#b" counts as "a". Without a '#', find
      // gives npos and the whole text is used.
      metrics.Request(OperationOf(req.body), error.empty() ? reply.Get("OptMsg") : error.substr(0, error.find('#')));
      text = reply.Text();
      std::string pairs;
      for (const Reply::Line& l : reply.lines) {
        if (!l.raw) pairs += " " + l.key + "=" + l.value;
      }
      // The cut at 200 bytes can split a two-byte GBK character, so the conversion has to accept a
      // broken tail.
      out << kLogDebug << LocalTimeNow() << " " << Summary(req.body) << " ->"
          << OneLine(GbkToUtf8Lenient(pairs.substr(0, 200))) << std::endl;
    } catch (const StoreError& e) {
      // Locked past the wait, a full disk: said as such, nothing half-stored.
      err << LocalTimeNow() << " " << Summary(req.body) << " failed: " << e.what() << std::endl;
      metrics.Request(OperationOf(req.body), "storage_unavailable");
      return FrontReply{503, "text/plain; charset=GBK", "error=storage_unavailable\r\n", ""};
    } catch (const std::exception& e) {
      err << LocalTimeNow() << " " << Summary(req.body) << " failed: " << e.what() << std::endl;
      metrics.Request(OperationOf(req.body), "internal_error");
      return FrontReply{500, "text/plain", "internal error\r\n", ""};
    }
    FrontReply res{200, "text/plain; charset=GBK", text, ""};
    // Only a client that sent no session cookie gets one, and only with a 200 reply.
    if (!HasSessionCookie(req.cookie)) res.setCookie = "PHPSESSID=" + NewSessionId() + "; path=/Test/";
    return res;
  });

  // One server per database file, decided before anything is touched: a
  // second start (a mistyped admin command falls to serve) leaves the first
  // alone. Servers sharing PostgreSQL coordinate through it instead.
  std::string lockPath = shared ? "/dev/null" : options.database + ".lock";
  // On shared data /dev/null stands in for the lock file, so the descriptor handling below is the
  // same in both cases. O_CLOEXEC matters because a flock belongs to the open file: a program
  // started from here would otherwise inherit it and could keep the lock after the server ended.
  int lockFd = shared ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                      : ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    err << "sorvane-server: cannot open " << lockPath << ": " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  struct LockHeld {
    int fd;
    ~LockHeld() { ::close(fd); }
  } held{lockFd};  // locked until Serve returns or the process ends
  // LOCK_NB makes a second server fail at once instead of waiting. The lock counts, not the file:
  // a .lock file left from an earlier run does not block a start.
  if (!shared && ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    err << "sorvane-server: another server is running on " << options.database << " (it holds " << lockPath
        << "); only one may\n";
    return kExitInUse;
  }

  std::string why;
  // -1 means that no front is wanted and 0 that binding failed, so only 0 is treated as an error.
  int port = roles.front ? front.Bind(&why) : -1;
  if (port == 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (why == "tls") {
      err << "sorvane-server: listen.tls_cert/listen.tls_key: cannot load " << options.tlsCert << " and "
          << options.tlsKey << "\n";
      return kExitUsage;
    }
    err << "sorvane-server: cannot listen on " << options.host << ":" << options.port
        << ": the port is taken or the address is not available\n";
    return kExitPortTaken;
  }

  // The port is ours: only now are interrupted runs taken up again.
  try {
    storePtr = OpenStore(options.Locator(), options.KeyFile());
    // Alone on the data, every run left running is this server's own from
    // before; on shared data, runs come back as their leases run out.
    if (storePtr->Exclusive()) {
      auto [again, failed] = storePtr->RecoverInterruptedRuns(now(), "the server stopped twice during the run");
      if (again > 0) out << LocalTimeNow() << " " << again << " interrupted run(s) queued again" << std::endl;
      if (failed > 0)
        out << kLogWarning << LocalTimeNow() << " " << failed << " interrupted run(s) marked failed" << std::endl;
    }
  } catch (const std::exception& e) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    err << "sorvane-server: " << e.what() << "\n";
    return kExitFailure;
  }
  ServiceOptions serviceOptions;
  serviceOptions.approveAll = options.approveAll;
  serviceOptions.runsPerHour = options.runsPerHour;
  serviceOptions.applicationsPerHour = options.applicationsPerHour;
  serviceOptions.epochClock = now;
  serviceOptions.scheduleOffset = options.clockOffsetSeconds;
  serviceOptions.runQueued = [&] { workers.Wake(); };
  serviceOptions.tellPreviousOwner = [&](const OwnerNotice& n) { notices.Queue(n); };
  // Requests and reloads use this object from different threads, in both cases under the mutex
  // above.
  servicePtr = std::make_unique<Service>(*storePtr, serviceOptions);

  // An IPv6 address goes in brackets, "::1" as "[::1]", to keep its colons apart from the one
  // before the port.
  std::string shown = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  std::string where = shared ? ShownLocator(options.url) : options.database;
  // Roles are named only when some are off. The comparison relies on the exact order in which
  // RoleNames lists them.
  std::string partial = RoleNames(roles) == "front,worker,scheduler,outbox" ? "" : ", roles " + RoleNames(roles);
  if (roles.front) {
    out << "listening on " << (options.tlsCert.empty() ? "http" : "https") << "://" << shown << ":" << port
        << kScriptPath << " (database " << where << (options.approveAll ? ", approving every application" : "")
        << partial << ")" << std::endl;
  } else {
    out << "running without a front (database " << where << partial << ")" << std::endl;
  }
  // The threads start only here, with the signals blocked and the store and service in place.
  if (roles.worker) workers.Start();
  if (roles.scheduler) scheduler.Start();
  if (outbox) outbox->Start();
  Notify("READY=1");  // before the first beat of the watchdog
  upkeep.Start();

  // From here on only the waiter thread touches this copy, so it needs no lock.
  Config inForce = options;
  Reloadable parts{&front, &workers, &upkeep, [&](const Config& c) {
                     std::lock_guard<std::mutex> lock(mutex);
                     servicePtr->Reconfigure(c.approveAll, c.runsPerHour, c.applicationsPerHour);
                     healthRemote = c.healthRemote;
                   }};
  // Reload runs on this thread, so a SIGTERM that arrives meanwhile stays pending until it is
  // done. Any signal but SIGHUP, or an error from sigwait, ends the loop and stops the front.
  std::thread waiter([&] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) == 0 && sig == SIGHUP) Reload(inForce, reread, parts, out, err);
    Notify("STOPPING=1");
    front.Stop();
  });
  bool ok = true;
  // Run blocks until the front is stopped or gives up by itself. Without a front, the join below
  // is what keeps the server going until a signal arrives.
  if (roles.front) {
    ok = front.Run();
    pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if no signal came
  }
  waiter.join();
  // Restored before the parts are stopped, so a second SIGTERM during a long stop is no longer
  // held back from this thread.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  upkeep.Stop();
  // Stopped ahead of the workers, since its callback wakes them.
  scheduler.Stop();
  if (outbox) outbox->Stop();
  if (!workers.Stop(std::chrono::seconds(options.stopGraceSeconds))) {
    // Runs still under way after the grace are queued again (once; a run
    // taken twice fails instead). Their late results cannot land: a result
    // must match the attempt that took the run.
    try {
      // On shared data other servers may have runs under way too, and a general recovery would
      // queue those again as well.
      if (!storePtr->Exclusive()) {
        out << kLogWarning << "stopped with runs under way: they are queued again when their leases run out"
            << std::endl;
        _exit(ok ? kExitOk : kExitFailure);
      }
      // Runs still going may hold the database locked, hence the retry.
      auto [again, failed] = RetryStore([&] {
        return storePtr->RecoverInterruptedRuns(now(), "the server stopped twice during the run");
      });
      out << kLogWarning << "stopped with runs under way: " << again << " queued again, " << failed << " failed"
          << std::endl;
    } catch (const std::exception& e) {
      err << "sorvane-server: runs under way stay as they are until the next start: " << e.what() << std::endl;
    }
    // Worker threads are still running and use locals of Serve; returning would destroy those
    // under them. The process ends here instead, which also releases the file lock.
    _exit(ok ? kExitOk : kExitFailure);
  }
  out << "stopped" << std::endl;
  return ok ? kExitOk : kExitFailure;
}

}  // namespace server
