// The real sorvane-server against the mail lab: an application for the lab's
// good domain, a check and a scheduled monitoring run, each ending with a
// report in the administrator's mailbox; the password nowhere in the clear;
// a certificate near its end named as the change of the next report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/lab/Lab.h"
#include "tests/lab/ServerConfig.h"
#include "tests/server/ReportMail.h"
#include "tests/server/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testmail::Mail;
using testmail::ParseMail;

std::string Value(const std::string& reply, const std::string& key) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex("(^|\r\n)" + key + "=([^\r\n]*)"))) return m[2];
  return {};
}

class ServerLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab::SkipReason().empty()) GTEST_SKIP() << lab::SkipReason();
  }

  // Settings for the lab; offset moves the schedule's clock.
  void WriteConfig(int64_t offset, const std::string& checks = "") {
    std::ofstream("lab.toml") << lab::ServerConfig(offset, checks);
  }

  // A re-application names the current domain, as the client does.
  std::string Register(int port, const std::string& id, const std::string& password) {
    return Post(port, "DomainName=good.test&OldDomainName=" + std::string(id.empty() ? "" : "good.test") +
                      "&SMTPIp=mail.good.test&POP3Ip=mail.good.test&"
                      "TestUser=tester@good.test&TestPass=" + password + "&ServiceID=" + id +
                      "&Email=admin@good.test&Qq=&Msn=&Phone=&LinkMan=&Operation=register");
  }

  // The next report in the administrator's mailbox.
  Mail NextReport(size_t count) {
    auto names = lab::Lab::Get().WaitForMessages("admin@good.test", count, std::chrono::seconds(150));
    if (names.size() < count) return {};
    return ParseMail(lab::Lab::Get().ReadMessage("admin@good.test", names[count - 1]));
  }

  TempWorkDir dir;
};

