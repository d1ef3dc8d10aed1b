// Runs in flight: whole check runs of the mail lab's good domain started at a
// target rate, one thread per run as the service's workers do, with or
// without network latency made by a delaying proxy (bench/DelayProxy). One
// process is one round; scripts/bench-runs interleaves the rounds of each
// configuration and takes the medians.
//
//   sorvane-bench-runs --lab-dir DIR [--delay-ms MS] [--in-flight N] [--rate R]
//                      [--seconds S] [--groups all|dns,smtp,pop3,send,recv]
//                      [--proxy-loops K] [--stack-kb KB] [--sources K] [--label TEXT]
//
// --sources: the proxy connects to the lab from K addresses (127.88.k.1) in
// turn, as K applicants' servers would see K clients (default 64; 0: one).
// --delay-ms: one-way delay (50: 100 ms round trip); absent: no proxy, the
// engine talks to the lab directly. With the proxy the runs live in a network
// namespace of their own whose loopback listeners sit on the lab's very
// addresses and ports, so the engine's settings stay those of the service;
// the proxy's loops join the lab's namespace to reach the real servers.
// The lines starting "RESULT " are for the script.
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/DelayProxy.h"
#include "checks/Engine.h"
#include "server/jobs/Checks.h"
#include "server/Config.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Filled once by ReadEnv at the start of main, before any thread exists, and only read after that,
// so lookups take no lock.
std::map<std::string, std::string> g_env;

// Gives an empty string for a missing key instead of adding it, so callers test with empty() and
// g_env keeps only what lab.env held.
std::string Env(const std::string& k) {
  auto it = g_env.find(k);
  return it == g_env.end() ? "" : it->second;
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its argument by value because it sorts: the caller's vector keeps its order. An even count
// averages the middle two, so {1, 2, 3, 10} gives 2.5. An empty vector gives 0, which lets a round
// with no finished run still print its figures.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Picks an actual sample, without interpolating: the index is q times the count, cut to a whole
// number and held to the last element. With q = 0.9, 20 values give index 18 and 10 values give
// index 9, the largest.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// VmRSS (kB) and Threads from /proc/self/status.
std::pair<long, long> RssThreads() {
  // Both figures come from one reading of the file, so they belong to nearly the same moment. If
  // it cannot be opened, both stay 0.
  std::ifstream f("/proc/self/status");
  long rss = 0, threads = 0;
  for (std::string line; std::getline(f, line);) {
    // The offsets 6 and 8 are the lengths of the two labels; atol skips the blanks that follow and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    else if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
  }
  return {rss, threads};
}

// User plus system time of every thread in the process, the proxy's loops included. Callers take
// differences between two readings, and main subtracts the proxy's share to get the cost of the
// runs.
double CpuOfProcess() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Busy and total jiffies of the whole machine (the lab's daemons included).
std::pair<double, double> MachineJiffies() {
  // The counters run from boot, so only the difference between two readings means anything.
  std::ifstream f("/proc/stat");
  std::string cpu;
  double v[10] = {};
  f >> cpu;
  for (double& x : v) f >> x;
  // Idle time is the idle column plus the iowait column; waiting for a disk does not count as
  // busy.
  double idle = v[3] + v[4];
  double total = 0;
  // Stops after eight columns because Linux already counts the last two, guest time, inside user
  // and nice; adding them would count that time twice.
  for (int i = 0; i < 8; ++i) total += v[i];
  return {total - idle, total};
}

// Resident memory by kind of mapping, from /proc/self/smaps (kB).
struct MemSplit {
  long stacks = 0;      // anonymous mappings of exactly a thread stack's size
  // Counts thread stacks only. The main thread's [stack] mapping adds to stacks but not to this
  // count.
  long stackCount = 0;
  long mainHeap = 0;    // [heap]: the main malloc arena
  long otherAnon = 0;   // other anonymous: the threads' malloc arenas, mostly
  long files = 0;       // libraries and other files
  size_t mallocInUse = 0, mallocFree = 0;  // mallinfo2, all arenas (bytes)
  int arenas = 0;
};

// Walks smaps as a small state machine: a mapping's header line sets kind, and the Rss line that
// follows is added to that kind's sum. stackBytes must be the stack size in force for new threads,
// since size is the only thing that tells a thread's stack from other anonymous memory.
MemSplit ReadMemSplit(size_t stackBytes) {
  MemSplit m;
  std::ifstream f("/proc/self/smaps");
  std::string line;
  enum { kStack, kHeap, kAnon, kFile, kOther } kind = kOther;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // Tells a header such as "7f00-7f10 rw-p 0 08:01 5 /lib/x" from an attribute line. A first hex
    // digit is not enough, as "Anonymous:" starts with one too; so the dash must come early, and
    // the first colon, the one in the device number, must come after the first space.
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      std::istringstream h(line);
      std::string range, perms, off, dev, inode, path;
      h >> range >> perms >> off >> dev >> inode;
      std::getline(h, path);
      // For an anonymous mapping nothing but blanks may be left; find_first_not_of then returns
      // npos and erase clears the whole string, which makes path.empty() true below.
      path.erase(0, path.find_first_not_of(' '));
      auto dash = range.find('-');
      unsigned long lo = std::stoul(range.substr(0, dash), nullptr, 16);
      unsigned long hi = std::stoul(range.substr(dash + 1), nullptr, 16);
      size_t size = hi - lo;
      if (path == "[heap]") kind = kHeap;
      else if (path == "[stack]") kind = kStack;
      else if (!path.empty() && path[0] == '/') kind = kFile;
      else if (path.empty() && perms.rfind("rw", 0) == 0) {
        // glibc maps a thread's stack and its guard page as one block.
        bool stack = size + 4096 >= stackBytes && size <= stackBytes;
        // With 8 MiB stacks, the writable part beside a 4 KiB guard is 8188 KiB, so sizes from
        // 8188 to 8192 KiB count as stacks. Any other writable anonymous mapping goes to kAnon.
        kind = stack ? kStack : kAnon;
        if (stack) m.stackCount++;
      } else {
        // Read-only or inaccessible anonymous mappings, guard pages among them, and special ones
        // such as [vdso] land here, and their Rss is left out of every sum.
        kind = kOther;
      }
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) {
      long kb = std::atol(line.c_str() + 4);
      switch (kind) {
        case kStack: m.stacks += kb; break;
        case kHeap: m.mainHeap += kb; break;
        case kAnon: m.otherAnon += kb; break;
        case kFile: m.files += kb; break;
        case kOther: break;
      }
    }
  }
  struct mallinfo2 mi = mallinfo2();
  // uordblks covers blocks handed out from the arenas; large blocks that malloc maps on their own
  // are counted separately in hblkhd, so both are needed.
  m.mallocInUse = mi.uordblks + mi.hblkhd;
  m.mallocFree = mi.fordblks;
  // Each arena's "<heap nr=" in malloc_info's XML.
  char* buf = nullptr;
  size_t len = 0;
  if (FILE* mf = open_memstream(&buf, &len)) {
    // The stream has to be closed before buf is read: only then are buf and its ending null sure
    // to be up to date. The buffer belongs to the caller, hence the free below.
    malloc_info(0, mf);
    std::fclose(mf);
    for (const char* p = buf; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) m.arenas++;
    std::free(buf);
  }
  return m;
}

