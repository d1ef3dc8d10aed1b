// What the administration commands show: the services, a service's runs and
// a run's report.
#include "server/admin/AdminViews.h"

#include "server/report/Report.h"
#include "server/Server.h"
#include "server/report/Text.h"
#include "server/jobs/Workers.h"

namespace server {
namespace {

// DescribeSchedule indexes this with weekDay after checking it is 0 to 6, so 0 is Monday.
const char* kWeekDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// A negative hour means none is set. -1 gives "--:--", 7 gives "07:00" and 14 gives "14:00".
std::string Hour(int h) { return h < 0 ? std::string("--:--") : (h < 10 ? "0" : "") + std::to_string(h) + ":00"; }

// Method 0 is daily and any other value reads as weekly. A disabled schedule keeps its time in
// brackets: method 1, weekDay 0, weekTime 9 gives "off (weekly on Mon at 09:00), saved ...".
std::string DescribeSchedule(const std::optional<Schedule>& s) {
  if (!s) return "none saved";
  std::string when = s->method == 0 ? "daily at " + Hour(s->dayTime)
                                    : std::string("weekly on ") +
                                          (s->weekDay >= 0 && s->weekDay <= 6 ? kWeekDays[s->weekDay] : "--") +
                                          " at " + Hour(s->weekTime);
  return std::string(s->enable ? "on, " : "off (") + when + (s->enable ? "" : ")") + ", saved " + s->savedAt;
}

// Joins the names of the groups switched on, so dns and send give "DNS,Send"; with none on the
// result is empty.
std::string Groups(const CheckRequest& c) {
  std::string g;
  auto add = [&](bool on, const char* name) {
    if (on) g += (g.empty() ? "" : ",") + std::string(name);
  };
  add(c.dns, "DNS");
  add(c.smtp, "SMTP");
  add(c.pop3, "POP3");
  add(c.send, "Send");
  add(c.recv, "Recv");
  return g;
}

}  // namespace

// Server-wide settings come first, then one block per service. The schedule, mail choice and
// checks are looked up separately for each service.
int List(Store& store, std::ostream& out) {
  std::string version = store.Setting("version");
  out << "offered version: " << (version.empty() ? "(none)" : Show(version)) << "\n";
  out << "support: qq " << Show(store.Setting("qq")) << ", msn " << Show(store.Setting("msn")) << ", email "
      << Show(store.Setting("email")) << ", phone " << Show(store.Setting("phone")) << "\n";
  std::optional<News> news = store.LatestNews();
  out << "news: " << (news ? std::to_string(news->id) + ", published " + news->publishedAt : "(none)") << "\n";
  std::vector<ServiceRecord> services = store.ListServices();
  out << services.size() << " service" << (services.size() == 1 ? "" : "s") << "\n";
  for (const ServiceRecord& r : services) {
    const Particulars& p = r.particulars;
    out << "\n" << r.id << "  " << StatusName(r.status) << "  " << Show(p.domain) << "\n";
    out << "  email " << Show(p.email) << ", smtp " << Show(p.smtp) << ", pop3 " << Show(p.pop3)
        << ", test account " << Show(p.testUser) << "\n";
    // linkMan goes through Utf8ForDisplay, not through Show's GBK conversion like its neighbours.
    out << "  contact " << OneLine(Utf8ForDisplay(p.linkMan)) << ", qq " << Show(p.qq) << ", msn " << Show(p.msn)
        << ", phone " << Show(p.phone) << "\n";
    out << "  applied " << r.createdAt << ", updated " << r.updatedAt << "\n";
    out << "  monitoring " << DescribeSchedule(store.FindSchedule(r.id)) << "; last run "
        << (r.lastMonitor.empty() ? "never" : r.lastMonitor) << "; reports mailed: "
        << (store.ChangesOnly(r.id) ? "changes only" : "every run") << "\n";
    std::vector<CheckRequest> checks = store.Checks(r.id);
    out << "  checks requested: " << checks.size();
    // back() needs a non-empty vector, hence the test.
    if (!checks.empty()) out << ", last " << checks.back().requestedAt << " (" << Groups(checks.back()) << ")";
    out << "\n";
  }
  return kExitOk;
}


// Zero stands for a time that has not been set and prints as "-".
static std::string When(int64_t epoch) { return epoch ? FormatLocal(epoch) : std::string("-"); }

// An unknown service is a failure, while a known one without runs prints "0 runs of ..." and
// succeeds.
int ListRuns(Store& store, const std::string& id, std::ostream& out, std::ostream& err) {
  if (!store.FindService(id)) {
    err << "sorvane-server: no service " << OneLine(id) << "\n";
    return kExitFailure;
  }
  std::vector<RunRow> runs = store.Runs(id);
  out << runs.size() << " run" << (runs.size() == 1 ? "" : "s") << " of " << id << "\n";
  for (const RunRow& r : runs) {
    out << "  " << r.id << "  " << r.kind << "  " << RunStateName(r.state)
        << (r.verdict.empty() ? "" : " " + r.verdict) << "  queued " << When(r.queuedAt) << ", finished "
        << When(r.finishedAt) << "  [" << GroupNames(r.groups) << "]";
    if (!r.error.empty()) out << "  " << r.error;
    std::string mail = DescribeMail(r, When(r.mailNextAt));
    if (!mail.empty()) out << "  mail: " << mail;
    if (r.attempts > 1) out << "  (taken twice)";
    out << "\n";
  }
  return kExitOk;
}

// A malformed number, an unknown run and "last" with no finished run all leave run empty and end
// in the same message.
int ShowReport(Store& store, const std::string& which, std::ostream& out, std::ostream& err) {
  std::optional<int64_t> id;
  // Only digits are accepted, at most 18 of them, so stoll cannot overflow or throw; "-5" and
  // "12a" leave id empty.
  if (which == "last") {
    id = store.LastFinishedRun();
  } else if (!which.empty() && which.size() < 19 && which.find_first_not_of("0123456789") == std::string::npos) {
    id = std::stoll(which);
  }
  std::optional<RunRow> run = id ? store.FindRun(*id) : std::nullopt;
  if (!run) {
    err << "sorvane-server: no run " << OneLine(which) << "\n";
    return kExitFailure;
  }
  // A run with no stored report is still shown, with an empty StoredReport in its place.
  out << ReportText(*run, store.Report(run->id).value_or(StoredReport{}));
  return kExitOk;
}


// Converts before OneLine, because the second byte of a GBK character can fall in the ASCII range.
std::string Show(const std::string& gbk) { return OneLine(GbkToUtf8Lenient(gbk)); }

}  // namespace server
