// The real sorvane-server as an operator drives it: SIGHUP reloads without
// stopping runs, check-config reads settings and touches nothing, the journal
// sees each line at its priority.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "tests/server/ServerProcess.h"
#include "tests/support/SilentResolver.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kRegister =
    "DomainName=mail.example.com&OldDomainName=&SMTPIp=smtp.example.com&POP3Ip=pop3.example.com&"
    "TestUser=tester&TestPass=Secret-Pass-1&ServiceID=&Email=admin@example.com&Qq=12345&Msn=&Phone=&"
    "LinkMan=x&Operation=register";
const std::string kInfo = "DomainName=mail.example.com&ServiceID=SV0&Operation=monitorinfor";

std::string Value(const std::string& reply, const std::string& key) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex("(^|\r\n)" + key + "=([^\r\n]*)"))) return m[2];
  return {};
}

bool WaitRuns(const std::string& id, const std::string& db, const std::string& pattern, int seconds,
              std::string* last) {
  for (int i = 0; i < seconds * 5; ++i) {
    *last = RunServer({"runs", id, "--db", db}).out;
    if (std::regex_search(*last, std::regex(pattern))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool WaitOutput(ServerProcess& server, const std::string& pattern, int seconds = 10) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (std::regex_search(server.Output(), std::regex(pattern))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

using testsupport::SilentResolver;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(ServerOperate, SighupReloadsAndARunUnderWayGoesOn) {
  TempWorkDir dir;
  SilentResolver dns;
  std::string base = "[resolver]\naddress = \"127.0.0.1\"\nport = " + std::to_string(dns.port) +
                     "\n[checks]\nconnect_timeout = 20\nstep_timeout = 20\nrun_deadline = 6\n";
  dir.WriteFile("s.toml", base);
  // Both streams in one, as the journal has them.
  ServerProcess server({"--config", "s.toml", "--approve-all", "--db", "state.db"}, true);
  std::string id = Value(Post(server.Port(), kRegister), "ServiceID");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Post(server.Port(), "DomainName=mail.example.com&ServiceID=" + id + "&TestDNS=1&Operation=check"),
            "OptMsg=check_queued\r\n");
  std::string runs;
  ASSERT_TRUE(WaitRuns(id, "state.db", "check  running", 10, &runs)) << runs;

  // One setting that applies at once, one that needs a restart.
  dir.WriteFile("s.toml", base + "[limits]\nruns_per_hour = 3\nworkers = 3\n");
  ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitOutput(server, "settings reloaded")) << server.Output();
  EXPECT_TRUE(WaitOutput(server, "limits\\.workers.*restart")) << server.Output();
  EXPECT_FALSE(std::regex_search(server.Output(), std::regex("runs_per_hour.*restart"))) << server.Output();
  // The command line still counts: --approve-all is kept.
  EXPECT_EQ(Value(Post(server.Port(), kRegister), "OptMsg"), "waiting_for_checking");
  EXPECT_TRUE(WaitRuns(id, "state.db", "check  running", 1, &runs)) << runs;

  // A broken file is refused; the settings in force stay.
  dir.WriteFile("s.toml", base + "[limits]\nworkers = 0\n");
  ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitOutput(server, "limits\\.workers: must be.*settings in force stay")) << server.Output();
  EXPECT_EQ(Post(server.Port(), kInfo), "LastTime=0000-00-00 00:00:00\r\n");

  // The run started before the reloads ends as its own, first attempt.
  EXPECT_TRUE(WaitRuns(id, "state.db", "check  (done|failed)", 20, &runs)) << runs;
  EXPECT_EQ(runs.find("twice"), std::string::npos) << runs;
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

// The reply to a client that trusts only the given certificate ("" when the
// handshake fails).
std::string AskTrusting(const std::string& ca, int port) {
  std::string reply;
  std::string cmd = "curl -s --max-time 5 --cacert " + ca + " --data-binary Operation=monitorinfor https://127.0.0.1:" +
                    std::to_string(port) + "/Test/kt_pelto.php";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) reply.append(buf, n);
    pclose(p);
  }
  return reply;
}

bool MakeCertificate(const std::string& name) {
  return std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                      ".key -out " + name + ".pem -subj /CN=127.0.0.1 -days 1 >/dev/null 2>&1")
                         .c_str()) == 0;
}