// Splits each line at its first '=', so A=b=c stores "b=c" under A. Lines without '=' are skipped
// and a repeated key keeps its last value. Returns false when nothing was stored, which covers a
// file that could not be opened as well as an empty one.
bool ReadEnv(const fs::path& file) {
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) g_env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return !g_env.empty();
}

// The service's settings for the lab, as tests/lab/ServerConfig.h writes them,
// read by the server's own loader and turned into the engine's settings by
// the server's own code.
checks::Settings ServiceSettings(const fs::path& dir) {
  // Ports go in bare because TOML wants integers there, while the other lab values are quoted. A
  // port missing from lab.env leaves nothing after the equals sign, which is not valid TOML.
  std::string toml =
      "[service]\ntimezone = \"Asia/Shanghai\"\n"
      "[resolver]\naddress = \"" + Env("LAB_DNS_HOST") + "\"\nport = " + Env("LAB_DNS_PORT") + "\n"
      "[relay]\nhost = \"mail.probe.test\"\naddress = \"" + Env("LAB_RELAY_HOST") + "\"\nport = " +
      Env("LAB_RELAY_PORT") + "\nuser = \"" + Env("LAB_RELAY_USER") + "\"\npassword = \"" +
      Env("LAB_RELAY_PASSWORD") + "\"\nca_file = \"" + Env("LAB_CA_FILE") + "\"\nsender = \"" +
      Env("LAB_SENDER_ADDRESS") + "\"\n"
      "[probe]\naddress = \"" + Env("LAB_PROBE_ADDRESS") + "\"\npop3_host = \"mail.probe.test\"\n"
      "pop3_port = " + Env("LAB_PROBE_POP3_PORT") + "\nuser = \"" + Env("LAB_PROBE_USER") +
      "\"\npassword = \"" + Env("LAB_PROBE_PASSWORD") + "\"\n"
      "[checks]\nca_file = \"" + Env("LAB_CA_FILE") + "\"\ntrust_anchor_file = \"" +
      Env("LAB_TRUST_ANCHOR_FILE") + "\"\nallowed_networks = [\"" + Env("LAB_NET") + "\", \"" +
      Env("LAB_NET6") + "\"]\ndelivery_timeout = 30\n"
      "[scheduler]\nclock_offset = 0\nspread_minutes = 0\n";
  fs::path file = dir / "server.toml";
  {
    // The inner block closes the stream, so the text is flushed to disk before LoadConfig opens
    // the file.
    std::ofstream out(file);
    out << toml;
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  server::Config c = server::LoadConfig(file.string());
  fs::remove(file);
  return server::EngineSettings(c);
}

// Reads the password through Env, so it has to be called after ReadEnv.
checks::Particulars Good() {
  return {"good.test", "mail.good.test", "mail.good.test", "tester@good.test", Env("LAB_TEST_PASSWORD")};
}

// Whether something listens there (in the lab's namespace, before ours is made).
bool Listens(const std::string& host, uint16_t port) {
  // One zeroed sockaddr_storage serves both families: the address is tried as IPv4 first, then as
  // IPv6, and len records which form was filled in. A host name matches neither and returns false,
  // since nothing is resolved here.
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return false;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  // On Linux the send timeout also bounds a blocking connect, so a port that swallows packets
  // costs about one second instead of the kernel's long retry time.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// Every address and port the good domain's run may reach, where something listens.
std::vector<bench::Route> GoodRoutes() {
  // Must run before main leaves the lab's network namespace, because Listens connects to the real
  // servers. Hosts and ports are kept in sets, so an address or port named by several keys is
  // tried and routed once.
  std::set<std::string> hosts;
  // The good domain's hosts (mail, MTA-STS policy, IPv6) and the probe's.
  for (const auto& [k, v] : g_env) {
    in6_addr a6;
    in_addr a4;
    // Values that are not literal addresses are passed over; only keys that contain HOST and end
    // in _GOOD are taken from the scan, and the probe's and relay's hosts are added by name below.
    bool address = inet_pton(AF_INET, v.c_str(), &a4) == 1 || inet_pton(AF_INET6, v.c_str(), &a6) == 1;
    if (address && k.find("HOST") != std::string::npos && k.size() > 5 && k.substr(k.size() - 5) == "_GOOD")
      hosts.insert(v);
  }
  hosts.insert(Env("LAB_PROBE_POP3_HOST"));
  hosts.insert(Env("LAB_RELAY_HOST"));
  if (!Env("LAB_IPV6_HOST_GOOD").empty()) hosts.insert(Env("LAB_IPV6_HOST_GOOD"));
  // The standard mail and HTTPS ports are tried as well as the lab's own. Each host is crossed
  // with each port and Listens drops the pairs nobody serves, so no table of who serves what is
  // needed.
  std::set<uint16_t> ports = {25, 465, 587, 110, 995, 443};
  for (const char* k : {"LAB_SMTP_PORT", "LAB_POP3_PORT", "LAB_RELAY_PORT", "LAB_PROBE_POP3_PORT", "LAB_HTTPS_PORT"})
    if (!Env(k).empty()) ports.insert(static_cast<uint16_t>(std::stoi(Env(k))));
  std::vector<bench::Route> routes;
  for (const std::string& h : hosts) {
    // Env returns an empty string for a host the lab did not set, and that string went into the
    // set.
    if (h.empty()) continue;
    for (uint16_t p : ports)
      if (Listens(h, p)) routes.push_back({h, p, h, p, false});
  }
  std::string dns = Env("LAB_DNS_HOST");
  auto dport = static_cast<uint16_t>(std::stoi(Env("LAB_DNS_PORT")));
  // DNS is routed without a trial connect, over UDP and also over TCP, which resolvers turn to
  // when an answer is too long for a datagram. The listening and target addresses are equal, as
  // the two sides live in different namespaces.
  routes.push_back({dns, dport, dns, dport, true});
  routes.push_back({dns, dport, dns, dport, false});
  return routes;
}

// A new network namespace starts with its loopback interface down, and nothing could connect to
// 127.x addresses in it. The present flags are read first so that only IFF_UP is added and the
// others stay as they are.
bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  close(fd);
  return ok;
}

// Written only by the sampler thread and read by main after joining it, so it needs no lock. rss
// is in kB.
struct Sample {
  double t;  // seconds since the first start
  long rss, threads, inflight;
};

// Shared by all run threads; mu guards everything below it. A run that throws adds to exceptions
// and codes only, so finished, runSecs and the three verdict counts describe the runs that
// returned a result.
struct Tally {
  std::mutex mu;
  std::vector<double> started, finished, runSecs;
  int pass = 0, warning = 0, fail = 0, incomplete = 0, exceptions = 0;
  std::map<std::string, int> codes;   // "item: code" of items not passing
  std::map<std::string, std::vector<double>> itemMs;
};

void Record(Tally& t, const checks::RunResult& r, double startedAt, double finishedAt) {
  std::lock_guard<std::mutex> lock(t.mu);
  t.finished.push_back(finishedAt);
  t.runSecs.push_back(finishedAt - startedAt);
  // Counted beside the verdict, not instead of it: an incomplete run also adds to pass, warning or
  // fail, so those three alone sum to the finished runs.
  if (r.incomplete) t.incomplete++;
  if (r.overall == checks::Verdict::Pass) t.pass++;
  else if (r.overall == checks::Verdict::Warning) t.warning++;
  else t.fail++;
  for (const auto& i : r.items) {
    t.itemMs[checks::ItemKey(i.id)].push_back(static_cast<double>(i.elapsed.count()));
    // Not run is the configuration's choice (no blocklist zones), not an outcome.
    if (i.verdict != checks::Verdict::Pass && i.verdict != checks::Verdict::NotRun)
      t.codes[std::string(checks::ItemKey(i.id)) + " " + checks::VerdictKey(i.verdict) + ": " + i.code]++;
  }
}

void Usage() {
  std::fprintf(stderr,
               "usage: sorvane-bench-runs --lab-dir DIR [--delay-ms MS] [--in-flight N] [--rate R] [--seconds S]\n"
               "       [--groups all|dns,smtp,pop3,send,recv] [--proxy-loops K] [--stack-kb KB] [--sources K] [--label TEXT]\n");
}

}  // namespace

