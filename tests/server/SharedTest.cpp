// Servers on several machines over one PostgreSQL: a front, three workers
// (each with an outbox sender) and two schedulers as separate processes,
// killed with SIGKILL at random moments and started again, as systemd would.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/Relay.h"
#include "tests/server/ServerProcess.h"
#include "tests/support/PgServer.h"
#include "tests/support/TempDir.h"

namespace {

// The server is constructed on the first call and destroyed when the program exits, so a run that
// filters this test out never constructs one.
PgServer& Pg() {
  static PgServer pg;
  return pg;
}

// Picks one "key=value" line out of a CRLF-separated reply. The key must stand at the start of the
// reply or right after a CRLF, so "ID" does not match inside "ServiceID=". A missing key and an
// empty value both give an empty string. The key goes into the pattern unescaped and must hold no
// regex characters.
std::string Value(const std::string& reply, const std::string& key) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex("(^|\r\n)" + key + "=([^\r\n]*)"))) return m[2];
  return {};
}

// The number goes into both domain and address, so no two services share them. A refused
// registration shows as an empty result, which the caller has to test.
std::string Register(int port, int i) {
  std::string d = "d" + std::to_string(i) + ".example";
  return Value(Post(port, "DomainName=" + d + "&OldDomainName=&SMTPIp=smtp." + d + "&POP3Ip=pop3." + d +
                              "&TestUser=tester&TestPass=Secret-Pass-1&ServiceID=&Email=admin" + std::to_string(i) +
                              "@example.com&Qq=1&Msn=&Phone=&LinkMan=x&Operation=register"),
               "ServiceID");
}

// A place for a process rather than the process itself: the arguments, the kill count and the old
// output stay here while Start and Kill replace what runs.
struct Role {
  Role(std::string n, std::vector<std::string> a) : name(std::move(n)), args(std::move(a)) {}
  std::string name;
  std::vector<std::string> args;
  std::unique_ptr<ServerProcess> process;
  int kills = 0;
  std::string log;  // of the processes it ran before the present one
  // The new process is built before the assignment destroys the old object, and the old output
  // goes with that object unless Kill has copied it into the log first.
  void Start() { process = std::make_unique<ServerProcess>(args); }
  void Kill() {
    log += process->Output();
    process->Kill();
    ++kills;
  }
  std::string Log() const { return log + (process ? process->Output() : ""); }
};