TEST_F(ServerLabTest, CheckAndScheduleEndWithReportsInTheAdminMailbox) {
  const std::string password = lab::Lab::Get().Value("LAB_TEST_PASSWORD");
  lab::Lab::Get().ClearMailbox("admin@good.test");
  // The schedule's clock reaches a full hour 20 seconds after the start.
  int64_t now = std::time(nullptr);
  int64_t nextHour = (now / 3600 + 1) * 3600;
  WriteConfig(nextHour - now - 20);
  int slotHour = static_cast<int>((nextHour / 3600 + 8) % 24);  // Asia/Shanghai is UTC+8

  ServerProcess server({"--config", "lab.toml", "--db", "lab.db"});
  std::string id = Value(Register(server.Port(), "", password), "ServiceID");
  ASSERT_FALSE(id.empty());
  EXPECT_NE(Post(server.Port(), "DomainName=good.test&ServiceID=" + id + "&TestDNS=1&Operation=check"),
            "OptMsg=check_queued\r\n");  // not approved yet
  ASSERT_EQ(RunServer({"approve", id, "--db", "lab.db", "--config", "lab.toml"}).status, 0);

  // Daily at the coming hour.
  ASSERT_EQ(Post(server.Port(), "DomainName=good.test&ServiceID=" + id + "&Enable=1&Method=0&DayTime=" +
                                    std::to_string(slotHour) + "&WeekTime=-1&WeekDay=-1&Operation=monitor"),
            "OptMsg=monitor_saved\r\n");
  EXPECT_EQ(Post(server.Port(), "DomainName=good.test&ServiceID=" + id + "&Operation=monitorinfor"),
            "LastTime=0000-00-00 00:00:00\r\n");
  Mail monitoring = NextReport(1);
  ASSERT_FALSE(monitoring.raw.empty()) << server.Output();
  EXPECT_NE(monitoring.subject.find("good.test"), std::string::npos) << monitoring.subject;
  EXPECT_NE(monitoring.subject.find("通过"), std::string::npos) << monitoring.subject << "\n" << monitoring.text;
  EXPECT_NE(monitoring.text.find("自动监测"), std::string::npos) << monitoring.text;
  std::string lastTime = Value(Post(server.Port(), "DomainName=good.test&ServiceID=" + id + "&Operation=monitorinfor"),
                               "LastTime");
  EXPECT_NE(lastTime, "0000-00-00 00:00:00");

  // A check of every group with a wrong password: authentication fails.
  EXPECT_EQ(Value(Register(server.Port(), id, "wrong-pass-9"), "OptMsg"), "register_changed");
  ASSERT_EQ(Post(server.Port(), "DomainName=good.test&ServiceID=" + id +
                                    "&TestDNS=1&TestSMTP=1&TestPOP3=1&TestSend=1&TestRecv=1&Operation=check"),
            "OptMsg=check_queued\r\n");
  EXPECT_EQ(Post(server.Port(), "DomainName=good.test&ServiceID=" + id + "&TestDNS=1&Operation=check"),
            "OptMsg=check_already_running\r\n");
  Mail check = NextReport(2);
  ASSERT_FALSE(check.raw.empty()) << server.Output();
  EXPECT_NE(check.subject.find("失败"), std::string::npos) << check.subject;
  EXPECT_NE(check.text.find("手动检测"), std::string::npos) << check.text;
  EXPECT_NE(check.text.find("SMTP"), std::string::npos) << check.text;
  EXPECT_FALSE(check.attachments.empty());

  // The password is in no mail, no transcript, no report and not in the database.
  for (const Mail* m : {&monitoring, &check}) {
    EXPECT_EQ(m->raw.find(password), std::string::npos);
    for (const std::string& a : m->attachments) {
      EXPECT_EQ(a.find(password), std::string::npos) << a;
      EXPECT_EQ(a.find("wrong-pass-9"), std::string::npos) << a;
    }
  }
  // The outbox records the sending just after the relay took the mail.
  CommandResult report;
  for (int i = 0; i < 50; ++i) {
    report = RunServer({"report", "last", "--db", "lab.db", "--config", "lab.toml"});
    if (report.out.find("mail: sent to admin@good.test") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("mail: sent to admin@good.test"), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find("wrong-pass-9"), std::string::npos);
  std::ifstream db("lab.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("wrong-pass-9"), std::string::npos);
  EXPECT_EQ(bytes.find(password), std::string::npos);

  // Another administrator's mailbox: the service goes back to review and the
  // previous mailbox is told.
  std::string moved = Post(server.Port(), "DomainName=good.test&OldDomainName=good.test&SMTPIp=mail.good.test&"
                                          "POP3Ip=mail.good.test&TestUser=tester@good.test&TestPass=wrong-pass-9&"
                                          "ServiceID=" + id + "&Email=postmaster@good.test&Qq=&Msn=&Phone=&LinkMan=&"
                                          "Operation=register");
  EXPECT_EQ(Value(moved, "OptMsg"), "waiting_for_checking") << moved;
  // It may land beside the check's report: look at each of the three.
  auto names = lab::Lab::Get().WaitForMessages("admin@good.test", 3, std::chrono::seconds(60));
  Mail notice;
  for (const std::string& name : names) {
    Mail m = ParseMail(lab::Lab::Get().ReadMessage("admin@good.test", name));
    if (m.subject.find(id) != std::string::npos) notice = m;
  }
  ASSERT_FALSE(notice.raw.empty()) << server.Output();
  EXPECT_NE(notice.subject.find(id), std::string::npos) << notice.subject;
  EXPECT_NE(notice.text.find("good.test"), std::string::npos) << notice.text;
  EXPECT_EQ(notice.raw.find("wrong-pass-9"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

// The good host's certificate replaced by one of the lab CA that ends in five
// days (only `openssl ca` sets the dates), served after a Postfix reload;
// the original comes back when this ends.
class SoonEndingCertificate {
 public:
  SoonEndingCertificate() {
    ok_ = Shell(R"sh(set -e; t="$LAB_DIR/tls"; n=mail.good.test
      cp -p "$t/$n.pem" "$t/$n.pem.kept"
      san=$(openssl x509 -in "$t/$n.pem.kept" -noout -ext subjectAltName | tail -n 1 | tr -d ' ')
      openssl req -new -key "$t/$n.key" -subj "/CN=$n" -addext "subjectAltName=$san" -out "$t/soon.csr" 2>/dev/null
      openssl ca -batch -notext -config "$t/openssl.cnf" -startdate "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)" \
        -enddate "$(date -u -d '+5 days' +%Y%m%d%H%M%SZ)" -in "$t/soon.csr" -out "$t/soon.pem" 2>/dev/null
      cat "$t/soon.pem" >"$t/$n.pem")sh") &&
          Served("soon.pem");
  }
  ~SoonEndingCertificate() {
    Shell(R"sh(t="$LAB_DIR/tls"; n=mail.good.test; cat "$t/$n.pem.kept" >"$t/$n.pem" && rm -f "$t/$n.pem.kept")sh");
    Served("mail.good.test.pem");
  }
  bool Ok() const { return ok_; }

 private:
  static bool Shell(const std::string& script) {
    std::string env = "LAB_DIR='" + lab::Lab::Get().Dir() + "' ";
    std::ofstream("lab-step.sh") << script << "\n";
    return std::system((env + "timeout 60 bash lab-step.sh").c_str()) == 0;
  }
  // Reloads the applicant Postfix and waits (bounded) until port 587 of the
  // good host presents the certificate in tls/NAME.
  static bool Served(const std::string& name) {
    return Shell(R"sh(t="$LAB_DIR/tls"; want=$(openssl x509 -in "$t/)sh" + name + R"sh(" -noout -enddate)
      postfix -c "$LAB_DIR/postfix-applicant/conf" reload >/dev/null 2>&1 || exit 1
      for i in $(seq 40); do
        got=$(timeout 5 openssl s_client -starttls smtp -connect 127.0.77.10:587 -servername mail.good.test \
              </dev/null 2>/dev/null | openssl x509 -noout -enddate 2>/dev/null)
        [ "$got" = "$want" ] && exit 0
        sleep 0.5
      done
      exit 1)sh");
  }
  bool ok_ = false;
};

TEST_F(ServerLabTest, ACertificateNearItsEndIsTheChangeTheNextMonitoringReportNames) {
  const std::string password = lab::Lab::Get().Value("LAB_TEST_PASSWORD");
  lab::Lab::Get().ClearMailbox("admin@good.test");
  WriteConfig(0);
  ServerProcess server({"--config", "lab.toml", "--db", "lab.db", "--approve-all"});
  std::string id = Value(Register(server.Port(), "", password), "ServiceID");
  ASSERT_FALSE(id.empty());
  auto monitor = [&] {
    CommandResult r = RunServer({"run-monitoring", id, "--db", "lab.db", "--config", "lab.toml"});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  monitor();
  Mail before = NextReport(1);
  ASSERT_FALSE(before.raw.empty()) << server.Output();
  EXPECT_NE(before.subject.find("通过"), std::string::npos) << before.subject << "\n" << before.text;
  ASSERT_FALSE(before.html.empty());

  Mail after;
  {
    SoonEndingCertificate soon;
    ASSERT_TRUE(soon.Ok());
    monitor();
    after = NextReport(2);
  }
  ASSERT_FALSE(after.raw.empty()) << server.Output();
  // The subject counts the change, the first line names it.
  EXPECT_NE(after.subject.find("警告，1 项变化（"), std::string::npos) << after.subject;
  std::string first = after.text.substr(0, after.text.find('\n'));
  EXPECT_EQ(first.rfind("变化：SMTP - 安全检测：通过 → 警告。mail.good.test 的证书将于 ", 0), 0u) << after.text;
  // The HTML part marks the row and lists the certificate's end.
  size_t row = after.html.find("<tr data-item=\"smtp.security\"");
  ASSERT_NE(row, std::string::npos) << after.html;
  std::string cells = after.html.substr(row, after.html.find("</tr>", row) - row);
  EXPECT_NE(cells.find(">变化</span>"), std::string::npos) << cells;
  EXPECT_EQ(after.html.find("<tr data-item=\"dns.mx\" style=\"border-top:1px solid #e8eaed;background"),
            std::string::npos);
  size_t history = after.html.find("data-history=\"smtp.security\"");
  ASSERT_NE(history, std::string::npos);
  EXPECT_NE(after.html.find("mail.good.test</td>"), std::string::npos);
  // The text part is unchanged in kind: the same report as before, with the change on top.
  EXPECT_NE(after.text.find("自动监测"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

// Roles on separate hosts: the monitoring report lists the certificate end of
// every host that presented one (MX, submission, POP3).
TEST_F(ServerLabTest, MonitoringReportListsEveryHostsCertificateEnd) {
  lab::Lab::Get().ClearMailbox("admin@good.test");
  WriteConfig(0);
  ServerProcess server({"--config", "lab.toml", "--db", "lab.db", "--approve-all"});
  std::string id = Value(Post(server.Port(), "DomainName=split.test&OldDomainName=&SMTPIp=smtp.split.test&"
                                             "POP3Ip=pop.split.test&TestUser=tester@split.test&TestPass=" +
                                             lab::Lab::Get().Value("LAB_TEST_PASSWORD") +
                                             "&ServiceID=&Email=admin@good.test&Qq=1&Msn=&Phone=&LinkMan=&"
                                             "Operation=register"),
                         "ServiceID");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(RunServer({"run-monitoring", id, "--db", "lab.db", "--config", "lab.toml"}).status, 0);
  Mail report = NextReport(1);
  ASSERT_FALSE(report.html.empty()) << server.Output();
  for (const char* host : {"mx1.split.test", "smtp.split.test", "pop.split.test"})
    EXPECT_NE(report.html.find(std::string(host) + "</td>"), std::string::npos) << host << "\n" << report.html;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerLabTest, AStopDuringARunQueuesItAgainOnceAndNothingIsHalfWritten) {
  // Longer than the grace a stopping server gives a run.
  WriteConfig(0, "connect_timeout = 60\nstep_timeout = 60\n");
  std::string id;
  auto waitRunning = [&](const std::string& also) {
    bool running = false;
    for (int i = 0; i < 50 && !running; ++i) {
      std::string out = RunServer({"runs", id, "--db", "lab.db"}).out;
      running = out.find("  running") != std::string::npos && out.find(also) != std::string::npos;
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return running;
  };
  {
    ServerProcess server({"--config", "lab.toml", "--db", "lab.db", "--approve-all"});
    id = Value(Post(server.Port(), "DomainName=silent.test&OldDomainName=&SMTPIp=mail.silent.test&POP3Ip=&"
                                   "TestUser=tester@silent.test&TestPass=x&ServiceID=&Email=admin@good.test&Qq=1&"
                                   "Msn=&Phone=&LinkMan=&Operation=register"),
               "ServiceID");
    ASSERT_FALSE(id.empty());
    // The silent server greets and then says nothing: the run waits there.
    ASSERT_EQ(Post(server.Port(), "DomainName=silent.test&ServiceID=" + id + "&TestSMTP=1&Operation=check"),
              "OptMsg=check_queued\r\n");
    ASSERT_TRUE(waitRunning(""));
    EXPECT_EQ(server.Stop(), 0);
  }
  std::string runs = RunServer({"runs", id, "--db", "lab.db"}).out;
  EXPECT_NE(runs.find("  queued  "), std::string::npos) << runs;  // queued again, once
  {
    ServerProcess restarted({"--config", "lab.toml", "--db", "lab.db"});
    ASSERT_TRUE(waitRunning("taken twice"));  // its second and last attempt
    EXPECT_EQ(restarted.Stop(), 0);
  }
  ServerProcess restarted({"--config", "lab.toml", "--db", "lab.db"});
  runs = RunServer({"runs", id, "--db", "lab.db"}).out;
  EXPECT_NE(runs.find("  failed  "), std::string::npos) << runs;
  EXPECT_NE(runs.find("the server stopped twice during the run"), std::string::npos) << runs;
  CommandResult report = RunServer({"report", "last", "--db", "lab.db"});
  EXPECT_EQ(report.out.find("Subject:"), std::string::npos) << report.out;  // no report of a half run
  // The service may ask again.
  EXPECT_EQ(Post(restarted.Port(), "DomainName=silent.test&ServiceID=" + id + "&TestDNS=1&Operation=check"),
            "OptMsg=check_queued\r\n");
}

}  // namespace
