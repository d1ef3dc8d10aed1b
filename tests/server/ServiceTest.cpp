/*
 * Drives the request service in process, without sockets: form bodies go into Service::Handle, and
 * the tests compare the reply text with what the SQLite store holds afterwards. The fixture
 * supplies both clocks and collects the notices meant for previous owners, so time and mail are
 * under the test's control. Approval and refusal are set straight in the store, in the place of a
 * reviewer. Most cases build their body from one standard application with a few fields replaced,
 * then follow it through review, changes, checks, schedules, version and news.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "server/jobs/Scheduler.h"
#include "server/front/Service.h"
#include "server/store/sqlite/SqliteStore.h"
#include "tests/support/TempDir.h"

using server::Reply;
using server::Service;
using server::ServiceOptions;
using server::Status;
using server::SqliteStore;
using server::Store;

namespace {

const char* kNow = "2024-05-06 07:08:09";

// The client's register body, with fields that a case may replace
// ("Name=value", several joined by "&"). A re-application names the
// current domain in OldDomainName, as the client does.
std::string RegisterBody(const std::string& id, const std::string& extra = "") {
  // Without an ID this is a first application and OldDomainName stays empty; with one, it names
  // the domain that the service has by default here.
  std::string fields[][2] = {{"DomainName", "mail.example.com"},
                             {"OldDomainName", id.empty() ? "" : "mail.example.com"},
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
    size_t start = 0;
    // Looks through all of extra for each field, so the order of the changes does not matter and
    // the last one for a name wins. Names outside the table are ignored.
    while (start < extra.size()) {
      size_t amp = extra.find('&', start);
      if (amp == std::string::npos) amp = extra.size();
      std::string change = extra.substr(start, amp - start);
      // Only the first "=" separates name and value: "TestPass=s3cret=y" gives "s3cret=y". Values
      // go into the body unescaped, so a "&" cannot be part of one.
      if (change.rfind(std::string(f[0]) + "=", 0) == 0) value = change.substr(change.find('=') + 1);
      start = amp + 1;
    }
    body += std::string(f[0]) + "=" + value + "&";
  }
  return body + "Operation=register";
}

// Each test gets a new instance, and with it an empty working directory, database and list of
// notices.
class ServerServiceTest : public ::testing::Test {
 protected:
  Reply Send(const std::string& body) { return service.Handle(body); }

  // A service through its first application, then approved.
  std::string Approved() {
    // The ID is known only from the reply. Status is then set directly in the store, so the
    // service sees an approved application at its next request.
    std::string id = Send(RegisterBody("")).Get("ServiceID");
    store.SetStatus(id, Status::Approved, kNow);
    return id;
  }

  ServiceOptions Options() {
    ServiceOptions o;
    // The lambda reads epoch at each call, so a test moves time on by changing the member after
    // the service is built.
    o.epochClock = [this] { return epoch; };
    o.tellPreviousOwner = [this](const server::OwnerNotice& n) { notices.push_back(n); };
    return o;
  }

  // Members are constructed in this order, and the order matters: the relative name "server.db" is
  // opened once dir is in place, and service is built last from the store and the values its
  // callbacks read.
  TempWorkDir dir;
  SqliteStore store{"server.db"};
  // Text time for the service, apart from epoch, which is in seconds; changing one does not move
  // the other.
  std::string clock = kNow;
  int64_t epoch = 1715000000;
  std::vector<server::OwnerNotice> notices;
  Service service{store, Options(), [this] { return clock; }};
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
  // The table also fixes the order of the checks: an operation that is missing or unknown is
  // answered before any other field is looked at, and an empty DomainName before an empty Email.
  // The body is printed on failure because the cases share this line.
  for (const Case& c : cases) EXPECT_EQ(Send(c.body).Text(), c.reply) << c.body;
}

TEST_F(ServerServiceTest, ApplicationGoesThroughReview) {
  // Follows one application through pending, approved and refused. The same body is sent each
  // time, so the different answers come from the stored status alone.
  Reply first = Send(RegisterBody(""));
  std::string id = first.Get("ServiceID");
  // "SV" and 20 characters, 22 in all. The class leaves out the digits 0 and 1.
  ASSERT_TRUE(std::regex_match(id, std::regex("SV[A-Z2-9]{20}"))) << id;
  // The text is compared whole, which fixes the order of the lines as well as their values.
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

TEST_F(ServerServiceTest, ChangedTargetsGoBackToReviewAndTellThePreviousAdministrator) {
  // kSame is accepted with nothing to reset, kReset keeps the approval but tells the client to
  // reset its local settings, and kReview also puts the service back to pending and sends a
  // notice.
  enum Outcome { kSame, kReset, kReview };
  struct Case {
    std::string change;
    Outcome outcome;
  } cases[] = {
      {"DomainName=other.example.com", kReview}, {"SMTPIp=smtp2.example.com", kReview},
      {"POP3Ip=", kReview},                      {"TestUser=tester2", kReview},
      {"Email=boss@example.com", kReview},       {"TestPass=s3cret=y", kReset},
      {"TestPass=S3CRET=x", kReset},             {"DomainName=MAIL.Example.COM", kSame},
      {"Email=Admin@Example.com", kSame},        {"Qq=999", kSame},
      {"Phone=", kSame},                         {"LinkMan=\xE6\x9D\x8E", kSame},
  };
  for (const Case& c : cases) {
    notices.clear();
    // A new service for every case, so that a change or a lost approval in one does not carry over
    // to the next.
    std::string id = Approved();
    Reply r = Send(RegisterBody(id, c.change));
    // The schedule values expected for a service that has never saved one: 7, 7 and 0.
    std::string reset = "ResetLocal=true\r\nDayTime=7\r\nWeekTime=7\r\nWeekDay=0\r\n";
    if (c.outcome == kReview) {
      // The table shows how values are compared: another case of letters in the domain or the
      // address counts as the same, but "S3CRET=x" is another password than "s3cret=x". Contact
      // details such as Qq and Phone never cause a review.
      EXPECT_EQ(r.Text(), "ServiceID=" + id + "\r\n" + reset + "OptMsg=waiting_for_checking\r\n") << c.change;
      EXPECT_EQ(store.FindService(id)->status, Status::Pending) << c.change;
      ASSERT_EQ(notices.size(), 1u) << c.change;
      EXPECT_EQ(notices[0].to, "admin@example.com");
      EXPECT_EQ(notices[0].serviceId, id);
      EXPECT_EQ(notices[0].domain, "mail.example.com");
    } else {
      EXPECT_EQ(r.Text(), "ServiceID=" + id + "\r\n" + (c.outcome == kReset ? reset + "OptMsg=register_changed"
                                                                             : "OptMsg=register_accepted") +
                              "\r\n")
          << c.change;
      EXPECT_EQ(store.FindService(id)->status, Status::Approved) << c.change;
      EXPECT_TRUE(notices.empty()) << c.change;
    }
  }
}

TEST_F(ServerServiceTest, ReapplicationKeepsTheScheduleAsItWas) {
  // A re-application that changes the password or a target resets the client, but the stored
  // schedule must come through it untouched, including the mark of its last slot.
  std::string id = Approved();
  std::string head = "DomainName=mail.example.com&ServiceID=" + id;
  // Switched off by its owner, weekly on Saturday at 04:00.
  ASSERT_EQ(Send(head + "&Enable=0&Method=1&DayTime=3&WeekTime=4&WeekDay=5&Operation=monitor").Get("OptMsg"),
            "monitor_saved");
  auto saved = store.FindSchedule(id);
  ASSERT_TRUE(saved);
  // lastSlot is compared along with the visible settings, as a schedule could keep its hours and
  // still lose its place.
  auto fields = [](const server::Schedule& s) {
    return std::make_tuple(s.enable, s.method, s.dayTime, s.weekTime, s.weekDay, s.lastSlot);
  };
  for (const char* change : {"TestPass=other", "SMTPIp=smtp9.example.com", "TestPass=again"}) {
    epoch += 60;
    Reply r = Send(RegisterBody(id, change));
    EXPECT_EQ(r.Get("ResetLocal"), "true") << change;
    // The client is told the schedule the service keeps.
    EXPECT_EQ(std::make_tuple(r.Get("DayTime"), r.Get("WeekTime"), r.Get("WeekDay")),
              std::make_tuple("3", "4", "5")) << change;
    ASSERT_TRUE(store.FindSchedule(id)) << change;
    EXPECT_EQ(fields(*store.FindSchedule(id)), fields(*saved)) << change;
    // The SMTPIp change leaves the service pending. Approving it again lets each round start from
    // the same state.
    store.SetStatus(id, Status::Approved, kNow);
  }
  EXPECT_EQ(Send(head + "&Operation=monitorinfor").Text(), "LastTime=0000-00-00 00:00:00\r\n");

  // Switched on: re-applications never owe the schedule a run.
  Send(head + "&Enable=1&Method=0&DayTime=3&WeekTime=4&WeekDay=5&Operation=monitor");
  // Odd and even rounds send different passwords, so each request is a real change. With the three
  // minutes from above, epoch ends at 1715000000 + 180 + 119 = 1715000299.
  for (int i = 0; i < 119; ++i) {
    epoch += 1;
    Send(RegisterBody(id, i % 2 ? "TestPass=odd" : "TestPass=even"));
  }
  // Asks the scheduler itself at the final time: no run is due, and none was queued by the
  // requests on the way.
  EXPECT_EQ(server::QueueDueRuns(store, epoch, nullptr), 0);
  EXPECT_TRUE(store.Runs(id).empty());
}

TEST_F(ServerServiceTest, AnExistingIdIsTakenOnlyWithItsCurrentDomain) {
  // One service in each state, as the answer must not depend on whether the ID is approved,
  // pending or refused.
  std::string approved = Approved();
  std::string pending = Send(RegisterBody("")).Get("ServiceID");
  std::string refused = Send(RegisterBody("")).Get("ServiceID");
  store.SetStatus(refused, Status::Refused, kNow);
  // Replaces domain, SMTP host and address at once; the cases add an OldDomainName that is empty,
  // the new domain, or the right one with its last letter missing.
  const std::string takeover = "DomainName=evil.example.net&SMTPIp=smtp.evil.example.net&Email=x@evil.example.net";
  struct Case {
    std::string id, change;
  } cases[] = {
      {approved, takeover + "&OldDomainName="},
      {approved, takeover + "&OldDomainName=evil.example.net"},
      {approved, takeover + "&OldDomainName=mail.example.co"},
      {approved, "OldDomainName=&TestPass=guess"},
      {pending, takeover + "&OldDomainName="},
      {refused, "OldDomainName=other.example.com"},
      {"SV000000", takeover + "&OldDomainName=mail.example.com"},
      {"SVAAAAAAAAAAAAAAAAAAAA", "OldDomainName=mail.example.com"},
      {approved + "2", "OldDomainName=mail.example.com"},
  };
  // A snapshot of all services, compared after the loop to show that the refused requests changed
  // nothing.
  auto before = store.ListServices();
  for (const Case& c : cases) {
    // The same answer whether the ID exists or not.
    EXPECT_EQ(Send(RegisterBody(c.id, c.change)).Text(), "error=unknown_service#" + c.id + "\r\n") << c.change;
    std::string head = "DomainName=evil.example.net&ServiceID=" + c.id;
    // A pending service would answer service_not_approved to its own domain. With a foreign domain
    // it answers unknown_service, so its state does not show either.
    EXPECT_EQ(Send(head + "&TestDNS=1&Operation=check").Text(), "error=unknown_service#" + c.id + "\r\n");
    EXPECT_EQ(Send(head + "&Enable=1&Method=0&DayTime=7&WeekTime=7&WeekDay=0&Operation=monitor").Text(),
              "error=unknown_service#" + c.id + "\r\n");
  }
  auto after = store.ListServices();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(std::tie(after[i].id, after[i].status, after[i].particulars.domain, after[i].particulars.email,
                       after[i].updatedAt),
              std::tie(before[i].id, before[i].status, before[i].particulars.domain, before[i].particulars.email,
                       before[i].updatedAt));
    EXPECT_FALSE(store.FindSchedule(after[i].id));
    EXPECT_TRUE(store.Runs(after[i].id).empty());
  }
  // The password is not among the fields compared above, so it is asked for separately:
  // "TestPass=guess" must not have replaced it.
  EXPECT_TRUE(store.TestPassMatches(approved, "s3cret=x"));
  EXPECT_TRUE(notices.empty());
  // The owner names the domain in any case of letters.
  EXPECT_EQ(Send(RegisterBody(approved, "OldDomainName=MAIL.Example.COM")).Get("OptMsg"), "register_accepted");
}

TEST_F(ServerServiceTest, IdsAreUnguessableAndOldIdsStillWork) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(Send(RegisterBody("")).Get("ServiceID"));
  // A set drops duplicates, so 50 entries mean that 50 applications got 50 different IDs.
  EXPECT_EQ(ids.size(), 50u);
  for (const std::string& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("SV[A-Z2-9]{20}"))) << id;

  // A service issued before keeps its six-digit ID.
  std::string id = Approved();
  sqlite3* db = nullptr;
  // A second connection to the file that the store has open. The ID is rewritten in the table
  // directly because the service only hands out the long form.
  ASSERT_EQ(sqlite3_open("server.db", &db), SQLITE_OK);
  std::string sql = "UPDATE services SET id = 'SV123456' WHERE id = '" + id + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // (Its password was sealed under the other ID: the re-application counts as a change of password.)
  Reply again = Send(RegisterBody("SV123456"));
  // The six-digit ID is found and kept: the reply names it again instead of issuing a new one.
  EXPECT_EQ(again.Get("ServiceID"), "SV123456") << again.Text();
  EXPECT_EQ(again.Get("OptMsg"), "register_changed") << again.Text();
  EXPECT_EQ(Send("DomainName=mail.example.com&ServiceID=SV123456&TestDNS=1&Operation=check").Get("OptMsg"),
            "check_queued");
}

TEST_F(ServerServiceTest, ApplicationsPerClientAddressAreLimited) {
  // Options() brings the epoch clock along, which lets the test step past the hour further down.
  ServiceOptions limited = Options();
  limited.applicationsPerHour = 5;
  // A second service over the same store, with the limit set; the fixture's own service is not
  // used here.
  Service front(store, limited, [] { return std::string(kNow); });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string reply = front.Handle(RegisterBody(""), "192.0.2.7").Text();
    if (reply == "error=register_limit_reached#\r\n") ++refused;
  }
  // Of 2000 applications from one address the first 5 pass, and 2000 - 5 = 1995 are refused. The
  // refused ones leave no row in the store, as the next line shows.
  EXPECT_EQ(refused, 1995);
  EXPECT_EQ(store.ListServices().size(), 5u);
  // Guessed IDs count as well.
  EXPECT_EQ(front.Handle(RegisterBody("SV000000"), "192.0.2.7").Get("error"), "register_limit_reached#");
  // Another address is not held up, and the hour passes.
  EXPECT_FALSE(front.Handle(RegisterBody(""), "192.0.2.8").Get("ServiceID").empty());
  // One second more than an hour, so that the earlier applications no longer count against the
  // address.
  epoch += 3601;
  EXPECT_FALSE(front.Handle(RegisterBody(""), "192.0.2.7").Get("ServiceID").empty());
}

TEST_F(ServerServiceTest, EveryFieldIsCheckedBeforeAnythingIsStored) {
  // The existing service is the one that a rejected change must leave as it was; it is also the
  // only row, so after[0] and before[0] are the same service.
  std::string id = Approved();
  auto before = store.ListServices();
  struct Case {
    std::string change, error;
  } cases[] = {
      {"DomainName=exa mple.com", "domainname_format_error#DomainName"},
      {"DomainName=mail..example.com", "domainname_format_error#DomainName"},
      {"DomainName=mail.example.com\r\nX", "domainname_format_error#DomainName"},
      {"SMTPIp=smtp.example.com\r\nRCPT TO:<x@evil.example>", "smtp_host_format_error#SMTPIp"},
      {"SMTPIp=<smtp.example.com>", "smtp_host_format_error#SMTPIp"},
      {"POP3Ip=pop 3.example.com", "pop3_host_format_error#POP3Ip"},
      {"TestUser=someone@other.example.net", "test_account_foreign#TestUser"},
      {"TestUser=a b@mail.example.com", "test_account_format_error#TestUser"},
      {"TestPass=x\r\nQUIT", "test_password_format_error#TestPass"},
      {"Email=not-an-address", "email_format_error#Email"},
      {"Email=a@b.example>\r\nRCPT TO:<c@d.example", "email_format_error#Email"},
  };
  for (const Case& c : cases) {
    // Each change is tried as a first application and as a re-application, since both have to pass
    // the same checks. The values with CR LF or angle brackets would otherwise reach mail commands
    // as extra lines or addresses.
    EXPECT_EQ(Send(RegisterBody("", c.change)).Text(), "error=" + c.error + "\r\n") << c.change;
    EXPECT_EQ(Send(RegisterBody(id, c.change)).Text(), "error=" + c.error + "\r\n") << c.change;
  }
  auto after = store.ListServices();
  // Equal sizes show that none of the rejected first applications was stored.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].updatedAt, before[0].updatedAt);
  EXPECT_EQ(after[0].particulars.smtp, "smtp.example.com");
  EXPECT_TRUE(notices.empty());

  // Addresses, subdomain accounts and names written in Chinese (GBK) are fine.
  for (const char* fine : {"SMTPIp=192.0.2.25&POP3Ip=[2001:db8::110]", "TestUser=tester@mx.mail.example.com",
                           "DomainName=\xC0\xFD\xD7\xD3.\xB2\xE2\xCA\xD4&TestUser=tester"}) {
    EXPECT_EQ(Send(RegisterBody("", fine)).Get("OptMsg"), "waiting_for_checking") << fine;
  }
}

TEST_F(ServerServiceTest, ApproveAllTakesEveryApplication) {
  // Built without Options(), so this service has neither the test's epoch clock nor its notice
  // callback.
  ServiceOptions approveAll;
  approveAll.approveAll = true;
  Service trial(store, approveAll, [] { return std::string(kNow); });
  Reply r = trial.Handle(RegisterBody(""));
  // The first answer still says waiting although the store already holds the approval; the client
  // learns of it when it applies again.
  EXPECT_EQ(r.Get("OptMsg"), "waiting_for_checking");
  EXPECT_EQ(store.FindService(r.Get("ServiceID"))->status, Status::Approved);
  EXPECT_EQ(trial.Handle(RegisterBody(r.Get("ServiceID"))).Get("OptMsg"), "register_accepted");
  // Changed targets pass the review again at once.
  EXPECT_EQ(trial.Handle(RegisterBody(r.Get("ServiceID"), "SMTPIp=smtp2.example.com")).Get("OptMsg"),
            "register_changed");
  EXPECT_EQ(store.FindService(r.Get("ServiceID"))->status, Status::Approved);

  // This application comes in through the fixture's service, which does not approve by itself, so
  // it is really pending when the approving one sees it.
  std::string pending = Send(RegisterBody("")).Get("ServiceID");
  EXPECT_EQ(trial.Handle(RegisterBody(pending)).Get("OptMsg"), "register_accepted");
  // A refusal stays a refusal.
  store.SetStatus(pending, Status::Refused, kNow);
  EXPECT_EQ(trial.Handle(RegisterBody(pending)).Get("OptMsg"), "register_refused");
}

TEST_F(ServerServiceTest, CheckIsRecordedForTheApprovedDomain) {
  std::string id = Approved();
  // The domain is written in other letters than at registration and must still match.
  std::string head = "DomainName=Mail.Example.com&ServiceID=" + id;
  EXPECT_EQ(Send(head + "&TestDNS=0&TestSMTP=0&TestPOP3=1&TestSend=0&TestRecv=0&Operation=check").Text(),
            "OptMsg=check_queued\r\n");
  auto checks = store.Checks(id);
  ASSERT_EQ(checks.size(), 1u);
  // Exactly the item asked for is stored: TestPOP3=1 sets pop3 and leaves the other four off.
  EXPECT_FALSE(checks[0].dns || checks[0].smtp || checks[0].send || checks[0].recv);
  EXPECT_TRUE(checks[0].pop3);
  EXPECT_EQ(checks[0].requestedAt, kNow);

  // A check with every item at 0 is an error of its own, and a value such as "yes" is refused as a
  // bad field.
  EXPECT_EQ(Send(head + "&TestDNS=0&TestSMTP=0&TestPOP3=0&TestSend=0&TestRecv=0&Operation=check").Get("error"),
            "check_no_item#" + id);
  EXPECT_EQ(Send(head + "&TestDNS=yes&Operation=check").Get("error"), "bad_request#TestDNS");
  EXPECT_EQ(Send("DomainName=other.com&ServiceID=" + id + "&TestDNS=1&Operation=check").Get("error"),
            "unknown_service#" + id);
  // Still the one check from the start: none of the three refused requests was recorded.
  EXPECT_EQ(store.Checks(id).size(), 1u);
}

TEST_F(ServerServiceTest, MonitorStoresScheduleAndAnswersLastRun) {
  std::string id = Approved();
  std::string head = "DomainName=mail.example.com&ServiceID=" + id;
  std::string info = head + "&Operation=monitorinfor";
  // All zeros is the answer for a service that has had no run yet, so the client always gets a
  // value in the same format.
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
  // Stands in for a finished run, as none takes place in this test.
  store.SetLastMonitor(id, "2024-05-07 10:00:00");
  EXPECT_EQ(Send(info).Text(), "LastTime=2024-05-07 10:00:00\r\n");
  // Only the service's own domain learns the time.
  EXPECT_EQ(Send("DomainName=other.com&ServiceID=" + id + "&Operation=monitorinfor").Text(), "LastTime=0000-00-00 00:00:00\r\n");

  struct Case {
    // Each entry breaks one rule, and the reply names that field: hours end at 23, weekdays at 6,
    // methods at 1, a selected hour may not be -1, letters are no number, and Enable may not be
    // missing.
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
  // The last good request saved Method=0. Bad entries with Method=1 or 2 would show here if they
  // had been stored.
  EXPECT_EQ(store.FindSchedule(id)->method, 0);
}

TEST_F(ServerServiceTest, CheckVersionSendsOfferAndContacts) {
  // Empty DomainName and ServiceID are accepted, so a client can ask before it has registered.
  // With no settings stored, version is empty and the contacts have built-in values.
  EXPECT_EQ(Send("DomainName=&ServiceID=&Operation=checkversion").Text(),
            "version=\r\nQq=10000\r\nMsn=support@sorvane.example\r\nEmail=support@sorvane.example\r\n"
            "Phone=400-000-0000\r\n");
  store.SetSetting("version", "2.2.0.1");
  // Bytes outside ASCII, which must come back unchanged in the reply.
  store.SetSetting("phone", "\xB5\xE7\xBB\xB0");
  Reply r = Send("Operation=checkversion");
  EXPECT_EQ(r.Get("version"), "2.2.0.1");
  EXPECT_EQ(r.Get("Phone"), "\xB5\xE7\xBB\xB0");
}

TEST_F(ServerServiceTest, NewsGoesOutLineByLine) {
  // With nothing published the answer keeps its form, with ID 0 and an empty News line.
  EXPECT_EQ(Send("Operation=getnews").Text(), "NewsID=0\r\nNews=\r\n");
  store.PublishNews("old", kNow);
  // Mixes both line endings and a blank line. Each of them goes out as CRLF and the blank line is
  // kept, so the text becomes "first=1", "second", "" and "fourth".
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
  // The counterpart to the line before: the SMTP host of the same application is found, so the row
  // really is in these bytes and the missing password means something.
  EXPECT_NE(bytes.find("smtp.example.com"), std::string::npos);
}

}  // namespace