TEST(ServerOperate, ReloadTakesARenewedCertificate) {
  TempWorkDir dir;
  ASSERT_TRUE(MakeCertificate("first") && MakeCertificate("second"));
  ASSERT_EQ(std::system("cp first.pem cert.pem && cp first.key key.pem"), 0);
  dir.WriteFile("tls.toml",
                std::string(kLoopbackConfig) + "[listen]\ntls_cert = \"cert.pem\"\ntls_key = \"key.pem\"\n");
  ServerProcess server({"--config", "tls.toml", "--db", "state.db"}, true);
  const std::string ok = "LastTime=0000-00-00 00:00:00\r\n";
  EXPECT_EQ(AskTrusting("first.pem", server.Port()), ok);

  // Renewed on disk: served from the reload on.
  ASSERT_EQ(std::system("cp second.pem cert.pem && cp second.key key.pem"), 0);
  EXPECT_EQ(AskTrusting("second.pem", server.Port()), "");
  kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(WaitOutput(server, "settings reloaded")) << server.Output();
  EXPECT_EQ(AskTrusting("second.pem", server.Port()), ok);
  EXPECT_EQ(AskTrusting("first.pem", server.Port()), "");

  // A broken file: the certificate in use stays.
  dir.WriteFile("cert.pem", "not a certificate\n");
  kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(WaitOutput(server, "<3>[^\n]*cannot load cert.pem[^\n]*the certificate in use stays")) << server.Output();
  EXPECT_EQ(AskTrusting("second.pem", server.Port()), ok);
  EXPECT_EQ(server.Stop(), 0);
}

