// The real sorvane-server program: HTTP envelope, administration commands,
// and state that outlives the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "tests/server/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kRegister =
    "DomainName=mail.example.com&OldDomainName=&SMTPIp=smtp.example.com&POP3Ip=pop3.example.com&"
    "TestUser=tester&TestPass=p=w&ServiceID=&Email=admin@example.com&Qq=12345&Msn=&Phone=&"
    "LinkMan=\xE5\xBC\xA0\xE4\xB8\x89&Operation=register";

std::string Value(const std::string& reply, const std::string& key) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex("(^|\r\n)" + key + "=([^\r\n]*)"))) return m[2];
  return {};
}

// A re-application names the current domain, as the client does.
std::string Register(int port, const std::string& id) {
  std::string body = kRegister;
  body.replace(body.find("ServiceID="), 10, "ServiceID=" + id);
  if (!id.empty()) body.replace(body.find("OldDomainName="), 14, "OldDomainName=mail.example.com");
  return Post(port, body);
}

std::string CheckBody(const std::string& id) {
  return "DomainName=mail.example.com&ServiceID=" + id +
         "&TestDNS=1&TestSMTP=1&TestPOP3=1&TestSend=1&TestRecv=1&Operation=check";
}

TEST(ServerProcess, AnswersTheClientsRequestAsPlainGbkLines) {
  TempWorkDir dir;
  ServerProcess server;
  RawReply r = SendRaw(server.Port(), ClientRequest(server.Port(), "DomainName=&ServiceID=&Operation=checkversion"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=GBK");
  EXPECT_TRUE(std::regex_match(r.Header("Set-Cookie"), std::regex("PHPSESSID=[a-v0-9]{26}; path=/Test/"))) << r.head;
  EXPECT_EQ(r.body,
            "version=\r\nQq=10000\r\nMsn=support@sorvane.example\r\nEmail=support@sorvane.example\r\n"
            "Phone=400-000-0000\r\n");

  // A client that returns its session cookie keeps it.
  std::string cookie = r.Header("Set-Cookie").substr(0, r.Header("Set-Cookie").find(';'));
  RawReply again = SendRaw(server.Port(), ClientRequest(server.Port(), "Operation=getnews", cookie));
  EXPECT_EQ(again.body, "NewsID=0\r\nNews=\r\n");
  EXPECT_FALSE(again.HasHeader("Set-Cookie"));

  // Only the service script answers.
  std::string other = ClientRequest(server.Port(), "Operation=getnews");
  other.replace(other.find("/Test/kt_pelto.php"), 18, "/Test/other.php");
  EXPECT_EQ(SendRaw(server.Port(), other).status, 404);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerProcess, AdministratorDecidesOnApplications) {
  TempWorkDir dir;
  ServerProcess server;
  int port = server.Port();
  std::string id = Value(Register(port, ""), "ServiceID");
  ASSERT_FALSE(id.empty());
  std::string chinese = kRegister;
  chinese.replace(0, 27, "DomainName=\xC0\xFD\xD7\xD3.\xB2\xE2\xCA\xD4");
  ASSERT_FALSE(Value(Post(port, chinese), "ServiceID").empty());

  CommandResult list = RunServer({"list"});
  EXPECT_EQ(list.status, 0);
  // GBK shown as UTF-8, the contact person as sent, the password never.
  EXPECT_NE(list.out.find(id + "  pending  mail.example.com"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("pending  例子.测试"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("test account tester"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("contact 张三"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("p=w"), std::string::npos) << list.out;

  EXPECT_EQ(Value(Post(port, CheckBody(id)), "error"), "service_not_approved#" + id);

  CommandResult approve = RunServer({"approve", id, "--db", "server.db"});
  EXPECT_EQ(approve.status, 0) << approve.err;
  EXPECT_EQ(Value(Register(port, id), "OptMsg"), "register_accepted");
  EXPECT_EQ(Post(port, CheckBody(id)), "OptMsg=check_queued\r\n");

  EXPECT_EQ(RunServer({"--db=server.db", "refuse", id}).status, 0);
  EXPECT_EQ(Value(Register(port, id), "OptMsg"), "register_refused");
  EXPECT_EQ(Value(Post(port, CheckBody(id)), "error"), "service_not_approved#" + id);

  CommandResult unknown = RunServer({"approve", "SV000000"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no service SV000000"), std::string::npos);
  EXPECT_EQ(RunServer({"approve"}).status, 2);
  EXPECT_EQ(RunServer({"approve", id, "--port", "1"}).status, 2);
  EXPECT_EQ(RunServer({"frobnicate"}).status, 2);
}

// "Changes only" is the administrator's choice per service, by command: the
// client's requests and replies stay as they are.
TEST(ServerProcess, AdministratorChoosesWhichMonitoringReportsAreMailed) {
  TempWorkDir dir;
  ServerProcess server;
  std::string id = Value(Register(server.Port(), ""), "ServiceID");
  ASSERT_FALSE(id.empty());
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // what the command prints, or the error it names
  } steps[] = {
      {{"report-mode", id}, 0, ": every-run\n"},
      {{"report-mode", id, "changes-only"}, 0, ": changes-only\n"},
      {{"report-mode", id}, 0, ": changes-only\n"},
      {{"report-mode", id, "sometimes"}, 2, "every-run or changes-only"},
      {{"report-mode", "SV000000", "every-run"}, 1, "no service SV000000"},
      {{"report-mode"}, 2, "takes 1 argument"},
  };
  for (const auto& s : steps) {
    CommandResult r = RunServer(s.args);
    EXPECT_EQ(r.status, s.status) << s.args.back() << r.err;
    EXPECT_NE((s.status == 0 ? r.out : r.err).find(s.out), std::string::npos) << r.out << r.err;
  }
  EXPECT_NE(RunServer({"list"}).out.find("reports mailed: changes only"), std::string::npos);
  ASSERT_EQ(RunServer({"report-mode", id, "every-run"}).status, 0);
  EXPECT_NE(RunServer({"list"}).out.find("reports mailed: every run"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerProcess, AdministratorTextsReachTheClientAsGbk) {
  TempWorkDir dir;
  ASSERT_EQ(RunServer({"news", "第一行\\n第二行"}).status, 0);
  ASSERT_EQ(RunServer({"contacts", "--qq", "8888", "--phone", "电话 1"}).status, 0);
  ASSERT_EQ(RunServer({"offer-version", "2.2.0.1"}).status, 0);
  CommandResult bad = RunServer({"contacts", "--msn", "smile \xF0\x9F\x98\x80"});
  EXPECT_EQ(bad.status, 2);

  ServerProcess server;
  EXPECT_EQ(Post(server.Port(), "Operation=getnews"), "NewsID=1\r\nNews=\xB5\xDA\xD2\xBB\xD0\xD0\r\n\xB5\xDA\xB6\xFE\xD0\xD0\r\n");
  EXPECT_EQ(Post(server.Port(), "Operation=checkversion"),
            "version=2.2.0.1\r\nQq=8888\r\nMsn=support@sorvane.example\r\nEmail=support@sorvane.example\r\n"
            "Phone=\xB5\xE7\xBB\xB0 1\r\n");

  ASSERT_EQ(RunServer({"offer-version", ""}).status, 0);
  EXPECT_EQ(Value(Post(server.Port(), "Operation=checkversion"), "version"), "");
}

// Waits until the service has no run queued or under way (the workers poll).
void WaitIdle(const std::string& id) {
  for (int i = 0; i < 150; ++i) {
    std::string runs = RunServer({"runs", id, "--db", "state.db"}).out;
    if (runs.find("  queued  ") == std::string::npos && runs.find("  running") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "runs of " << id << " did not end";
}

TEST(ServerProcess, StateOutlivesARestart) {
  TempWorkDir dir;
  std::string id, lastTime;
  {
    ServerProcess server({"--approve-all", "--db", "state.db"});
    id = Value(Register(server.Port(), ""), "ServiceID");
    EXPECT_EQ(Post(server.Port(), "DomainName=mail.example.com&ServiceID=" + id +
                                      "&Enable=0&Method=1&DayTime=7&WeekTime=23&WeekDay=6&Operation=monitor"),
              "OptMsg=monitor_saved\r\n");
    EXPECT_EQ(Post(server.Port(), CheckBody(id)), "OptMsg=check_queued\r\n");
    // One run at a time: the check is carried out before monitoring may be queued.
    EXPECT_EQ(Post(server.Port(), CheckBody(id)), "OptMsg=check_already_running\r\n");
    WaitIdle(id);
    CommandResult run = RunServer({"run-monitoring", id, "--db", "state.db"});
    ASSERT_EQ(run.status, 0) << run.err;
    WaitIdle(id);
    ASSERT_EQ(RunServer({"news", "hello", "--db", "state.db"}).status, 0);
    lastTime = Value(Post(server.Port(), "DomainName=mail.example.com&ServiceID=" + id + "&Operation=monitorinfor"),
                     "LastTime");
    EXPECT_TRUE(std::regex_match(lastTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << lastTime;
    EXPECT_NE(lastTime, "0000-00-00 00:00:00");
    EXPECT_EQ(server.Stop(), 0);
  }
  ServerProcess server({"--db", "state.db"});
  EXPECT_EQ(Value(Register(server.Port(), id), "OptMsg"), "register_accepted");
  EXPECT_EQ(Post(server.Port(), "DomainName=mail.example.com&ServiceID=" + id + "&Operation=monitorinfor"),
            "LastTime=" + lastTime + "\r\n");
  EXPECT_EQ(Post(server.Port(), "Operation=getnews"), "NewsID=1\r\nNews=hello\r\n");
  CommandResult list = RunServer({"list", "--db", "state.db"});
  EXPECT_NE(list.out.find("monitoring off (weekly on Sun at 23:00)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("checks requested: 1"), std::string::npos) << list.out;
  CommandResult runs = RunServer({"runs", id, "--db", "state.db"});
  EXPECT_NE(runs.out.find("2 runs of " + id), std::string::npos) << runs.out;
}

// A process runs only the roles it is given: a front alone queues a check
// and carries out nothing; a worker without a front takes the run.
TEST(ServerProcess, RolesSplitTheFrontFromTheWorkers) {
  TempWorkDir dir;
  std::string id;
  {
    ServerProcess front({"--approve-all", "--db", "roles.db", "--roles", "front"});
    EXPECT_NE(front.Output().find("roles front)"), std::string::npos) << front.Output();
    id = Value(Register(front.Port(), ""), "ServiceID");
    EXPECT_EQ(Post(front.Port(), CheckBody(id)), "OptMsg=check_queued\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_NE(RunServer({"queue", "--db", "roles.db"}).out.find("  check  queued  "), std::string::npos);
    EXPECT_EQ(front.Stop(), 0);
  }
  {
    FILE* f = std::fopen("loopback.toml", "w");
    ASSERT_TRUE(f);
    std::fputs(kLoopbackConfig, f);
    std::fclose(f);
  }
  CommandResult worker =
      RunServer({"--config", "loopback.toml", "--db", "roles.db", "serve", "--roles", "worker"}, 4);
  EXPECT_NE(worker.out.find("running without a front (database roles.db, roles worker)"), std::string::npos)
      << worker.out << worker.err;
  EXPECT_NE(worker.out.find("(check of " + id + ") started"), std::string::npos) << worker.out;
  EXPECT_EQ(RunServer({"queue", "--db", "roles.db"}).out.find("  check  queued  "), std::string::npos);

  for (const char* bad : {"", "front,mailer", "front,,worker"}) {
    CommandResult r = RunServer({"--db", "roles.db", "serve", "--roles", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--roles takes a list of front, worker, scheduler and outbox"), std::string::npos) << r.err;
  }
}

TEST(ServerProcess, AFloodFromOneClientDoesNotStarveAnother) {
  TempWorkDir dir;
  ServerProcess server({"--approve-all"});
  std::string id = Value(Register(server.Port(), ""), "ServiceID");
  std::atomic<bool> stop{false};
  std::atomic<int> flooded{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 12; ++t) {
    flood.emplace_back([&] {
      // Bounded: at most 200 requests per thread.
      for (int i = 0; i < 200 && !stop; ++i) {
        Post(server.Port(), i % 2 ? CheckBody(id) : "Operation=getnews");
        ++flooded;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Post(server.Port(), "DomainName=mail.example.com&ServiceID=" + id + "&Operation=monitorinfor")
                  .rfind("LastTime=", 0), 0u);
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start));
  }
  stop = true;
  for (std::thread& t : flood) t.join();
  EXPECT_GT(flooded.load(), 20);
  EXPECT_LT(worst, std::chrono::milliseconds(2000)) << "slowest answer amid " << flooded << " flooding requests";
}

TEST(ServerProcess, ServesHttpsWithACertificate) {
  TempWorkDir dir;
  ASSERT_EQ(std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem "
                        "-out cert.pem -subj /CN=127.0.0.1 -days 1 >/dev/null 2>&1"),
            0);
  dir.WriteFile("tls.toml", std::string(kLoopbackConfig) +
                                "[listen]\ntls_cert = \"cert.pem\"\ntls_key = \"key.pem\"\n");
  ServerProcess server({"--config", "tls.toml"});
  ASSERT_GT(server.Port(), 0) << server.Output();
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/Test/kt_pelto.php";
  std::string reply;
  if (FILE* p = popen(("curl -s --max-time 5 --cacert cert.pem --data-binary Operation=monitorinfor " + url).c_str(),
                      "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) reply.append(buf, n);
    pclose(p);
  }
  EXPECT_EQ(reply, "LastTime=0000-00-00 00:00:00\r\n");
  // Plain HTTP gets no contract reply.
  RawReply plain = SendRaw(server.Port(), ClientRequest(server.Port(), "Operation=monitorinfor"));
  EXPECT_NE(plain.status, 200);
  EXPECT_EQ(plain.body.find("LastTime"), std::string::npos);

  // A certificate that cannot be loaded stops the start, naming the settings.
  // (On a database of its own: the running server holds this one.)
  dir.WriteFile("bad.toml", "[listen]\nport = 0\ntls_cert = \"missing.pem\"\ntls_key = \"key.pem\"\n"
                            "[storage]\ndatabase = \"bad.db\"\n");
  CommandResult bad = RunServer({"--config", "bad.toml", "serve"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("listen.tls_cert"), std::string::npos) << bad.err;
}

TEST(ServerProcess, RefusesTakenPortAndRemoteHosts) {
  TempWorkDir dir;
  ServerProcess first;
  CommandResult taken = RunServer({"serve", "--port", std::to_string(first.Port()), "--db", "other.db"});
  EXPECT_EQ(taken.status, 3);
  EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())), std::string::npos)
      << taken.err;

  CommandResult remote = RunServer({"serve", "--host", "0.0.0.0", "--port", "0"});
  EXPECT_EQ(remote.status, 2);
  EXPECT_NE(remote.err.find("not a loopback address"), std::string::npos) << remote.err;
  EXPECT_EQ(RunServer({"serve", "--port", "70000"}).status, 2);
}

}  // namespace