// Order matters here: limits and stack size come before any thread starts, routes are found before
// the namespace changes, and the resting figures are taken after the warm-up but before the first
// timed run. Exit codes are 0 for a full round, 1 for a setup failure, 2 for bad arguments and 3
// when runs were still going after the drain.
int main(int argc, char** argv) {
  std::string labDir, label = "round", groupList = "all";
  // A delay of -1 stands for no proxy at all; --delay-ms 0 still sends the traffic through the
  // proxy, which shows the proxy's own cost.
  int delayMs = -1, cap = 300, proxyLoops = 2, stackKb = 0, sources = 64;
  double rate = 30, seconds = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference and moves it on, so the loop does not take the value for another
    // flag.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--lab-dir") labDir = next();
    else if (a == "--delay-ms") delayMs = std::stoi(next());
    else if (a == "--in-flight") cap = std::stoi(next());
    else if (a == "--rate") rate = std::stod(next());
    else if (a == "--seconds") seconds = std::stod(next());
    else if (a == "--groups") groupList = next();
    else if (a == "--proxy-loops") proxyLoops = std::stoi(next());
    else if (a == "--stack-kb") stackKb = std::stoi(next());
    else if (a == "--label") label = next();
    else if (a == "--sources") sources = std::stoi(next());
    else {
      Usage();
      return 2;
    }
  }
  // Bounded whatever the flags say.
  cap = std::clamp(cap, 1, 5000);
  // The lower bound also keeps the start interval, 1 / rate, finite: at most ten seconds.
  rate = std::clamp(rate, 0.1, 500.0);
  seconds = std::clamp(seconds, 1.0, 600.0);
  if (labDir.empty() || !ReadEnv(fs::path(labDir) / "lab.env")) {
    std::fprintf(stderr, "bench: no lab.env in '%s'\n", labDir.c_str());
    return 1;
  }
  // Starts with every group off so that a list switches on only what it names; the word "all"
  // alone replaces this with the type's defaults. The loop below still sees that word as an item
  // and lets it pass.
  checks::Groups groups{false, false, false, false, false};
  if (groupList == "all") groups = {};
  std::stringstream gl(groupList);
  for (std::string g; std::getline(gl, g, ',');) {
    if (g == "dns") groups.dns = true;
    else if (g == "smtp") groups.smtp = true;
    else if (g == "pop3") groups.pop3 = true;
    else if (g == "send") groups.send = true;
    else if (g == "recv") groups.recv = true;
    else if (g != "all") {
      std::fprintf(stderr, "bench: unknown group %s\n", g.c_str());
      return 2;
    }
  }

  // Two descriptors per proxied connection, several connections per run.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (stackKb > 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(stackKb) * 1024);
    // Changes the default for threads created from now on, std::thread included, since that class
    // has no way to set a stack size. It therefore has to come before the proxy, the sampler and
    // the runs.
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  size_t stackBytes = 0;
  {
    // Reads the size back instead of trusting the flag: without --stack-kb it is the system's
    // default, and a size the library refuses leaves that default in place. ReadMemSplit
    // recognises stacks by this number.
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &stackBytes);
    pthread_attr_destroy(&attr);
  }

  fs::path work = fs::temp_directory_path() / ("sorvane-bench-runs-" + std::to_string(getpid()));
  fs::create_directories(work);
  checks::Settings settings;
  try {
    settings = ServiceSettings(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: the service's settings: %s\n", e.what());
    return 1;
  }
  fs::remove_all(work);
  // The run threads use particulars, groups and settings by reference, so these must stay
  // unchanged and alive until the last run ends.
  const checks::Particulars particulars = Good();

  std::unique_ptr<bench::DelayProxy> proxy;
  size_t routeCount = 0;
  if (delayMs >= 0) {
    // Has to stay ahead of the unshare below: afterwards this thread can no longer reach the lab's
    // servers and the trial connects would fail.
    auto routes = GoodRoutes();
    routeCount = routes.size();
    for (const auto& r : routes)
      std::printf("proxy %s %s:%u\n", r.udp ? "udp" : "tcp", r.listenAddress.c_str(), r.listenPort);
    // Opened while still in the lab's namespace; the descriptor keeps pointing there after this
    // thread has moved, and Start passes it on to the proxy.
    int labNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // Only this thread and the threads it starts (the runs) move.
    if (labNs < 0 || unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
      std::fprintf(stderr, "bench: a network namespace for the runs: %s (needs root)\n", std::strerror(errno));
      return 1;
    }
    proxy = std::make_unique<bench::DelayProxy>(std::chrono::milliseconds(delayMs), proxyLoops);
    // One /24 each: nsd's rate limit counts per /24, Postfix and Dovecot per address.
    std::vector<std::string> from;
    for (int k = 1; k <= std::clamp(sources, 0, 250); ++k) from.push_back("127.88." + std::to_string(k) + ".1");
    proxy->SpreadSources(from);
    try {
      // Called on this thread after the move, since a socket belongs to the namespace of the
      // thread that opens it.
      for (const auto& r : routes) proxy->Listen(r);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench: proxy: %s\n", e.what());
      return 1;
    }
    proxy->Start(labNs);
  }

  // Messages an earlier round left (runs cut short) would make every poll of
  // these mailboxes longer: each round starts with them empty.
  for (const char* box : {"good.test/tester", "probe.test/probe"})
    for (const char* sub : {"new", "cur", "tmp"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::path(Env("LAB_MAIL_DIR")) / box / sub, ec))
        fs::remove(e.path(), ec);
    }

  // Warm-up: libraries, caches, the lab's processes; and a check that the
  // setup itself is sound before anything is timed.
  {
    auto t0 = Clock::now();
    // The result is only printed: a warm-up that does not pass leaves the round running, so read
    // these lines before trusting its figures. Setting BENCH_TRACE, even to nothing, prints each
    // item as it completes.
    checks::RunResult r = checks::Run(particulars, groups, settings, [&](const checks::ItemResult& i) {
      if (std::getenv("BENCH_TRACE"))
        std::printf("  warm-up %6.2f s %s\n", Secs(Clock::now() - t0), checks::ItemKey(i.id));
    });
    std::printf("warm-up run: %s in %.1f s\n", checks::VerdictKey(r.overall), Secs(Clock::now() - t0));
    for (const auto& i : r.items)
      if (i.verdict != checks::Verdict::Pass)
        std::printf("  warm-up %s %s: %s\n", checks::ItemKey(i.id), checks::VerdictKey(i.verdict), i.code.c_str());
  }
  std::this_thread::sleep_for(2s);
  std::vector<double> restRss, restThreads;
  // Ten readings over about a second, of which the medians count, so that one odd reading does not
  // shift the baseline. It includes the libraries, the caches and the proxy's threads, which keeps
  // them out of the cost per run.
  for (int i = 0; i < 10; ++i) {
    auto [rss, th] = RssThreads();
    restRss.push_back(static_cast<double>(rss));
    restThreads.push_back(static_cast<double>(th));
    std::this_thread::sleep_for(100ms);
  }
  const double rss0 = Median(restRss), threads0 = Median(restThreads);
  const MemSplit mem0 = ReadMemSplit(stackBytes);

  Tally tally;
  // Atomic because the sampler reads it and the start loop raises it without holding mu. Run
  // threads lower it under mu, so the start loop cannot miss a wake-up between testing the count
  // and going to sleep.
  std::atomic<long> inflight{0};
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> sampling{true};
  std::vector<Sample> samples;
  // This and the three figures below are written by the sampler and read by main only after the
  // join.
  MemSplit memAt;
  long inflightAtSplit = 0, threadsAtSplit = 0, rssAtSplit = 0;
  const auto t0 = Clock::now();
  const auto windowEnd = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  std::thread sampler([&] {
    bool split = false;
    // At most the window, the drain and a margin, one sample each 100 ms.
    for (int n = 0; sampling && n < static_cast<int>((seconds + 400) * 10); ++n) {
      auto [rss, th] = RssThreads();
      double t = Secs(Clock::now() - t0);
      samples.push_back({t, rss, th, inflight.load()});
      // Taken once, three quarters into the window (45 s of 60), when the load has had time to
      // settle. Walking smaps is far slower than reading status, so it is not done for each
      // sample.
      if (!split && t >= seconds * 0.75) {
        split = true;
        inflightAtSplit = inflight.load();
        memAt = ReadMemSplit(stackBytes);
        // Read again because the walk took time; these values lie closer to the split than the
        // sample taken before it.
        auto [r2, th2] = RssThreads();
        rssAtSplit = r2;
        threadsAtSplit = th2;
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // CPU counters are read here and not at zero, so the warm-up's work is left out of the
  // differences.
  const double cpu0 = CpuOfProcess(), proxyCpu0 = proxy ? proxy->CpuSeconds() : 0;
  const auto jiffies0 = MachineJiffies();
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  // 30 starts a second for 60 seconds make 1800 runs; the loop ends at that number or at the end
  // of the window, whichever comes first.
  const long total = static_cast<long>(rate * seconds);
  long started = 0, held = 0;
  std::string stopReason;
  // Starts follow a timetable and do not wait for earlier runs to finish, so slow runs pile up in
  // flight. At 10 a second, a start due at 1.0 s but held until 3.0 s makes the next one due at
  // max(1.1, 3.0) = 3.0 s, and the one after at 3.1 s.
  auto next = t0;
  while (started < total && Clock::now() < windowEnd) {
    std::this_thread::sleep_until(next);
    {
      std::unique_lock<std::mutex> lock(mu);
      if (inflight.load() >= cap) {
        // Counts starts that met the cap, not how long they waited.
        held++;
        cv.wait_until(lock, windowEnd, [&] { return inflight.load() < cap; });
        if (inflight.load() >= cap) break;
      }
    }
    // The sleep or the wait for a free place may have used up the rest of the window.
    if (Clock::now() >= windowEnd) break;
    double at = Secs(Clock::now() - t0);
    // Raised before the thread exists, so a run that ends at once cannot lower the count first. If
    // the thread cannot be created, the handler below takes it back.
    inflight++;
    try {
      // The start time is copied because the variable dies with this loop pass; everything else is
      // captured by reference from main's frame. The threads are detached, so the drain below has
      // to stand in for joining them.
      std::thread([&, at] {
        checks::RunResult r;
        try {
          r = checks::Run(particulars, groups, settings);
          Record(tally, r, at, Secs(Clock::now() - t0));
        } catch (const std::exception& e) {
          // An exception leaving a thread function would end the whole process; here it becomes a
          // line in the codes instead. This lock is released before mu is taken, so no run holds
          // both.
          std::lock_guard<std::mutex> lock(tally.mu);
          tally.exceptions++;
          tally.codes[std::string("exception: ") + e.what()]++;
        }
        std::lock_guard<std::mutex> lock(mu);
        inflight--;
        // Notifies while still holding mu: main, waiting for zero, cannot go on and destroy the
        // condition variable before this call has returned.
        cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      inflight--;
      stopReason = std::string("a thread could not be started: ") + e.what();
      break;
    }
    {
      std::lock_guard<std::mutex> lock(tally.mu);
      tally.started.push_back(at);
    }
    started++;
    // Held back by the cap: no burst to catch up afterwards.
    next = std::max(next + interval, Clock::now());
  }
  // Shorter than asked when the loop ended early, for instance because a thread could not be
  // started; the rates and the steady half are worked out from this length.
  const double window = std::min(seconds, Secs(Clock::now() - t0));
  // Drain: the run's own deadline bounds every run.
  const auto drainEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(settings.runDeadline) + 30s;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, drainEnd, [&] { return inflight.load() == 0; });
  }
  const double wall = Secs(Clock::now() - t0);
  const double cpu = CpuOfProcess() - cpu0;
  const double proxyCpu = proxy ? proxy->CpuSeconds() - proxyCpu0 : 0;
  const auto jiffies1 = MachineJiffies();
  sampling = false;
  // After the join the samples and the memory split belong to this thread alone.
  sampler.join();
  const long unfinished = inflight.load();

  // Figures. The steady part is the window's second half.
  std::lock_guard<std::mutex> lock(tally.mu);
  // The lock on the tally is held to the end of main, so a run that finishes late waits in Record
  // and cannot change the vectors while the figures are worked out.
  const long nproc = sysconf(_SC_NPROCESSORS_ONLN);
  long peak = 0, rssPeak = 0, threadsPeak = 0;
  std::vector<double> steadyInflight, perRunKb, perRunThreads;
  for (const Sample& s : samples) {
    // The peaks come from samples 100 ms apart, so a shorter spike can go unseen.
    peak = std::max(peak, s.inflight);
    rssPeak = std::max(rssPeak, s.rss);
    threadsPeak = std::max(threadsPeak, s.threads);
    if (s.t >= window / 2 && s.t <= window) {
      steadyInflight.push_back(static_cast<double>(s.inflight));
      if (s.inflight > 0) {
        // Growth over the resting figure, shared among the runs in flight: from 50000 kB at rest
        // to 80000 kB with 100 runs makes 300 kB each. Samples with none in flight are skipped, as
        // there is nothing to divide by.
        perRunKb.push_back((static_cast<double>(s.rss) - rss0) / static_cast<double>(s.inflight));
        perRunThreads.push_back((static_cast<double>(s.threads) - threads0) / static_cast<double>(s.inflight));
      }
    }
  }
  long finishedSteady = 0;
  for (double f : tally.finished)
    if (f >= window / 2 && f <= window) finishedSteady++;
  // Only finishes inside the second half count, scaled to a minute: 900 finishes in 30 s give 1800
  // a minute.
  const double perMinSteady = static_cast<double>(finishedSteady) / (window / 2) * 60;
  const size_t finished = tally.finished.size();
  // The process's CPU time is divided by the time of the last finish, so waiting out the drain for
  // a stuck run does not dilute the figure. With no finished run the full wall time is used.
  const double busyLast = tally.finished.empty() ? wall : *std::max_element(tally.finished.begin(), tally.finished.end());
  // What is left after the proxy's share still holds the little spent by the start loop and the
  // sampler.
  const double runCpu = cpu - proxyCpu;
  // The busy share of all jiffies times the number of cores: a quarter busy on 8 cores gives 2.0.
  // It covers the window and the drain, and whatever else the machine was doing.
  const double machineCores = (jiffies1.first - jiffies0.first) / (jiffies1.second - jiffies0.second) * static_cast<double>(nproc);
  // At least 1, so the per-run figures can be divided even when nothing was in flight at the
  // split.
  const double splitRuns = std::max<long>(inflightAtSplit, 1);

  std::printf("\n%s: %s, %d in flight at most, %.0f starts/s for %.0f s, groups %s, %ld cores, %s\n", label.c_str(),
              proxy ? ("proxy, " + std::to_string(delayMs) + " ms each way").c_str() : "no proxy", cap, rate, seconds,
              groupList.c_str(), nproc, ("stack " + std::to_string(stackBytes / 1024) + " KiB").c_str());
  std::printf("  started %ld (%.1f/s), held back by the cap %ld times%s%s\n", started,
              static_cast<double>(started) / window, held, stopReason.empty() ? "" : "; stopped: ", stopReason.c_str());
  std::printf("  in flight: peak %ld, median %.0f (second half of the window)\n", peak, Median(steadyInflight));
  std::printf("  finished %zu (%.0f/min in the second half), unfinished %ld; run %.1f s median, %.1f s p90\n",
              finished, perMinSteady, unfinished, Median(tally.runSecs), Quantile(tally.runSecs, 0.9));
  std::printf("  verdicts: pass %d, warning %d, fail %d (incomplete %d), exceptions %d\n", tally.pass,
              tally.warning, tally.fail, tally.incomplete, tally.exceptions);
  std::vector<std::pair<int, std::string>> codes;
  for (const auto& [c, n] : tally.codes) codes.push_back({n, c});
  // Sorting the pairs in reverse puts the highest counts first; the loop below prints no more than
  // twelve.
  std::sort(codes.rbegin(), codes.rend());
  for (size_t i = 0; i < codes.size() && i < 12; ++i)
    std::printf("    %5d x %s\n", codes[i].first, codes[i].second.c_str());
  std::string items;
  for (const auto& [k, v] : tally.itemMs) {
    char b[96];
    std::snprintf(b, sizeof b, " %s %.0f", k.c_str(), Median(v) / 1000.0 * 1000);
    items += b;
  }
  std::printf("  items, median ms:%s\n", items.c_str());
  std::printf("  RSS at rest %.1f MiB, peak %.1f MiB; per run in flight %.0f KiB (median); threads at rest %.0f, "
              "peak %ld, per run in flight %.2f\n",
              rss0 / 1024, static_cast<double>(rssPeak) / 1024, Median(perRunKb), threads0, threadsPeak,
              Median(perRunThreads));
  std::printf("  at %.0f s, %ld in flight, %ld threads, RSS +%.1f MiB: stacks +%ld KiB (%ld of them), [heap] +%ld, "
              "other anonymous (arenas) +%ld, files +%ld; malloc in use +%.1f MiB, free held +%.1f MiB, %d arenas\n",
              seconds * 0.75, inflightAtSplit, threadsAtSplit, (static_cast<double>(rssAtSplit) - rss0) / 1024,
              memAt.stacks - mem0.stacks, memAt.stackCount, memAt.mainHeap - mem0.mainHeap,
              memAt.otherAnon - mem0.otherAnon, memAt.files - mem0.files,
              (static_cast<double>(memAt.mallocInUse) - static_cast<double>(mem0.mallocInUse)) / 1048576,
              (static_cast<double>(memAt.mallocFree) - static_cast<double>(mem0.mallocFree)) / 1048576, memAt.arenas);
  std::printf("  CPU: runs %.1f s (%.0f ms per finished run), proxy %.1f s; process %.2f cores busy over %.0f s; "
              "machine %.2f of %ld cores busy\n",
              runCpu, finished ? runCpu * 1000 / static_cast<double>(finished) : 0, proxyCpu, cpu / busyLast,
              busyLast, machineCores, nproc);
  if (proxy)
    std::printf("  proxy: %d source addresses, %zu routes, %llu connections, %llu datagrams, %llu failures\n", std::clamp(sources, 0, 250), routeCount,
                static_cast<unsigned long long>(proxy->Connections()),
                static_cast<unsigned long long>(proxy->Datagrams()), static_cast<unsigned long long>(proxy->Failures()));

  // The script depends on these key names. The arguments must keep the order and types of the
  // format string. Without the proxy, sources is 0 and delay_ms is -1.
  std::printf(
      "RESULT label=%s sources=%d delay_ms=%d cap=%d rate=%.1f seconds=%.0f started=%ld started_per_s=%.2f held=%ld "
      "peak=%ld inflight_median=%.0f finished=%zu per_min=%.0f unfinished=%ld run_s=%.2f run_p90_s=%.2f "
      "pass=%d warning=%d fail=%d incomplete=%d exceptions=%d rss_rest_mib=%.1f rss_peak_mib=%.1f "
      "kib_per_run=%.0f threads_rest=%.0f threads_peak=%ld threads_per_run=%.2f "
      "stack_kib_per_run=%.0f heap_kib_per_run=%.0f anon_kib_per_run=%.0f malloc_kib_per_run=%.0f arenas=%d "
      "cpu_ms_per_run=%.0f proxy_cpu_ms_per_run=%.1f process_cores=%.2f machine_cores=%.2f nproc=%ld\n",
      label.c_str(), proxy ? std::clamp(sources, 0, 250) : 0, delayMs, cap, rate, seconds, started, static_cast<double>(started) / window, held, peak,
      Median(steadyInflight), finished, perMinSteady, unfinished, Median(tally.runSecs),
      Quantile(tally.runSecs, 0.9), tally.pass, tally.warning, tally.fail, tally.incomplete, tally.exceptions,
      rss0 / 1024, static_cast<double>(rssPeak) / 1024, Median(perRunKb), threads0, threadsPeak,
      Median(perRunThreads), static_cast<double>(memAt.stacks - mem0.stacks) / splitRuns,
      static_cast<double>(memAt.mainHeap - mem0.mainHeap) / splitRuns,
      static_cast<double>(memAt.otherAnon - mem0.otherAnon) / splitRuns,
      (static_cast<double>(memAt.mallocInUse) - static_cast<double>(mem0.mallocInUse)) / 1024 / splitRuns,
      memAt.arenas, finished ? runCpu * 1000 / static_cast<double>(finished) : 0,
      finished ? proxyCpu * 1000 / static_cast<double>(finished) : 0, cpu / busyLast, machineCores, nproc);
  // _exit does not flush stdio, so without this the RESULT line could be lost whenever output goes
  // to a pipe or a file.
  std::fflush(stdout);
  if (unfinished) _exit(3);  // runs still hold references to this frame
  // Reached only when no run is left in flight, so no run loses its connections to this.
  if (proxy) proxy->Stop();
  return 0;
}