// systemd's side of NOTIFY_SOCKET: a datagram socket of the test's own.
struct NotifySocket {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string path;
  explicit NotifySocket(const std::string& p) : path(p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { close(fd); }
  // Messages that came within the time, in order.
  std::vector<std::string> Read(int ms) {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

TEST(ServerOperate, TellsSystemdReadyReloadingStoppingAndTheWatchdog) {
  TempWorkDir dir;
  NotifySocket systemd(dir.Path() + "/notify");
  dir.WriteFile("s.toml", kLoopbackConfig);
  setenv("NOTIFY_SOCKET", systemd.path.c_str(), 1);
  setenv("WATCHDOG_USEC", "400000", 1);  // a beat every 200 ms while healthy
  ServerProcess server({"--config", "s.toml", "--db", "state.db"});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  std::vector<std::string> start = systemd.Read(2000);
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start.front(), "READY=1");
  EXPECT_GE(std::count(start.begin(), start.end(), "WATCHDOG=1"), 1);
  kill(server.Pid(), SIGHUP);
  std::vector<std::string> reload = systemd.Read(800);
  auto reloading = std::find(reload.begin(), reload.end(), "RELOADING=1");
  EXPECT_NE(reloading, reload.end());
  EXPECT_NE(std::find(reloading, reload.end(), "READY=1"), reload.end());
  EXPECT_EQ(server.Stop(), 0);
  std::vector<std::string> stop = systemd.Read(200);
  EXPECT_NE(std::find(stop.begin(), stop.end(), "STOPPING=1"), stop.end());
}

TEST(ServerOperate, CheckConfigReportsEverySettingAndTouchesNothing) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file at all
    int status;
    std::vector<std::string> out, err;  // each must appear
    std::vector<std::string> notOut;
  } cases[] = {
      {"good", "[listen]\nport = 8780\n[storage]\ndatabase = \"sub/none.db\"\n[limits]\nruns_per_hour = 2\n"
               "[service]\nlanguage = \"en\"\n",
       0,
       {"storage.database = \"sub/none.db\"\n", "limits.runs_per_hour = 2\n", "service.language = \"en\"\n"},
       {},
       {"listen.port", "limits.workers"}},
      {"secret", "[relay]\nhost = \"smtp.example.com\"\nuser = \"u\"\npassword = \"hunter2-secret\"\n", 0,
       {"relay.host = \"smtp.example.com\"\n", "relay.password = (set, not shown)\n"},
       {},
       {"hunter2"}},
      {"database url", "[storage]\nurl = \"postgresql://sorvane:hunter2-secret@db.example.net/sorvane\"\n", 0,
       {"storage.url = \"postgresql://sorvane@db.example.net/sorvane\" (password set, not shown)\n"},
       {},
       {"hunter2"}},
      {"every error", "[limits]\nworkers = 0\nruns_per_hour = \"x\"\n[service]\nlanguage = \"fr\"\n[bogus]\nx = 1\n",
       2,
       {},
       {"limits.workers: must be", "limits.runs_per_hour: must be", "service.language: must be",
        "bogus.x: unknown setting"},
       {}},
      {"syntax", "[listen\nport = 1\n", 2, {}, {"s.toml:1:"}, {}},
      {"missing", nullptr, 2, {}, {"s.toml"}, {}},
  };
  for (const Case& c : cases) {
    TempWorkDir dir;
    if (c.file) dir.WriteFile("s.toml", c.file);
    std::set<std::string> before = Entries(".");
    CommandResult r = RunServer({"--config", "s.toml", "check-config"}, 10);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    for (const std::string& s : c.out) EXPECT_NE(r.out.find(s), std::string::npos) << c.name << "\n" << r.out;
    for (const std::string& s : c.err) EXPECT_NE(r.err.find(s), std::string::npos) << c.name << "\n" << r.err;
    for (const std::string& s : c.notOut) EXPECT_EQ(r.out.find(s), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(Entries("."), before) << c.name;
  }
}

// Each line once, with the priority journald reads; lines per request only
// at debug level.
TEST(ServerOperate, TheJournalSeesEachLineAtItsPriority) {
  TempWorkDir dir;
  std::string base = "[resolver]\naddress = \"127.0.0.1\"\nport = 9\n";
  dir.WriteFile("s.toml", base);
  ServerProcess server({"--config", "s.toml", "--db", "state.db"}, true);
  EXPECT_EQ(Post(server.Port(), kInfo), "LastTime=0000-00-00 00:00:00\r\n");
  dir.WriteFile("s.toml", base + "[limits]\nworkers = 3\n");
  kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(WaitOutput(server, "settings reloaded")) << server.Output();
  dir.WriteFile("s.toml", "[limits]\nworkers = 0\n");
  kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(WaitOutput(server, "settings in force stay")) << server.Output();
  dir.WriteFile("s.toml", base + "[limits]\nworkers = 3\n[log]\nlevel = \"debug\"\n");
  kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(WaitOutput(server, "log.level")) << server.Output();
  EXPECT_EQ(Post(server.Port(), kInfo + "&x=after"), "LastTime=0000-00-00 00:00:00\r\n");
  ASSERT_TRUE(WaitOutput(server, "monitorinfor SV0 ->")) << server.Output();
  EXPECT_EQ(server.Stop(), 0);

  std::string out = server.Output();
  struct Case {
    const char* pattern;
  } cases[] = {
      {"(^|\n)<6>listening on http://127\\.0\\.0\\.1:"},
      {"\n<4>[^\n]*limits\\.workers[^\n]*restart"},
      {"\n<3>[^\n]*limits\\.workers: must be[^\n]*settings in force stay"},
      {"\n<7>[^\n]*monitorinfor SV0 ->"},
      {"\n<6>stopped\n"},
  };
  for (const Case& c : cases) EXPECT_TRUE(std::regex_search(out, std::regex(c.pattern))) << c.pattern << "\n" << out;
  // Every line carries one; the request before debug was switched on left none.
  std::regex line("[^\n]*\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(std::regex_match(it->str(), std::regex("<[0-7]>[^<][^\n]*\n"))) << it->str();
  size_t first = out.find("monitorinfor SV0 ->");
  EXPECT_EQ(out.find("monitorinfor SV0 ->", first + 1), std::string::npos) << out;
}

// Without a journal the lines are plain.
TEST(ServerOperate, PlainLinesWithoutAJournal) {
  TempWorkDir dir;
  ServerProcess server({"--db", "state.db"});
  EXPECT_EQ(Post(server.Port(), kInfo), "LastTime=0000-00-00 00:00:00\r\n");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Output().rfind("listening on http://", 0), 0u) << server.Output();
  EXPECT_EQ(server.Output().find("<"), std::string::npos) << server.Output();
}

// A strict reader of the Prometheus text format (0.0.4): every sample in a
// family declared by TYPE before it, well-formed names, labels and numbers,
// no series twice, histogram buckets rising to +Inf equal to _count.
// Returns what is wrong, or "" with the samples by series.
std::string ParsePrometheus(const std::string& text, std::map<std::string, double>* samples) {
  if (text.empty() || text.back() != '\n') return "does not end with a line end";
  std::map<std::string, std::string> types;
  std::set<std::string> sampled;
  std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]*");
  std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)");
  std::regex sample(
      "([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{((?:[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*\""
      "(?:,(?=[a-zA-Z_]))?)*)\\})? ([-+]?(?:[0-9]+(?:\\.[0-9]*)?(?:[eE][-+]?[0-9]+)?|Inf|NaN))( -?[0-9]+)?");
  std::map<std::string, std::vector<std::pair<double, double>>> buckets;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      if (types.count(m[1]) || sampled.count(m[1])) return "TYPE late or twice: " + line;
      types[m[1]] = m[2];
      continue;
    }
    if (std::regex_match(line, m, help) || (line.rfind("# ", 0) == 0)) continue;
    if (!std::regex_match(line, m, sample)) return "not a sample: " + line;
    std::string name = m[1], family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string sfx = suffix;
      if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0 &&
          types.count(name.substr(0, name.size() - sfx.size())) &&
          types[name.substr(0, name.size() - sfx.size())] == "histogram")
        family = name.substr(0, name.size() - sfx.size());
    }
    if (!types.count(family)) return "no TYPE before: " + line;
    if (types[family] == "counter" && name.size() < 6) return "counter name: " + line;
    std::string series = name + "{" + std::string(m[3]) + "}";
    if (!samples->emplace(series, std::stod(m[4] == "Inf" ? "inf" : std::string(m[4]))).second)
      return "series twice: " + line;
    sampled.insert(family);
    if (name == family + "_bucket") {
      std::smatch le;
      std::string labels = m[3];
      if (!std::regex_search(labels, le, std::regex("le=\"([^\"]*)\""))) return "bucket without le: " + line;
      double bound = le[1] == "+Inf" ? INFINITY : std::stod(le[1]);
      buckets[family].emplace_back(bound, (*samples)[series]);
    }
  }
  for (const auto& [family, list] : buckets) {
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i].first <= list[i - 1].first || list[i].second < list[i - 1].second) return "buckets of " + family;
    }
    if (list.empty() || list.back().first != INFINITY) return "no +Inf bucket in " + family;
    auto count = samples->find(family + "_count{}");
    if (count == samples->end() || count->second != list.back().second) return "+Inf bucket is not _count: " + family;
  }
  return "";
}

