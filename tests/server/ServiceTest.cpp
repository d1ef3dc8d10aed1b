#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server/Service.h"
#include "server/Store.h"
#include "tests/support/TempDir.h"

using server::Reply;
using server::Service;
using server::ServiceOptions;
using server::Status;
using server::Store;

namespace {

const char* kNow = "2024-05-06 07:08:09";

// The client's register body, with fields that a case may replace.
std::string RegisterBody(const std::string& id, const std::string& extra = "") {
  std::string fields[][2] = {{"DomainName", "mail.example.com"},
                             {"OldDomainName", ""},
                             {"SMTPIp", "smtp.example.com"},
                             {"POP3Ip", "pop3.example.com"},
                             {"TestUser", "tester"},
                             {"TestPass", "s3cret=x"},
                             {"ServiceID", id},
                             {"Email", "admin@example.com"},
                             {"Qq", "12345"},
                             {"Msn", ""},
                             {"Phone", "010-1234"},
                             {"LinkMan", "\xE5\xBC\xA0\xE4\xB8\x89"}};
  std::string body;
  for (auto& f : fields) {
    std::string value = f[1];
    // extra: "Name=value" overriding one field
    if (!extra.empty() && extra.rfind(std::string(f[0]) + "=", 0) == 0) value = extra.substr(extra.find('=') + 1);
    body += std::string(f[0]) + "=" + value + "&";
  }
  return body + "Operation=register";
}

class ServerServiceTest : public ::testing::Test {
 protected:
  Reply Send(const std::string& body) { return service.Handle(body); }

  // A service through its first application, then approved.
  std::string Approved() {
    std::string id = Send(RegisterBody("")).Get("ServiceID");
    store.SetStatus(id, Status::Approved, kNow);
    return id;
  }

