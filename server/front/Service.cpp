#include "server/front/Service.h"

#include <ctime>
#include <optional>

#include "server/front/Form.h"
#include "server/report/Text.h"
#ifdef SORVANE_HAVE_CHECKS
#include "checks/Validate.h"
#endif

namespace server {
namespace {

// Values echoed after "#" in an error stay on their one reply line.
std::string Echo(std::string_view value) {
  constexpr size_t kMax = 64;
  return OneLine(value.substr(0, kMax));
}

Reply Error(std::string_view key, std::string_view detail) {
  Reply r;
  r.Add("error", std::string(key) + "#" + Echo(detail));
  return r;
}

Reply Outcome(std::string optMsg) {
  Reply r;
  r.Add("OptMsg", std::move(optMsg));
  return r;
}

// A whole decimal number in [lo, hi]; nullopt otherwise.
std::optional<int> SmallInt(const std::string& s, int lo, int hi) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (s[0] == '-') v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// The particulars that decide where the service connects and whom it
// reports to; a change of any of them is reviewed again.
bool SameTargets(const ServiceRecord& r, const Particulars& p) {
  const Particulars& s = r.particulars;
  return EqualsAsciiNoCase(s.domain, p.domain) && EqualsAsciiNoCase(s.smtp, p.smtp) &&
         EqualsAsciiNoCase(s.pop3, p.pop3) && EqualsAsciiNoCase(s.testUser, p.testUser) &&
         EqualsAsciiNoCase(s.email, p.email);
}

// The first particular the engine's rules refuse, as the client's error key
// and the form field; nothing of a refused application is stored.
std::optional<Reply> RefuseBadField(const Particulars& p) {
#ifdef SORVANE_HAVE_CHECKS
  checks::Particulars c;
  // Names may come in GBK (a Chinese domain); the rules read UTF-8.
  c.domain = GbkToUtf8Lenient(p.domain);
  c.smtpHost = GbkToUtf8Lenient(p.smtp);
  c.pop3Host = GbkToUtf8Lenient(p.pop3);
  c.testUser = GbkToUtf8Lenient(p.testUser);
  c.testPassword = p.testPass;
  if (std::optional<checks::InputError> e = checks::CheckParticulars(c)) {
    if (e->field == "domain") return Error("domainname_format_error", "DomainName");
    if (e->field == "smtp_host") return Error("smtp_host_format_error", "SMTPIp");
    if (e->field == "pop3_host") return Error("pop3_host_format_error", "POP3Ip");
    if (e->field == "test_user")
      return Error(e->code == "input.foreign_account" ? "test_account_foreign" : "test_account_format_error",
                   "TestUser");
    if (e->field == "test_password") return Error("test_password_format_error", "TestPass");
    return Error("bad_request", e->field);
  }
  if (!checks::MailAddress(GbkToUtf8Lenient(p.email))) return Error("email_format_error", "Email");
#else
  (void)p;
#endif
  return std::nullopt;
}

// A known service whose current domain is the one named. An unknown ID is
// compared against a stand-in so that both answers take the same path.
bool OwnedBy(const std::optional<ServiceRecord>& rec, const std::string& domain) {
  static const std::string kNoDomain = "\x01";
  bool match = EqualsAsciiNoCase(rec ? rec->particulars.domain : kNoDomain, domain);
  return rec.has_value() && !domain.empty() && match;
}

// Splits news text at CR LF, lone CR or lone LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

std::string Reply::Get(std::string_view key) const {
  for (const Line& l : lines) {
    if (!l.raw && l.key == key) return l.value;
  }
  return {};
}

std::string Reply::Text() const {
  std::string out;
  for (const Line& l : lines) {
    out += l.key;
    if (!l.raw) out += "=" + l.value;
    out += "\r\n";
  }
  return out;
}

std::string LocalTimeNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Service::Service(Store& store, ServiceOptions options, Clock clock)
    : store_(store), options_(options), clock_(std::move(clock)) {}

Reply Service::Handle(std::string_view body, const std::string& client) {
  Form form = Form::Parse(body);
  std::string op = form.Value("Operation");
  if (op.empty()) return Error("bad_request", "Operation");
  if (op == "register") return Register(form, client);
  if (op == "check") return Check(form);
  if (op == "monitor") return Monitor(form);
  if (op == "checkversion") return CheckVersion();
  if (op == "monitorinfor") return MonitorInfor(form);
  if (op == "getnews") return GetNews();
  return Error("unknown_operation", op);
}

void Service::Reconfigure(bool approveAll, int runsPerHour, int applicationsPerHour) {
  options_.approveAll = approveAll;
  options_.runsPerHour = runsPerHour;
  options_.applicationsPerHour = applicationsPerHour;
}

bool Service::ApplicationAllowed(const std::string& client) {
  if (options_.applicationsPerHour <= 0) return true;
  int64_t now = Epoch();
  // Now and then forget addresses whose hour has passed, so the table
  // stays small without a walk through it on every request.
  if (now - lastPrune_ >= 60) {
    lastPrune_ = now;
    for (auto it = applications_.begin(); it != applications_.end();) {
      while (!it->second.empty() && it->second.front() <= now - 3600) it->second.pop_front();
      it = it->second.empty() ? applications_.erase(it) : std::next(it);
    }
  }
  std::deque<int64_t>& times = applications_[client];
  while (!times.empty() && times.front() <= now - 3600) times.pop_front();
  if (times.size() >= static_cast<size_t>(options_.applicationsPerHour)) return false;
  times.push_back(now);
  return true;
}

Reply Service::Register(const Form& form, const std::string& client) {
  Particulars p;
  p.domain = form.Value("DomainName");
  p.smtp = form.Value("SMTPIp");
  p.pop3 = form.Value("POP3Ip");
  p.testUser = form.Value("TestUser");
  p.testPass = form.Value("TestPass");
  p.email = form.Value("Email");
  p.qq = form.Value("Qq");
  p.msn = form.Value("Msn");
  p.phone = form.Value("Phone");
  p.linkMan = form.Value("LinkMan");
  if (p.domain.empty()) return Error("bad_request", "DomainName");
  if (p.email.empty()) return Error("bad_request", "Email");
  if (!ApplicationAllowed(client)) return Error("register_limit_reached", "");
  if (std::optional<Reply> refused = RefuseBadField(p)) return *refused;

  std::string id = form.Value("ServiceID");
  std::string oldDomain = form.Value("OldDomainName");
  std::string now = clock_();
  std::optional<OwnerNotice> notice;
  Reply reply = store_.InTransaction([&]() -> Reply {
    if (id.empty()) {
      // A first application always goes to review; in trials the review
      // passes at once, so the next request already finds it approved.
      Status status = options_.approveAll ? Status::Approved : Status::Pending;
      Reply r;
      r.Add("ServiceID", store_.CreateService(p, status, now));
      r.Add("OptMsg", "waiting_for_checking");
      return r;
    }
    // Only who knows the current domain may apply again under an ID; an
    // unknown ID and a wrong domain get the same answer by the same path.
    std::optional<ServiceRecord> rec = store_.FindService(id);
    if (!OwnedBy(rec, oldDomain)) return Error("unknown_service", id);

    Reply r;
    r.Add("ServiceID", rec->id);
    if (rec->status == Status::Refused) {
      r.Add("OptMsg", "register_refused");
      return r;
    }
    if (rec->status == Status::Pending) {
      // The application under review is replaced by the new one.
      store_.UpdateParticulars(rec->id, p, now);
      if (!options_.approveAll) {
        r.Add("OptMsg", "waiting_for_checking");
        return r;
      }
      store_.SetStatus(rec->id, Status::Approved, now);
      r.Add("OptMsg", "register_accepted");
      return r;
    }
    bool sameTargets = SameTargets(*rec, p);
    bool same = sameTargets && store_.TestPassMatches(rec->id, p.testPass);
    store_.UpdateParticulars(rec->id, p, now);
    if (same) {
      r.Add("OptMsg", "register_accepted");
      return r;
    }
    // The client resets its local settings to the schedule the service
    // keeps: a re-application never switches monitoring on or owes it a run.
    Schedule s = store_.FindSchedule(rec->id).value_or(Schedule{});
    store_.SetLastMonitor(rec->id, "");
    r.Add("ResetLocal", "true");
    r.Add("DayTime", std::to_string(s.dayTime));
    r.Add("WeekTime", std::to_string(s.weekTime));
    r.Add("WeekDay", std::to_string(s.weekDay));
    if (sameTargets) {
      r.Add("OptMsg", "register_changed");
      return r;
    }
    // Other hosts or another mailbox: reviewed again, and the mailbox that
    // owned the service hears of it.
    notice = OwnerNotice{rec->id, rec->particulars.email, rec->particulars.domain, p.domain};
    if (options_.approveAll) {
      r.Add("OptMsg", "register_changed");
      return r;
    }
    store_.SetStatus(rec->id, Status::Pending, now);
    r.Add("OptMsg", "waiting_for_checking");
    return r;
  });
  if (notice && options_.tellPreviousOwner) options_.tellPreviousOwner(*notice);
  return reply;
}

namespace {

// The service behind check and monitor: known, same domain, approved. A
// wrong domain is answered as an unknown ID.
std::optional<Reply> RefuseUnlessApproved(Store& store, const Form& form, ServiceRecord& out) {
  std::string id = form.Value("ServiceID");
  std::string domain = form.Value("DomainName");
  if (id.empty()) return Error("bad_request", "ServiceID");
  if (domain.empty()) return Error("bad_request", "DomainName");
  std::optional<ServiceRecord> rec = store.FindService(id);
  if (!OwnedBy(rec, domain)) return Error("unknown_service", id);
  if (rec->status != Status::Approved) return Error("service_not_approved", id);
  out = std::move(*rec);
  return std::nullopt;
}

}  // namespace

Reply Service::Check(const Form& form) {
  ServiceRecord rec;
  if (auto refused = RefuseUnlessApproved(store_, form, rec)) return *refused;

  CheckRequest c;
  const char* names[] = {"TestDNS", "TestSMTP", "TestPOP3", "TestSend", "TestRecv"};
  bool* flags[] = {&c.dns, &c.smtp, &c.pop3, &c.send, &c.recv};
  bool any = false;
  for (size_t i = 0; i < 5; ++i) {
    const FormField* f = form.Find(names[i]);
    if (!f) continue;
    std::optional<int> v = SmallInt(f->value, 0, 1);
    if (!v) return Error("bad_request", names[i]);
    *flags[i] = *v == 1;
    any = any || *flags[i];
  }
  if (!any) return Error("check_no_item", rec.id);
  c.domain = form.Value("DomainName");
  c.requestedAt = clock_();
  GroupSet groups{c.dns, c.smtp, c.pop3, c.send, c.recv};
  Enqueued result = store_.InTransaction([&] {
    Enqueued e = store_.EnqueueRun(rec.id, "check", groups, Epoch(), options_.runsPerHour);
    if (e == Enqueued::Queued) store_.AddCheck(rec.id, c);
    return e;
  });
  if (result == Enqueued::Busy) return Outcome("check_already_running");
  if (result == Enqueued::LimitReached) return Outcome("check_limit_reached");
  if (options_.runQueued) options_.runQueued();
  return Outcome("check_queued");
}

Reply Service::Monitor(const Form& form) {
  ServiceRecord rec;
  if (auto refused = RefuseUnlessApproved(store_, form, rec)) return *refused;

  Schedule s;
  struct Field {
    const char* name;
    int* target;
    int lo, hi;
  } fields[] = {{"Enable", &s.enable, 0, 1},      {"Method", &s.method, 0, 1},
                {"DayTime", &s.dayTime, -1, 23},  {"WeekTime", &s.weekTime, -1, 23},
                {"WeekDay", &s.weekDay, -1, 6}};
  for (const Field& f : fields) {
    std::optional<int> v = SmallInt(form.Value(f.name), f.lo, f.hi);
    if (!v) return Error("bad_request", f.name);
    *f.target = *v;
  }
  // A list left without a selection (-1) is fine unless the schedule in
  // use needs it.
  if (s.enable == 1) {
    if (s.method == 0 && s.dayTime < 0) return Error("bad_request", "DayTime");
    if (s.method == 1 && s.weekTime < 0) return Error("bad_request", "WeekTime");
    if (s.method == 1 && s.weekDay < 0) return Error("bad_request", "WeekDay");
  }
  s.savedAt = clock_();
  // Slots before the schedule was saved are not owed a run.
  s.lastSlot = Epoch() + options_.scheduleOffset;
  store_.SaveSchedule(rec.id, s);
  return Outcome("monitor_saved");
}

bool Service::QueueMonitoring(Store& store, const std::string& id, int64_t now) {
  std::optional<ServiceRecord> rec = store.FindService(id);
  if (!rec || rec->status != Status::Approved) return false;
  return store.EnqueueRun(id, "monitor", GroupSet{true, true, true, true, true}, now, 0) == Enqueued::Queued;
}

int64_t Service::Epoch() const {
  return options_.epochClock ? options_.epochClock() : static_cast<int64_t>(std::time(nullptr));
}

Reply Service::CheckVersion() {
  Reply r;
  r.Add("version", store_.Setting("version"));
  r.Add("Qq", store_.Setting("qq"));
  r.Add("Msn", store_.Setting("msn"));
  r.Add("Email", store_.Setting("email"));
  r.Add("Phone", store_.Setting("phone"));
  return r;
}

Reply Service::MonitorInfor(const Form& form) {
  // Only the service's own client learns its monitoring time.
  std::string last = kNeverMonitored;
  std::optional<ServiceRecord> rec = store_.FindService(form.Value("ServiceID"));
  if (rec && rec->status == Status::Approved &&
      EqualsAsciiNoCase(rec->particulars.domain, form.Value("DomainName"))) {
    if (!rec->lastMonitor.empty()) last = rec->lastMonitor;
  }
  Reply r;
  r.Add("LastTime", last);
  return r;
}

Reply Service::GetNews() {
  Reply r;
  std::optional<News> news = store_.LatestNews();
  if (!news) {
    r.Add("NewsID", "0");
    r.Add("News", "");
    return r;
  }
  std::vector<std::string> lines = Lines(news->text);
  r.Add("NewsID", std::to_string(news->id));
  r.Add("News", lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) r.AddRaw(lines[i]);
  return r;
}

}  // namespace server