RawReply Get(int port, const std::string& path) {
  return SendRaw(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(ServerOperate, HealthAndMetricsOnTheFront) {
  TempWorkDir dir;
  ServerProcess server({"--approve-all", "--db", "state.db"});
  std::string id = Value(Post(server.Port(), kRegister), "ServiceID");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Post(server.Port(), "DomainName=mail.example.com&ServiceID=" + id + "&TestDNS=1&Operation=check"),
            "OptMsg=check_queued\r\n");
  EXPECT_EQ(Post(server.Port(), "Operation=nonsense"), "error=unknown_operation#nonsense\r\n");
  std::string runs;
  ASSERT_TRUE(WaitRuns(id, "state.db", "check  (done|failed)", 30, &runs)) << runs;

  RawReply health;
  for (int i = 0; i < 50; ++i) {  // the scheduler's first look
    health = Get(server.Port(), "/healthz");
    if (health.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_NE(health.body.find("store ok\nworkers 2 of 2 alive\nscheduler looked"), std::string::npos) << health.body;

  RawReply metrics = Get(server.Port(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> samples;
  EXPECT_EQ(ParsePrometheus(metrics.body, &samples), "") << metrics.body;
  struct Case {
    const char* series;
    double value;  // -1: present, any value
  } cases[] = {
      {"sorvane_runs{state=\"queued\"}", 0},
      {"sorvane_queue_depth{}", 0},
      {"sorvane_runs{state=\"running\"}", 0},
      {"sorvane_run_duration_seconds_count{}", 1},
      {"sorvane_scheduler_lag_seconds{}", -1},
      {"sorvane_reports{state=\"sent\"}", 0},
      {"sorvane_reports{state=\"failed\"}", 0},
      {"sorvane_requests_total{operation=\"register\",result=\"waiting_for_checking\"}", 1},
      {"sorvane_requests_total{operation=\"check\",result=\"check_queued\"}", 1},
      {"sorvane_requests_total{operation=\"other\",result=\"unknown_operation\"}", 1},
      {"sorvane_workers_alive{}", 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(samples.count(c.series)) << c.series << "\n" << metrics.body;
    if (c.value >= 0) {
      EXPECT_EQ(samples[c.series], c.value) << c.series;
    }
  }
  EXPECT_EQ(samples["sorvane_runs{state=\"done\"}"] + samples["sorvane_runs{state=\"failed\"}"], 1);
  // Only GET, and nothing else is served there.
  EXPECT_EQ(SendRaw(server.Port(), "POST /healthz HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").status,
            404);
  EXPECT_EQ(Get(server.Port(), "/metrics/x").status, 404);
  EXPECT_EQ(server.Stop(), 0);
}

// From outside: a peer that is not on loopback, inside a network namespace
// of the test's own, is refused unless listen.health_remote allows it.
TEST(ServerOperate, HealthAndMetricsRefuseOtherPeersUnlessAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (system("command -v unshare >/dev/null && command -v ip >/dev/null && command -v curl >/dev/null") != 0)
    GTEST_SKIP() << "needs unshare, ip and curl";
  struct Case {
    const char* settings;
    const char* expected;  // remote /healthz, remote /metrics, loopback /healthz, remote client POST
  } cases[] = {
      {"", "403 403 200 200"},
      {"[listen]\nhealth_remote = true\n", "200 200 200 200"},
  };
  for (const Case& c : cases) {
    TempWorkDir dir;
    dir.WriteFile("s.toml", std::string("[resolver]\naddress = \"127.0.0.1\"\nport = 9\n") + c.settings);
    dir.WriteFile("peer.sh", std::string(R"(set -u
ip link set lo up && ip addr add 10.77.0.1/32 dev lo || exit 1
timeout 60 ")") + SORVANE_SERVER_EXE + R"(" --config s.toml --db state.db \
  serve --host 0.0.0.0 --allow-remote --port 0 >out.log 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null' EXIT
for i in $(seq 100); do grep -q "listening on" out.log && break; sleep 0.1; done
port=$(sed -n 's/^listening on http:\/\/[^:]*:\([0-9]*\).*/\1/p' out.log)
ask() { curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "$@"; }
# Listening comes before the workers and the scheduler: healthy once they run.
for i in $(seq 100); do h=$(ask http://127.0.0.1:$port/healthz); [ "$h" = 200 ] && break; sleep 0.1; done
a=$(ask --interface 10.77.0.1 "http://10.77.0.1:$port/healthz")
b=$(ask --interface 10.77.0.1 "http://10.77.0.1:$port/metrics")
c=$(ask "http://127.0.0.1:$port/healthz")
d=$(ask --interface 10.77.0.1 --data-binary Operation=getnews "http://10.77.0.1:$port/Test/kt_pelto.php")
{ kill -TERM $pid; wait $pid; } 2>/dev/null  # timeout passes the signal on, then ends by it
trap - EXIT
echo "$a $b $c $d"
)");
    std::string out;
    if (FILE* p = popen("unshare -n sh peer.sh 2>&1", "r")) {
      char buf[512];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    EXPECT_EQ(out, std::string(c.expected) + "\n") << c.settings << dir.ReadFile("out.log");
  }
}

TEST(ServerOperate, BackupRestoresToAWorkingServer) {
  TempWorkDir dir;
  dir.MakeDir("live");
  dir.MakeDir("restored");
  std::string id;
  {
    ServerProcess server({"--approve-all", "--db", "live/server.db"});
    id = Value(Post(server.Port(), kRegister), "ServiceID");
    ASSERT_FALSE(id.empty());
    // Taken while the server runs.
    CommandResult backup = RunServer({"--db", "live/server.db", "backup", "copy.db"}, 30);
    EXPECT_EQ(backup.status, 0) << backup.err;
    EXPECT_NE(backup.err.find("copy.db.key is a secret"), std::string::npos) << backup.err;
    for (const char* f : {"copy.db", "copy.db.key"}) {
      struct stat st {};
      ASSERT_EQ(stat(f, &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // Nothing is overwritten.
    CommandResult again = RunServer({"--db", "live/server.db", "backup", "copy.db"}, 30);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("nothing is overwritten"), std::string::npos) << again.err;
    EXPECT_EQ(server.Stop(), 0);
  }
  // Restored as the README says: the copy to the database, its key beside it.
  ASSERT_EQ(rename("copy.db", "restored/server.db"), 0);
  ASSERT_EQ(rename("copy.db.key", "restored/server.db.key"), 0);
  ServerProcess restored({"--db", "restored/server.db"});
  EXPECT_EQ(Post(restored.Port(), "DomainName=mail.example.com&ServiceID=" + id + "&TestDNS=1&Operation=check"),
            "OptMsg=check_queued\r\n");
  std::string runs;
  EXPECT_TRUE(WaitRuns(id, "restored/server.db", "check  (done|failed)", 30, &runs)) << runs;
  EXPECT_EQ(runs.find("could not be read"), std::string::npos) << runs;  // the key opens the password
  EXPECT_EQ(restored.Stop(), 0);
}

std::string Sql(const std::string& db, const std::string& sql) {
  std::string out;
  if (FILE* p = popen(("sqlite3 -cmd '.timeout 20000' " + db + " \"" + sql + "\" 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The running server deletes runs past storage.retention_days soon after it
// starts and every hour; "prune" does it at once.
TEST(ServerOperate, RetentionDeletesOnlyOldRuns) {
  TempWorkDir dir;
  std::string id;
  {
    ServerProcess server({"--approve-all", "--db", "state.db"});
    id = Value(Post(server.Port(), kRegister), "ServiceID");
    EXPECT_EQ(server.Stop(), 0);
  }
  ASSERT_FALSE(id.empty());
  int64_t now = std::time(nullptr), day = 86400;
  auto add = [&](int64_t finishedDaysAgo) {
    int64_t at = now - finishedDaysAgo * day;
    Sql("state.db", "INSERT INTO runs (service_id, kind, groups, state, queued_at, started_at, finished_at, "
                    "verdict) VALUES ('" + id + "', 'check', 'dns', 'done', " + std::to_string(at - 60) + ", " +
                    std::to_string(at - 50) + ", " + std::to_string(at) + ", 'pass')");
  };
  for (int64_t days : {200, 31, 29, 1}) add(days);
  dir.WriteFile("s.toml", std::string(kLoopbackConfig) + "[storage]\nretention_days = 30\n");
  {
    ServerProcess server({"--config", "s.toml", "--db", "state.db"});
    EXPECT_TRUE(WaitOutput(server, "retention: 2 run\\(s\\) older than 30 days deleted")) << server.Output();
    EXPECT_EQ(server.Stop(), 0);
  }
  std::string left = Sql("state.db", "SELECT (" + std::to_string(now) + " - finished_at) / 86400 FROM runs ORDER BY id");
  EXPECT_EQ(left, "29\n1\n");

  dir.WriteFile("s.toml", "[storage]\nretention_days = 10\n");
  CommandResult prune = RunServer({"--config", "s.toml", "--db", "state.db", "prune"});
  EXPECT_EQ(prune.status, 0) << prune.err;
  EXPECT_EQ(prune.out, "1 run(s) older than 10 days deleted\n");
  EXPECT_EQ(Sql("state.db", "SELECT count(*) FROM runs"), "1\n");
  EXPECT_EQ(Sql("state.db", "PRAGMA freelist_count"), "0\n");
}

TEST(ServerOperate, QueuePendingAndAnAuditLineForEachDecision) {
  TempWorkDir dir;
  std::string a, b;
  {
    ServerProcess server({"--db", "state.db"});
    a = Value(Post(server.Port(), kRegister), "ServiceID");
    b = Value(Post(server.Port(), kRegister), "ServiceID");
    EXPECT_EQ(server.Stop(), 0);
  }
  CommandResult pending = RunServer({"--db", "state.db", "pending"});
  EXPECT_EQ(pending.status, 0);
  EXPECT_NE(pending.out.find("2 applications waiting for review\n"), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find(a + "  mail.example.com  email admin@example.com"), std::string::npos) << pending.out;

  struct Case {
    const char* command;
    std::string id;
    const char* audit;
  } cases[] = {{"approve", a, "from pending to approved"}, {"refuse", b, "from pending to refused"}};
  for (const Case& c : cases) {
    CommandResult r = RunServer({"--db", "state.db", c.command, c.id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("audit: uid [0-9]+.* set " + c.id + " \\(mail\\.example\\.com\\) " +
                                                        c.audit)))
        << r.out;
  }
  EXPECT_NE(RunServer({"--db", "state.db", "pending"}).out.find("0 applications"), std::string::npos);

  EXPECT_EQ(RunServer({"--db", "state.db", "run-monitoring", a}).status, 0);
  CommandResult queue = RunServer({"--db", "state.db", "queue"});
  EXPECT_TRUE(std::regex_search(queue.out, std::regex("1 run waiting or running, oldest first\nrun 1  " + a +
                                                          "  monitor  queued  queued [0-9-]+ [0-9:]+  dns,smtp")))
      << queue.out;
}

}  // namespace