TEST(SharedDatabase, KilledProcessesLoseNoRunDuplicateNoneAndMailEachReportOnce) {
  TempWorkDir dir;
  std::string url = Pg().NewDatabase();
  // The relay presents this certificate and the servers read the same file as ca_file, so its name
  // has to equal the relay's host in the configuration.
  ASSERT_TRUE(MakeCertificate("relay.test", "relay.pem", "relay-key.pem"));
  TestRelay relay("relay.pem", "relay-key.pem");
  // The schedule's clock 25 s before a full hour, so that monitoring falls
  // due while processes are being killed.
  int64_t now = std::time(nullptr);
  // The next full hour in Unix time: now = 7300 gives (2 + 1) * 3600 = 10800. The offset is then
  // 10800 - 25 - 7300 = 3475, and hour is 3.
  int64_t slot = (now / 3600 + 1) * 3600;
  int64_t offset = slot - 25 - now;
  int hour = static_cast<int>((slot / 3600) % 24);
  dir.WriteFile("shared.toml", std::string(kLoopbackConfig) + "[storage]\nurl = \"" + url +
                                   "\"\nkey_file = \"shared.key\"\n[service]\ntimezone = \"UTC\"\n"
                                   "approve_all = true\n[scheduler]\nclock_offset = " + std::to_string(offset) +
                                   "\nspread_minutes = 0\n[limits]\nworkers = 8\nlease_seconds = 10\n"
                                   "runs_per_hour = 100\napplications_per_hour = 100\n[relay]\nhost = \"relay.test\"\naddress = \"127.0.0.1\"\n"
                                   "port = " + std::to_string(relay.Port()) +
                                   "\nuser = \"reports\"\npassword = \"relay-secret\"\nca_file = \"relay.pem\"\n"
                                   "retry_seconds = 1\n");
  std::vector<std::string> common{"--config", "shared.toml"};
  // Puts the shared arguments in front of a role's own, working on a copy so that common stays as
  // it is.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), common.begin(), common.end());
    return more;
  };
  std::vector<Role> roles;
  roles.emplace_back("front", with({"--roles", "front"}));
  // The order fixes the indices used below: 0 is the front, 1 to 3 are the workers with an outbox,
  // 4 and 5 the schedulers.
  for (int i = 0; i < 3; ++i) roles.emplace_back("worker", with({"--roles", "worker,outbox"}));
  for (int i = 0; i < 2; ++i) roles.emplace_back("scheduler", with({"--roles", "scheduler"}));
  roles[0].Start();  // the schema and the key first
  for (size_t i = 1; i < roles.size(); ++i) roles[i].Start();

  // Even services ask for one check and odd ones for monitoring at the slot's hour, so each has
  // exactly one cause for a run, 15 of either kind.
  const int kServices = 30;
  std::vector<std::string> ids;
  for (int i = 0; i < kServices; ++i) {
    ids.push_back(Register(roles[0].process->Port(), i));
    ASSERT_FALSE(ids.back().empty()) << roles[0].process->Output();
    std::string base = "DomainName=d" + std::to_string(i) + ".example&ServiceID=" + ids.back();
    if (i % 2 == 0) {
      ASSERT_EQ(Post(roles[0].process->Port(), base + "&TestDNS=1&TestSMTP=1&Operation=check"),
                "OptMsg=check_queued\r\n");
    } else {
      ASSERT_EQ(Post(roles[0].process->Port(), base + "&Enable=1&Method=0&DayTime=" + std::to_string(hour) +
                                                   "&WeekTime=0&WeekDay=0&Operation=monitor"),
                "OptMsg=monitor_saved\r\n");
    }
  }

  unsigned seed = static_cast<unsigned>(now);
  std::mt19937 rng(seed);
  // A failure prints the seed, which repeats the choice of victims and pauses, though not the
  // timing of the processes themselves.
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The leading scheduler dies before the slot: the standby must take over.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (size_t i = 4; i < roles.size(); ++i) {
    if (roles[i].process->Output().find("scheduler leading") == std::string::npos) continue;
    // With two schedulers the standby is simply the other index. It must not have reported leading
    // yet, or the wait below would prove nothing.
    Role& standby = roles[i == 4 ? 5 : 4];
    ASSERT_EQ(standby.process->Output().find("scheduler leading"), std::string::npos);
    roles[i].Kill();
    for (int t = 0; t < 100 && standby.process->Output().find("scheduler leading") == std::string::npos; ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(standby.process->Output().find("scheduler leading"), std::string::npos) << "the standby took over";
    // Started again so that the kills below once more meet two schedulers.
    roles[i].Start();
    break;
  }
  // The servers' clock started 25 s before the slot and 3 s have been slept already, so 35 s of
  // kills end at least 13 s after the slot.
  auto chaosEnd = std::chrono::steady_clock::now() + std::chrono::seconds(35);
  while (std::chrono::steady_clock::now() < chaosEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
    // The index is 1 + (0 to 4), so the front is spared. The pause before a kill is 300 to 1499
    // ms, and the victim stays down for up to 399 ms.
    Role& victim = roles[1 + rng() % (roles.size() - 1)];
    victim.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    victim.Start();
  }

  // Settled: nothing queued or running, bounded.
  std::string queue;
  // At most 120 polls half a second apart. Finding "0 runs" at position 0 is a prefix test, so "10
  // runs" does not pass for an empty queue.
  for (int i = 0; i < 120; ++i) {
    queue = RunServer({"--config", "shared.toml", "queue"}).out;
    if (queue.rfind("0 runs", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(queue.rfind("0 runs", 0), 0u) << queue;

  std::map<std::string, std::string> reportOf;  // Message-ID -> run
  int done = 0, outboxKills = 0;
  // Schedulers run no outbox, so their kills cannot excuse a second copy of a report.
  for (size_t i = 1; i < 4; ++i) outboxKills += roles[i].kills;
  for (int i = 0; i < kServices; ++i) {
    std::string runs = RunServer({"--config", "shared.toml", "runs", ids[static_cast<size_t>(i)]}).out;
    // Exactly one run per service: its check, or its monitoring of the slot.
    EXPECT_NE(runs.find("1 run of " + ids[static_cast<size_t>(i)]), std::string::npos) << runs;
    EXPECT_NE(runs.find(i % 2 == 0 ? "  check  " : "  monitor  "), std::string::npos) << runs;
    // Done runs are counted because each owes one mail. Any other run must have been cut short in
    // both of its attempts.
    if (std::regex_search(runs, std::regex("  (check|monitor)  done"))) ++done;
    else EXPECT_NE(runs.find("stopped twice"), std::string::npos) << "a run failed for another reason: " << runs;
  }
  // Each done run's report reached the relay; a second delivery can only be
  // a send cut short by a kill, and it is the same message.
  for (int i = 0; i < 100 && relay.Messages().size() < static_cast<size_t>(done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> mail = relay.Messages();
  std::map<std::string, int> copies;
  for (const std::string& m : mail) {
    std::smatch id;
    ASSERT_TRUE(std::regex_search(m, id, std::regex("\r\nMessage-Id: <(report\\.[^>]+)>\r\n", std::regex::icase)));
    // Copies of one report share its Message-Id, so the map holds one entry per report while the
    // list holds one per delivery.
    ++copies[id[1]];
  }
  EXPECT_EQ(static_cast<int>(copies.size()), done);
  // Each kill of an outbox process allows one extra copy: 28 done runs and 3 such kills permit up
  // to 31 messages.
  EXPECT_LE(static_cast<int>(mail.size()) - done, outboxKills);
  for (Role& r : roles) EXPECT_EQ(r.process->Stop(), 0) << r.name << r.Log().substr(0, 2000);
  EXPECT_EQ(relay.Messages().size(), mail.size()) << "a report went out after the runs had settled";
}

}  // namespace