  TempWorkDir dir;
  Store store{"server.db"};
  std::string clock = kNow;
  Service service{store, ServiceOptions{}, [this] { return clock; }};
};

TEST_F(ServerServiceTest, BadRequestsAnswerWithOneErrorLine) {
  struct Case {
    std::string body, reply;
  } cases[] = {
      {"", "error=bad_request#Operation\r\n"},
      {"Operation=", "error=bad_request#Operation\r\n"},
      {"DomainName=a.com&Operation", "error=bad_request#Operation\r\n"},
      {"Operation=fly", "error=unknown_operation#fly\r\n"},
      // Echoed input cannot add a line of its own.
      {"Operation=x\r\nOptMsg=register_accepted", "error=unknown_operation#x??OptMsg=register_accepted\r\n"},
      {"Operation=register", "error=bad_request#DomainName\r\n"},
      {"DomainName=&Email=a@b.cn&Operation=register", "error=bad_request#DomainName\r\n"},
      {"DomainName=a.com&Email=&Operation=register", "error=bad_request#Email\r\n"},
      {RegisterBody("SV000000"), "error=unknown_service#SV000000\r\n"},
      {"DomainName=a.com&ServiceID=&TestDNS=1&Operation=check", "error=bad_request#ServiceID\r\n"},
      {"DomainName=&ServiceID=SV1&TestDNS=1&Operation=check", "error=bad_request#DomainName\r\n"},
      {"DomainName=a.com&ServiceID=SV000000&TestDNS=1&Operation=check", "error=unknown_service#SV000000\r\n"},
      {"DomainName=a.com&ServiceID=SV000000&Enable=1&Method=0&DayTime=7&WeekTime=7&WeekDay=0&Operation=monitor",
       "error=unknown_service#SV000000\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(c.body).Text(), c.reply) << c.body;
}

TEST_F(ServerServiceTest, ApplicationGoesThroughReview) {
  Reply first = Send(RegisterBody(""));
  std::string id = first.Get("ServiceID");
  ASSERT_TRUE(std::regex_match(id, std::regex("SV[0-9]{6}"))) << id;
  EXPECT_EQ(first.Text(), "ServiceID=" + id + "\r\nOptMsg=waiting_for_checking\r\n");

  EXPECT_EQ(Send(RegisterBody(id)).Get("OptMsg"), "waiting_for_checking");
  // Not yet approved: no check and no schedule.
  EXPECT_EQ(Send("DomainName=mail.example.com&ServiceID=" + id + "&TestDNS=1&Operation=check").Get("error"),
            "service_not_approved#" + id);

  store.SetStatus(id, Status::Approved, kNow);
  Reply accepted = Send(RegisterBody(id));
  EXPECT_EQ(accepted.Text(), "ServiceID=" + id + "\r\nOptMsg=register_accepted\r\n");

  store.SetStatus(id, Status::Refused, kNow);
  EXPECT_EQ(Send(RegisterBody(id)).Get("OptMsg"), "register_refused");

  // A second first application is another service.
  EXPECT_NE(Send(RegisterBody("")).Get("ServiceID"), id);
}

TEST_F(ServerServiceTest, ChangedParticularsResetTheClient) {
  struct Case {
    std::string change;
    bool resets;
  } cases[] = {
      {"DomainName=other.example.com", true},   {"SMTPIp=smtp2.example.com", true},
      {"POP3Ip=", true},                        {"TestUser=tester2", true},
      {"TestPass=s3cret=y", true},            {"Email=boss@example.com", true},
      {"TestPass=S3CRET=x", true},            {"DomainName=MAIL.Example.COM", false},
      {"Email=Admin@Example.com", false},       {"Qq=999", false},
      {"Phone=", false},                        {"LinkMan=\xE6\x9D\x8E", false},
  };
  for (const Case& c : cases) {
    std::string id = Approved();
    Reply r = Send(RegisterBody(id, c.change));
    if (c.resets) {
      EXPECT_EQ(r.Text(), "ServiceID=" + id +
                              "\r\nResetLocal=true\r\nDayTime=7\r\nWeekTime=7\r\nWeekDay=0\r\n"
                              "OptMsg=register_changed\r\n")
          << c.change;
      // The new particulars are what counts from now on.
      EXPECT_EQ(Send(RegisterBody(id, c.change)).Get("OptMsg"), "register_accepted") << c.change;
    } else {
      EXPECT_EQ(r.Text(), "ServiceID=" + id + "\r\nOptMsg=register_accepted\r\n") << c.change;
    }
  }
}

TEST_F(ServerServiceTest, ChangeResetsStoredScheduleAndLastRun) {
  std::string id = Approved();
  std::string domain = "DomainName=mail.example.com&ServiceID=" + id;
  Send(domain + "&Enable=1&Method=1&DayTime=3&WeekTime=4&WeekDay=5&Operation=monitor");
  Send(RegisterBody(id, "SMTPIp=smtp9.example.com"));
  auto s = store.FindSchedule(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::make_tuple(s->enable, s->method, s->dayTime, s->weekTime, s->weekDay), std::make_tuple(1, 0, 7, 7, 0));
  EXPECT_EQ(Send(domain + "&Operation=monitorinfor").Text(), "LastTime=0000-00-00 00:00:00\r\n");
}

TEST_F(ServerServiceTest, ApproveAllTakesEveryApplication) {
  ServiceOptions approveAll;
  approveAll.approveAll = true;
  Service trial(store, approveAll, [] { return std::string(kNow); });
  Reply r = trial.Handle(RegisterBody(""));
  EXPECT_EQ(r.Get("OptMsg"), "waiting_for_checking");
  EXPECT_EQ(store.FindService(r.Get("ServiceID"))->status, Status::Approved);
  EXPECT_EQ(trial.Handle(RegisterBody(r.Get("ServiceID"))).Get("OptMsg"), "register_accepted");

  std::string pending = Send(RegisterBody("")).Get("ServiceID");
  EXPECT_EQ(trial.Handle(RegisterBody(pending)).Get("OptMsg"), "register_accepted");
  // A refusal stays a refusal.
  store.SetStatus(pending, Status::Refused, kNow);
  EXPECT_EQ(trial.Handle(RegisterBody(pending)).Get("OptMsg"), "register_refused");
}

TEST_F(ServerServiceTest, CheckIsRecordedForTheApprovedDomain) {
  std::string id = Approved();
  std::string head = "DomainName=Mail.Example.com&ServiceID=" + id;
  EXPECT_EQ(Send(head + "&TestDNS=0&TestSMTP=0&TestPOP3=1&TestSend=0&TestRecv=0&Operation=check").Text(),
            "OptMsg=check_queued\r\n");
  auto checks = store.Checks(id);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_FALSE(checks[0].dns || checks[0].smtp || checks[0].send || checks[0].recv);
  EXPECT_TRUE(checks[0].pop3);
  EXPECT_EQ(checks[0].requestedAt, kNow);

  EXPECT_EQ(Send(head + "&TestDNS=0&TestSMTP=0&TestPOP3=0&TestSend=0&TestRecv=0&Operation=check").Get("error"),
            "check_no_item#" + id);
  EXPECT_EQ(Send(head + "&TestDNS=yes&Operation=check").Get("error"), "bad_request#TestDNS");
  EXPECT_EQ(Send("DomainName=other.com&ServiceID=" + id + "&TestDNS=1&Operation=check").Get("error"),
            "domain_mismatch#other.com");
  EXPECT_EQ(store.Checks(id).size(), 1u);
}

TEST_F(ServerServiceTest, MonitorStoresScheduleAndAnswersLastRun) {
  std::string id = Approved();
  std::string head = "DomainName=mail.example.com&ServiceID=" + id;
  std::string info = head + "&Operation=monitorinfor";
  EXPECT_EQ(Send(info).Text(), "LastTime=0000-00-00 00:00:00\r\n");

  // Off, weekly on Sunday at 23:00; the daily list without a selection.
  EXPECT_EQ(Send(head + "&Enable=0&Method=1&DayTime=-1&WeekTime=23&WeekDay=6&Operation=monitor").Text(),
            "OptMsg=monitor_saved\r\n");
  auto s = store.FindSchedule(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::make_tuple(s->enable, s->method, s->dayTime, s->weekTime, s->weekDay),
            std::make_tuple(0, 1, -1, 23, 6));
  EXPECT_EQ(Send(info).Text(), "LastTime=0000-00-00 00:00:00\r\n");

  // Saving queues nothing: the schedule's runs come at their hours.
  EXPECT_EQ(Send(head + "&Enable=1&Method=0&DayTime=7&WeekTime=7&WeekDay=0&Operation=monitor").Get("OptMsg"),
            "monitor_saved");
  EXPECT_EQ(Send(info).Text(), "LastTime=0000-00-00 00:00:00\r\n");
  EXPECT_TRUE(store.Runs(id).empty());
  store.SetLastMonitor(id, "2024-05-07 10:00:00");
  EXPECT_EQ(Send(info).Text(), "LastTime=2024-05-07 10:00:00\r\n");
  // Only the service's own domain learns the time.
  EXPECT_EQ(Send("DomainName=other.com&ServiceID=" + id + "&Operation=monitorinfor").Text(), "LastTime=0000-00-00 00:00:00\r\n");

  struct Case {
    std::string fields, field;
  } bad[] = {{"Enable=1&Method=0&DayTime=-1&WeekTime=7&WeekDay=0", "DayTime"},
             {"Enable=1&Method=1&DayTime=7&WeekTime=7&WeekDay=7", "WeekDay"},
             {"Enable=1&Method=2&DayTime=7&WeekTime=7&WeekDay=0", "Method"},
             {"Enable=1&Method=0&DayTime=24&WeekTime=7&WeekDay=0", "DayTime"},
             {"Enable=1&Method=0&DayTime=7&WeekTime=x&WeekDay=0", "WeekTime"},
             {"Method=0&DayTime=7&WeekTime=7&WeekDay=0", "Enable"}};
  for (const Case& c : bad) {
    EXPECT_EQ(Send(head + "&" + c.fields + "&Operation=monitor").Text(), "error=bad_request#" + c.field + "\r\n");
  }
  EXPECT_EQ(store.FindSchedule(id)->method, 0);
}

TEST_F(ServerServiceTest, CheckVersionSendsOfferAndContacts) {
  EXPECT_EQ(Send("DomainName=&ServiceID=&Operation=checkversion").Text(),
            "version=\r\nQq=10000\r\nMsn=support@sorvane.example\r\nEmail=support@sorvane.example\r\n"
            "Phone=400-000-0000\r\n");
  store.SetSetting("version", "2.2.0.1");
  store.SetSetting("phone", "\xB5\xE7\xBB\xB0");
  Reply r = Send("Operation=checkversion");
  EXPECT_EQ(r.Get("version"), "2.2.0.1");
  EXPECT_EQ(r.Get("Phone"), "\xB5\xE7\xBB\xB0");
}

TEST_F(ServerServiceTest, NewsGoesOutLineByLine) {
  EXPECT_EQ(Send("Operation=getnews").Text(), "NewsID=0\r\nNews=\r\n");
  store.PublishNews("old", kNow);
  store.PublishNews("first=1\nsecond\r\n\nfourth", kNow);
  EXPECT_EQ(Send("DomainName=&ServiceID=&Operation=getnews").Text(),
            "NewsID=2\r\nNews=first=1\r\nsecond\r\n\r\nfourth\r\n");
}

TEST_F(ServerServiceTest, TestPasswordIsNotKeptInClear) {
  Send(RegisterBody(""));
  // The database's bytes: its file and its write-ahead log.
  std::string bytes = dir.ReadFile("server.db") + (dir.Exists("server.db-wal") ? dir.ReadFile("server.db-wal") : "");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
  EXPECT_NE(bytes.find("smtp.example.com"), std::string::npos);
}

}  // namespace
