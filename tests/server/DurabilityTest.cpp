// The real sorvane-server under a bad day: a database held by another
// process, a second start on the same database, a lost or replaced key,
// a relay that is down and a crash between a result and its report.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/server/Relay.h"
#include "tests/server/ServerProcess.h"
#include "tests/support/SilentResolver.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kRegister =
    "DomainName=mail.example.com&OldDomainName=&SMTPIp=smtp.example.com&POP3Ip=pop3.example.com&"
    "TestUser=tester&TestPass=Secret-Pass-1&ServiceID=&Email=admin@example.com&Qq=12345&Msn=&Phone=&"
    "LinkMan=x&Operation=register";

std::string Value(const std::string& reply, const std::string& key) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex("(^|\r\n)" + key + "=([^\r\n]*)"))) return m[2];
  return {};
}

std::string CheckBody(const std::string& id) {
  return "DomainName=mail.example.com&ServiceID=" + id + "&TestDNS=1&Operation=check";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Runs a SQL script with the sqlite3 program, as an operator would.
std::string Sql(const std::string& db, const std::string& sql) {
  std::string out;
  std::string cmd = "sqlite3 -cmd '.timeout 20000' " + db + " \"" + sql + "\" 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Waits (bounded) until the "runs" command shows text matching the pattern.
bool WaitRuns(const std::string& id, const std::string& db, const std::string& pattern, int seconds = 30,
              std::string* last = nullptr) {
  std::string scratch;
  std::string& out = last ? *last : scratch;
  for (int i = 0; i < seconds * 5; ++i) {
    out = RunServer({"runs", id, "--db", db}).out;
    if (std::regex_search(out, std::regex(pattern))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST(ServerDurability, AHeldWriteLockDelaysRunsButNeverStopsThem) {
  TempWorkDir dir;
  ServerProcess server({"--approve-all", "--db", "state.db"});
  std::string id = Value(Post(server.Port(), kRegister), "ServiceID");
  ASSERT_FALSE(id.empty());

  // Another process (a backup, an administrator's sqlite3) holds the write
  // lock for 10 s: the workers and the scheduler meet "database is locked".
  FILE* holder = popen("sqlite3 state.db", "w");
  ASSERT_NE(holder, nullptr);
  fputs("BEGIN EXCLUSIVE;\nINSERT INTO news (text, published_at) VALUES ('held', 'now');\n", holder);
  fflush(holder);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Reading goes on beside the writer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Post(server.Port(), "DomainName=mail.example.com&ServiceID=" + id + "&Operation=monitorinfor"),
            "LastTime=0000-00-00 00:00:00\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::seconds(9));
  fputs("ROLLBACK;\n", holder);
  pclose(holder);

  // Released: a check queued now is still carried out by the same process.
  EXPECT_EQ(Post(server.Port(), CheckBody(id)), "OptMsg=check_queued\r\n");
  std::string runs;
  EXPECT_TRUE(WaitRuns(id, "state.db", "check  (done|failed)", 40, &runs)) << runs << server.Output();
  EXPECT_EQ(server.Output().find("stopped:"), std::string::npos) << server.Output();
  EXPECT_EQ(server.Stop(), 0);
}

// A wave of 10,000 monitoring runs owed at once is queued in batches while
// the front goes on answering every request.
TEST(ServerDurability, TheFrontAnswersWhileAWaveIsQueued) {
  TempWorkDir dir;
  std::string id;
  {
    ServerProcess first({"--approve-all", "--db", "wave.db"});
    id = Value(Post(first.Port(), kRegister), "ServiceID");
    ASSERT_EQ(first.Stop(), 0);
  }
  // Approved services whose daily slot of yesterday is owed (due at once).
  int64_t yesterday = std::time(nullptr) - 86400 - 3600;
  std::string seeded = Sql("wave.db",
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
                           " INSERT INTO services (id, status, domain, smtp, pop3, test_user, email, qq, msn, phone,"
                           " linkman, created_at, updated_at) SELECT 'SVWAVE' || i, 'approved', 'w.example',"
                           " 's.w.example', 'p.w.example', 'u', 'a@w.example', '', '', '', '', 'x', 'x' FROM n;"
                           " INSERT INTO schedules (service_id, enable, method, day_time, week_time, week_day,"
                           " saved_at, last_slot, next_due) SELECT id, 1, 0, " +
                               std::to_string(std::localtime(&yesterday)->tm_hour) +
                               ", 7, 0, 'x', 0, 0 FROM services WHERE id LIKE 'SVWAVE%';");
  ASSERT_EQ(seeded, "");
  std::ofstream("wave.toml") << kLoopbackConfig << "[scheduler]\nspread_minutes = 0\n";
  ServerProcess server({"--config", "wave.toml", "--db", "wave.db"});
  int answered = 0, refused = 0;
  std::string reply;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && server.Output().find("SVWAVE9999 for") == std::string::npos) {
    RawReply r = SendRaw(server.Port(),
                         ClientRequest(server.Port(), "DomainName=mail.example.com&ServiceID=" + id +
                                                          "&Operation=monitorinfor"));
    (r.status == 200 ? answered : refused)++;
    if (r.status != 200) reply = r.head + r.body;
  }
  EXPECT_NE(server.Output().find("SVWAVE9999 for"), std::string::npos) << "the wave was not queued in 20 s";
  EXPECT_EQ(refused, 0) << reply;
  EXPECT_GE(answered, 10);
  std::string queue = RunServer({"queue", "--db", "wave.db"}).out;
  EXPECT_NE(queue.find("runs waiting or running"), std::string::npos);
  EXPECT_EQ(std::stoi(queue), 10000) << queue.substr(0, 200);
}

TEST(ServerDurability, ASecondStartOnTheSameDatabaseTouchesNothing) {
  TempWorkDir dir;
  ServerProcess first({"--approve-all", "--db", "state.db"});
  std::string id = Value(Post(first.Port(), kRegister), "ServiceID");
  ASSERT_FALSE(id.empty());
  // A run of the first server under way (its worker would finish it).
  Sql("state.db", "INSERT INTO runs (service_id, kind, groups, state, queued_at, started_at) VALUES ('" + id +
                      "', 'check', 'dns', 'running', 1, 1)");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--db", "state.db"}},  // a mistyped admin command falls to serve on the default port
      {{"serve", "--port", std::to_string(first.Port()), "--db", "state.db"}},
      {{"serve", "--port", "0", "--db", "state.db"}},
  };
  for (const Case& c : cases) {
    CommandResult second = RunServer(c.args, 15);  // a second server that started anyway is ended
    EXPECT_GT(second.status, 0) << c.args.back() << " " << second.err;  // exited by itself, not ended
    EXPECT_EQ(Sql("state.db", "SELECT state FROM runs"), "running\n") << c.args[0];
  }
  EXPECT_EQ(Value(Post(first.Port(), "DomainName=mail.example.com&ServiceID=" + id + "&Operation=monitorinfor"),
                  "LastTime"),
            "0000-00-00 00:00:00");
  EXPECT_EQ(first.Stop(), 0);
}

TEST(ServerDurability, TheKeyGoesWithTheDatabase) {
  TempWorkDir dir;
  {
    ServerProcess server({"--approve-all", "--db", "state.db"});
    ASSERT_FALSE(Value(Post(server.Port(), kRegister), "ServiceID").empty());
    EXPECT_EQ(server.Stop(), 0);
  }
  ASSERT_EQ(rename("state.db.key", "kept.key"), 0);
  // Bounded: a server that started anyway is ended after 15 s.
  CommandResult missing = RunServer({"serve", "--port", "0", "--db", "state.db"}, 15);
  EXPECT_GT(missing.status, 0);
  EXPECT_NE(missing.err.find("state.db.key"), std::string::npos) << missing.err;
  EXPECT_FALSE(Exists("state.db.key"));  // no new key beside sealed data

  // Another key of the right form does not open the passwords either.
  {
    std::ofstream("state.db.key") << std::string(32, 'k');
    chmod("state.db.key", 0600);
  }
  CommandResult wrong = RunServer({"serve", "--port", "0", "--db", "state.db"}, 15);
  EXPECT_GT(wrong.status, 0);
  EXPECT_NE(wrong.err.find("does not open"), std::string::npos) << wrong.err;

  ASSERT_EQ(rename("kept.key", "state.db.key"), 0);
  ServerProcess again({"--db", "state.db"});
  EXPECT_EQ(again.Stop(), 0);
}

TEST(ServerDurability, ReadOnlyCommandsCreateNothing) {
  TempWorkDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"runs", "SV1"}, {"report", "last"}}) {
    CommandResult r = RunServer(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("no database server.db"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists("server.db")) << args[0];
    EXPECT_FALSE(Exists("server.db.key")) << args[0];
  }
}

TEST(ServerDurability, AReportWaitsInTheOutboxThroughAnOutageAndACrash) {
  TempWorkDir dir;
  ASSERT_TRUE(MakeCertificate("relay.test", "relay.pem", "relay-key.pem"));
  TestRelay relay("relay.pem", "relay-key.pem");
  relay.Stop();  // the relay is down
  dir.WriteFile("relay.toml", std::string(kLoopbackConfig) +
                                  "[relay]\nhost = \"relay.test\"\naddress = \"127.0.0.1\"\n" +
                                  "port = " + std::to_string(relay.Port()) +
                                  "\nuser = \"reports\"\npassword = \"relay-secret\"\nca_file = \"relay.pem\"\n"
                                  "retry_seconds = 1\n");
  std::string id;
  {
    ServerProcess server({"--config", "relay.toml", "--approve-all", "--db", "state.db", "--port", "0"});
    id = Value(Post(server.Port(), kRegister), "ServiceID");
    ASSERT_EQ(Post(server.Port(), CheckBody(id)), "OptMsg=check_queued\r\n");
    std::string runs;
    ASSERT_TRUE(WaitRuns(id, "state.db", "mail: queued, attempt [2-9]", 40, &runs)) << runs << server.Output();
    server.Kill();  // a crash while the report waits
  }
  EXPECT_TRUE(relay.Messages().empty());
  ServerProcess server({"--config", "relay.toml", "--db", "state.db", "--port", "0"});
  relay.Start();
  std::string runs;
  EXPECT_TRUE(WaitRuns(id, "state.db", "mail: sent to admin@example.com", 30, &runs)) << runs << server.Output();
  std::vector<std::string> mail = relay.Messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find("\r\nAuto-Submitted: auto-generated\r\n"), std::string::npos) << mail[0].substr(0, 800);
  EXPECT_EQ(mail[0].find("relay-secret"), std::string::npos);

  // The administrator may send it once more.
  int64_t run = std::stoll(runs.substr(runs.find('\n') + 1));  // "  12  check  done ..."
  CommandResult resend = RunServer({"resend", std::to_string(run), "--db", "state.db"});
  EXPECT_EQ(resend.status, 0) << resend.err;
  for (int i = 0; i < 100 && relay.Messages().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(relay.Messages().size(), 2u);
  // The same report, the same message to the reader's mail program.
  std::smatch first, second;
  std::string again = relay.Messages()[1];
  ASSERT_TRUE(std::regex_search(mail[0], first, std::regex("\r\nMessage-Id: (<report\\.[^>]+>)\r\n", std::regex::icase)))
      << mail[0].substr(0, 800);
  ASSERT_TRUE(std::regex_search(again, second, std::regex("\r\nMessage-Id: (<report\\.[^>]+>)\r\n", std::regex::icase)));
  EXPECT_EQ(first[1], second[1]);
  EXPECT_EQ(std::string(first[1]).find(id), std::string::npos) << "the service's identifier is its secret";
  EXPECT_EQ(server.Stop(), 0);
}

using testsupport::SilentResolver;

TEST(ServerDurability, AStopQueuesARunUnderWayAgainOnceOnly) {
  TempWorkDir dir;
  SilentResolver dns;
  dir.WriteFile("slow.toml", "[resolver]\naddress = \"127.0.0.1\"\nport = " + std::to_string(dns.port) +
                                 "\n[checks]\nconnect_timeout = 20\nstep_timeout = 20\nrun_deadline = 60\n"
                                 "[limits]\nstop_grace = 1\n");
  std::vector<std::string> args{"--config", "slow.toml", "--approve-all", "--db", "state.db"};
  std::string id, runs;
  {
    ServerProcess server(args);
    id = Value(Post(server.Port(), kRegister), "ServiceID");
    ASSERT_EQ(Post(server.Port(), CheckBody(id)), "OptMsg=check_queued\r\n");
    ASSERT_TRUE(WaitRuns(id, "state.db", "check  running", 20, &runs)) << runs;
    EXPECT_EQ(server.Stop(), 0);  // SIGTERM: the run does not end within the grace
    EXPECT_NE(server.Output().find("1 queued again"), std::string::npos) << server.Output();
  }
  EXPECT_TRUE(WaitRuns(id, "state.db", "check  queued", 1, &runs)) << runs;
  {
    ServerProcess server(args);  // takes it again: its second attempt
    ASSERT_TRUE(WaitRuns(id, "state.db", "check  running.*taken twice", 20, &runs)) << runs;
    server.Kill();
  }
  ServerProcess server(args);
  EXPECT_TRUE(WaitRuns(id, "state.db", "check  failed.*the server stopped twice during the run", 5, &runs)) << runs;
  EXPECT_NE(server.Output().find("1 interrupted run(s) marked failed"), std::string::npos) << server.Output();
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerDurability, AFullDiskGetsAClearReplyAndTheServerGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  TempWorkDir dir;
  dir.MakeDir("disk");
  std::string disk = dir.Path() + "/disk";
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=512k tmpfs " + disk).c_str()), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(std::system(("umount " + path).c_str()), 0); }
  } unmount{disk};
  {
    ServerProcess server({"--approve-all", "--db", "disk/state.db"});
    ASSERT_FALSE(Value(Post(server.Port(), kRegister), "ServiceID").empty());
    {
      std::ofstream fill(disk + "/filler", std::ios::binary);
      std::string block(4096, 'x');
      for (int i = 0; i < 256 && fill.write(block.data(), block.size()); ++i) {
      }
    }
    // Applications with long particulars until one does not fit (bounded).
    std::string big = kRegister;
    big.replace(big.find("LinkMan=x"), 9, "LinkMan=" + std::string(7000, 'y'));  // under the front's form limit
    RawReply full;
    for (int i = 0; i < 100 && full.status != 503; ++i) {
      full = SendRaw(server.Port(), ClientRequest(server.Port(), big));
      ASSERT_TRUE(full.status == 200 || full.status == 503) << full.status << " " << full.body;
    }
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "error=storage_unavailable\r\n");
    std::remove((disk + "/filler").c_str());
    EXPECT_FALSE(Value(Post(server.Port(), kRegister), "ServiceID").empty());
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST(ServerDurability, ReportsGoOutOverImplicitTls) {
  TempWorkDir dir;
  ASSERT_TRUE(MakeCertificate("relay.test", "relay.pem", "relay-key.pem"));
  TestRelay relay("relay.pem", "relay-key.pem", /*implicitTls=*/true);
  dir.WriteFile("relay.toml", std::string(kLoopbackConfig) +
                                  "[relay]\nhost = \"relay.test\"\naddress = \"127.0.0.1\"\n" +
                                  "port = " + std::to_string(relay.Port()) +
                                  "\nimplicit_tls = true\nuser = \"reports\"\npassword = \"relay-secret\"\n"
                                  "ca_file = \"relay.pem\"\n");
  ServerProcess server({"--config", "relay.toml", "--approve-all", "--db", "state.db"});
  std::string id = Value(Post(server.Port(), kRegister), "ServiceID");
  ASSERT_EQ(Post(server.Port(), CheckBody(id)), "OptMsg=check_queued\r\n");
  std::string runs;
  EXPECT_TRUE(WaitRuns(id, "state.db", "mail: sent to admin@example.com \\(attempt 1\\)", 30, &runs)) << runs;
  EXPECT_EQ(relay.Messages().size(), 1u);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
