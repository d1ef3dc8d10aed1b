#include "server/admin/Admin.h"

#include <fcntl.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <optional>
#include <set>

#include "server/admin/AdminViews.h"
#include "server/Config.h"
#include "server/Server.h"
#include "server/front/Service.h"
#include "server/store/Store.h"
#include "server/report/Text.h"
#include "server/jobs/Workers.h"

namespace server {
namespace {

const char* kUsage =
    "usage: sorvane-server [--config FILE] [--db PATH] COMMAND [ARGS]\n"
    "\n"
    "  serve [--host H] [--port P] [--approve-all] [--allow-remote] [--roles LIST]\n"
    "        answer the client at http://H:P/Test/kt_pelto.php, carry out the runs\n"
    "        that checks and monitoring schedules queue, and mail their reports.\n"
    "        The options override listen.host, listen.port, service.approve_all and\n"
    "        listen.allow_remote of the configuration (port 0: any free port).\n"
    "        --roles: only these of front, worker, scheduler, outbox (all by default);\n"
    "        over a shared storage.url they may run as separate processes.\n"
    "  list                      services with their particulars, schedule and checks\n"
    "  approve ID | refuse ID    decide on an application\n"
    "  news TEXT                 publish news; \"\\n\" in TEXT starts a new line\n"
    "  offer-version V           offer client version V (\"\" withdraws the offer)\n"
    "  contacts [--qq V] [--msn V] [--email V] [--phone V]\n"
    "                            set the support contacts (none given: show them)\n"
    "  run-monitoring ID         queue a monitoring run of service ID now\n"
    "  runs ID                   the runs of service ID, newest first\n"
    "  report RUN | report last  the report of a run as it was mailed, with transcripts\n"
    "  resend RUN                queue the report of a run for the outbox again\n"
    "  queue                     runs waiting and running, oldest first\n"
    "  pending                   applications waiting for review\n"
    "  prune                     delete runs older than storage.retention_days now (the server\n"
    "                            does it every hour) and give the space back\n"
    "  backup FILE               copy the database while the server runs, its key to FILE.key\n"
    "  check-config              read the settings, name every error, print those that differ\n"
    "                            from the defaults; opens and creates nothing\n"
    "  report-mode ID [every-run|changes-only]\n"
    "                            which monitoring reports of service ID are mailed: every run's\n"
    "                            (the default), or only those with a change or a failure, and\n"
    "                            one a week; without a mode, show it\n"
    "\n"
    "--config FILE: the settings (TOML); without it every setting has its default.\n"
    "--db PATH: the database file (overrides storage.database). Texts given here are UTF-8.\n"
    "SIGHUP (systemctl reload) reads the settings and the TLS certificate again; runs go on.\n"
    "With no command, serve. Only one server runs on a database: a second one exits\n"
    "with status 4 and touches nothing (status 3: the port is taken).\n"
    "\n"
    "Settings of the configuration file ([section] then key = value):\n";

struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

const std::set<std::string> kValueOptions = {"--config", "--db",  "--host",  "--port", "--qq",
                                             "--msn",    "--email", "--phone", "--roles"};
const std::set<std::string> kFlagOptions = {"--approve-all", "--allow-remote", "--help"};

std::optional<CommandLine> Parse(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine cl;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      cl.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    std::string name = a, value;
    size_t eq = a.find('=');
    bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (kFlagOptions.count(name) && !inlineValue) {
      cl.flags.insert(name);
    } else if (kValueOptions.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          err << "sorvane-server: " << name << " needs a value\n";
          return std::nullopt;
        }
        value = args[++i];
      }
      cl.values[name] = value;
    } else {
      err << "sorvane-server: unknown option " << a << "\n";
      return std::nullopt;
    }
  }
  return cl;
}

// Options that the command does not take are refused rather than ignored.
bool OnlyOptions(const CommandLine& cl, const std::set<std::string>& allowed, std::ostream& err) {
  for (const auto& [name, value] : cl.values) {
    if (name != "--db" && name != "--config" && !allowed.count(name)) {
      err << "sorvane-server: " << name << " does not go with " << cl.positional[0] << "\n";
      return false;
    }
  }
  for (const std::string& name : cl.flags) {
    if (!allowed.count(name)) {
      err << "sorvane-server: " << name << " does not go with " << cl.positional[0] << "\n";
      return false;
    }
  }
  return true;
}

bool Arguments(const CommandLine& cl, size_t count, std::ostream& err) {
  if (cl.positional.size() == count + 1) return true;
  err << "sorvane-server: " << cl.positional[0] << " takes " << count << " argument" << (count == 1 ? "" : "s")
      << "\n";
  return false;
}

std::optional<std::string> ToGbk(const std::string& utf8, const char* what, std::ostream& err) {
  std::optional<std::string> gbk = Utf8ToGbkStrict(utf8);
  if (!gbk) err << "sorvane-server: the " << what << " is not UTF-8 text that GBK can hold\n";
  return gbk;
}

// Who runs the command, for the audit line: the login behind sudo too.
std::string Operator() {
  std::string who = "uid " + std::to_string(getuid());
  if (passwd* pw = getpwuid(getuid())) who += " (" + OneLine(pw->pw_name) + ")";
  if (const char* sudo = std::getenv("SUDO_USER")) who += " via sudo from " + OneLine(std::string(sudo).substr(0, 32));
  return who;
}

int Decide(Store& store, const std::string& id, Status status, std::ostream& out, std::ostream& err) {
  std::optional<ServiceRecord> before = store.FindService(id);
  if (!before || !store.SetStatus(id, status, LocalTimeNow())) {
    err << "sorvane-server: no service " << OneLine(id) << "\n";
    return kExitFailure;
  }
  out << before->id << ": " << StatusName(status) << "\n";
  // Every decision leaves a line in the system log (the journal) as well.
  std::string audit = "audit: " + Operator() + " set " + before->id + " (" + Show(before->particulars.domain) +
                      ") from " + StatusName(before->status) + " to " + StatusName(status);
  openlog("sorvane-server", LOG_PID, LOG_AUTHPRIV);
  syslog(LOG_NOTICE, "%s", audit.c_str());
  closelog();
  out << audit << "\n";
  return kExitOk;
}

int ShowQueue(Store& store, std::ostream& out) {
  std::vector<RunRow> runs = store.Queue();
  out << runs.size() << " run" << (runs.size() == 1 ? "" : "s") << " waiting or running, oldest first\n";
  for (const RunRow& r : runs) {
    out << "run " << r.id << "  " << r.serviceId << "  " << r.kind << "  " << RunStateName(r.state) << "  queued "
        << FormatLocal(r.queuedAt);
    if (r.state == RunState::Running) out << ", started " << FormatLocal(r.startedAt) << ", attempt " << r.attempts;
    out << "  " << GroupNames(r.groups) << "\n";
  }
  return kExitOk;
}

int ShowPending(Store& store, std::ostream& out) {
  std::vector<ServiceRecord> pending;
  for (ServiceRecord& r : store.ListServices()) {
    if (r.status == Status::Pending) pending.push_back(std::move(r));
  }
  out << pending.size() << " application" << (pending.size() == 1 ? "" : "s") << " waiting for review\n";
  for (const ServiceRecord& r : pending) {
    const Particulars& p = r.particulars;
    out << r.id << "  " << Show(p.domain) << "  email " << Show(p.email) << ", smtp " << Show(p.smtp) << ", pop3 "
        << Show(p.pop3) << "  applied " << r.createdAt << ", updated " << r.updatedAt << "\n";
  }
  return kExitOk;
}

// Retention by hand, as the running server does it every hour.
int Prune(Store& store, const Config& config, std::ostream& out) {
  if (config.retentionDays == 0) {
    out << "storage.retention_days is 0: runs are kept for ever\n";
    return kExitOk;
  }
  int64_t gone = store.DeleteRunsFinishedBefore(std::time(nullptr) - int64_t{config.retentionDays} * 86400);
  if (gone > 0) store.GiveBackSpace(true);
  out << gone << " run(s) older than " << config.retentionDays << " days deleted\n";
  return kExitOk;
}

int Backup(Store& store, const Config& config, const std::string& file, std::ostream& out, std::ostream& err) {
  std::string keyCopy = file + ".key";
  if (access(file.c_str(), F_OK) == 0 || access(keyCopy.c_str(), F_OK) == 0) {
    err << "sorvane-server: " << OneLine(file) << " or " << OneLine(keyCopy) << " exists; nothing is overwritten\n";
    return kExitFailure;
  }
  store.Backup(file);
  // The key goes beside the copy: one without the other opens no password.
  std::ifstream in(config.KeyFile(), std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int fd = ::open(keyCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = in.good() || in.eof();
  ok = ok && !key.empty() && fd >= 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(file.c_str());
    ::unlink(keyCopy.c_str());
    err << "sorvane-server: cannot copy the key " << OneLine(config.KeyFile()) << " to " << OneLine(keyCopy) << "\n";
    return kExitFailure;
  }
  out << "database copied to " << file << ", its key to " << keyCopy << "\n";
  err << "sorvane-server: warning: " << keyCopy
      << " is a secret: it opens the test passwords in the copy. Keep it with the copy,\n"
         "  readable by no one else, and restore both together.\n";
  return kExitOk;
}

int Contacts(Store& store, const CommandLine& cl, std::ostream& out, std::ostream& err) {
  const std::pair<const char*, const char*> keys[] = {{"--qq", "qq"}, {"--msn", "msn"}, {"--email", "email"},
                                                      {"--phone", "phone"}};
  std::vector<std::pair<std::string, std::string>> updates;
  for (const auto& [option, key] : keys) {
    auto it = cl.values.find(option);
    if (it == cl.values.end()) continue;
    std::optional<std::string> gbk = ToGbk(it->second, key, err);
    if (!gbk) return kExitUsage;
    updates.emplace_back(key, *gbk);
  }
  store.InTransaction([&] {
    for (const auto& [key, value] : updates) store.SetSetting(key, value);
  });
  for (const auto& [option, key] : keys) out << key << ": " << Show(store.Setting(key)) << "\n";
  return kExitOk;
}

// Reads the settings as the server would and says what it finds; opens no
// database, creates nothing.
int CheckConfig(const CommandLine& cl, std::ostream& out, std::ostream& err) {
  if (!OnlyOptions(cl, {}, err) || !Arguments(cl, 0, err)) return kExitUsage;
  std::vector<std::string> errors;
  Config config;
  if (cl.values.count("--config")) config = LoadConfig(cl.values.at("--config"), &errors);
  if (cl.values.count("--db")) config.database = cl.values.at("--db");
  const std::pair<const char*, const std::string*> files[] = {{"listen.tls_cert", &config.tlsCert},
                                                               {"listen.tls_key", &config.tlsKey},
                                                               {"relay.ca_file", &config.relayCaFile},
                                                               {"checks.ca_file", &config.checksCaFile}};
  for (const auto& [name, file] : files) {
    if (!file->empty() && access(file->c_str(), R_OK) != 0)
      errors.push_back(std::string(name) + ": cannot read " + OneLine(*file));
  }
  if (!config.allowRemote && !IsLoopbackHost(config.host))
    errors.push_back("listen.host: " + OneLine(config.host) +
                     " is not a loopback address and listen.allow_remote is off");
  for (const std::string& e : errors) err << "sorvane-server: " << e << "\n";
  if (!errors.empty()) return kExitUsage;
  // As postconf -n: only what differs from the defaults.
  std::vector<std::pair<std::string, std::string>> defaults = SettingValues(Config{});
  std::vector<std::pair<std::string, std::string>> values = SettingValues(config);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].second != defaults[i].second) out << values[i].first << " = " << values[i].second << "\n";
  }
  return kExitOk;
}

int Run(const CommandLine& cl, std::ostream& out, std::ostream& err) {
  const std::string& command = cl.positional[0];
  if (command == "check-config") return CheckConfig(cl, out, err);
  Config config;
  if (cl.values.count("--config")) {
    try {
      config = LoadConfig(cl.values.at("--config"));
    } catch (const ConfigError& e) {
      err << "sorvane-server: " << e.what() << "\n";
      return kExitUsage;
    }
  }
  if (cl.values.count("--db")) {
    config.database = cl.values.at("--db");
    config.url.clear();
  }
  std::string db = config.Locator();

  if (command == "serve") {
    if (!OnlyOptions(cl, {"--host", "--port", "--approve-all", "--allow-remote", "--roles"}, err) ||
        !Arguments(cl, 0, err))
      return kExitUsage;
    std::optional<Roles> roles = Roles{};
    if (cl.values.count("--roles")) roles = ParseRoles(cl.values.at("--roles"));
    if (!roles) {
      err << "sorvane-server: --roles takes a list of front, worker, scheduler and outbox, e.g. front,worker\n";
      return kExitUsage;
    }
    if (cl.values.count("--port")) {
      const std::string& p = cl.values.at("--port");
      if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(p) > 65535) {
        err << "sorvane-server: bad port " << OneLine(p) << "\n";
        return kExitUsage;
      }
    }
    // The command line keeps its say over the file, also on a reload.
    auto overrides = [&cl, roles = *roles](Config& options) {
      options.roles = roles;
      if (cl.values.count("--db")) {
        options.database = cl.values.at("--db");
        options.url.clear();
      }
      if (cl.flags.count("--approve-all")) options.approveAll = true;
      if (cl.flags.count("--allow-remote")) options.allowRemote = true;
      if (cl.values.count("--host")) options.host = cl.values.at("--host");
      if (cl.values.count("--port")) options.port = std::stoi(cl.values.at("--port"));
    };
    overrides(config);
    std::function<Config()> reread;
    if (cl.values.count("--config")) {
      reread = [path = cl.values.at("--config"), overrides] {
        Config c = LoadConfig(path);
        overrides(c);
        return c;
      };
    }
    return Serve(config, out, err, reread);
  }

  struct Shape {
    size_t arguments;
    std::set<std::string> options;
  };
  static const std::map<std::string, Shape> commands = {
      {"list", {0, {}}},           {"approve", {1, {}}},
      {"refuse", {1, {}}},         {"news", {1, {}}},
      {"offer-version", {1, {}}},  {"contacts", {0, {"--qq", "--msn", "--email", "--phone"}}},
      {"run-monitoring", {1, {}}}, {"runs", {1, {}}},
      {"report", {1, {}}},         {"resend", {1, {}}},
      {"queue", {0, {}}},          {"pending", {0, {}}},
      {"prune", {0, {}}},          {"backup", {1, {}}},
      {"report-mode", {1, {}}},
  };
  auto shape = commands.find(command);
  if (shape == commands.end()) {
    err << "sorvane-server: unknown command " << OneLine(command) << "\n"
        << "sorvane-server --help lists the commands and settings\n";
    return kExitUsage;
  }
  if (command == "report-mode" && cl.positional.size() == 3) {
    if (cl.positional[2] != "every-run" && cl.positional[2] != "changes-only") {
      err << "sorvane-server: report-mode takes every-run or changes-only\n";
      return kExitUsage;
    }
    if (!OnlyOptions(cl, shape->second.options, err)) return kExitUsage;
  } else if (!OnlyOptions(cl, shape->second.options, err) || !Arguments(cl, shape->second.arguments, err)) {
    return kExitUsage;
  }

  UseTimeZone(config.timezone);
  // Looking never creates a database or a key where the command is run.
  bool readOnly = command == "list" || command == "runs" || command == "report" || command == "resend" ||
                  command == "queue" || command == "pending" || command == "prune" || command == "backup";
  std::unique_ptr<Store> opened = OpenStore(db, config.KeyFile(), readOnly ? OpenMode::Existing : OpenMode::Create);
  Store& store = *opened;
  if (command == "runs") return ListRuns(store, cl.positional[1], out, err);
  if (command == "report") return ShowReport(store, cl.positional[1], out, err);
  if (command == "list") return List(store, out);
  if (command == "queue") return ShowQueue(store, out);
  if (command == "pending") return ShowPending(store, out);
  if (command == "prune") return Prune(store, config, out);
  if (command == "backup") return Backup(store, config, cl.positional[1], out, err);
  if (command == "resend") {
    const std::string& which = cl.positional[1];
    bool number = !which.empty() && which.size() < 19 && which.find_first_not_of("0123456789") == std::string::npos;
    if (!number || !store.Resend(std::stoll(which), std::time(nullptr))) {
      err << "sorvane-server: no finished run " << OneLine(which) << " with a report\n";
      return kExitFailure;
    }
    out << "run " << which << ": report queued again (the running server sends it)\n";
    return kExitOk;
  }
  if (command == "report-mode") {
    const std::string& id = cl.positional[1];
    if (!store.FindService(id)) {
      err << "sorvane-server: no service " << OneLine(id) << "\n";
      return kExitFailure;
    }
    if (cl.positional.size() == 3) store.SetChangesOnly(id, cl.positional[2] == "changes-only");
    out << id << ": " << (store.ChangesOnly(id) ? "changes-only" : "every-run") << "\n";
    return kExitOk;
  }
  if (command == "approve") return Decide(store, cl.positional[1], Status::Approved, out, err);
  if (command == "refuse") return Decide(store, cl.positional[1], Status::Refused, out, err);
  if (command == "contacts") return Contacts(store, cl, out, err);
  if (command == "news") {
    std::string text = UnescapeNewlines(cl.positional[1]);
    if (text.empty()) {
      err << "sorvane-server: the news text is empty\n";
      return kExitUsage;
    }
    std::optional<std::string> gbk = ToGbk(text, "news text", err);
    if (!gbk) return kExitUsage;
    out << "news " << store.PublishNews(*gbk, LocalTimeNow()) << " published\n";
    return kExitOk;
  }
  if (command == "offer-version") {
    std::optional<std::string> gbk = ToGbk(cl.positional[1], "version", err);
    if (!gbk) return kExitUsage;
    store.SetSetting("version", *gbk);
    out << (gbk->empty() ? "no version offered\n" : "offering version " + Show(*gbk) + "\n");
    return kExitOk;
  }
  // run-monitoring
  std::optional<ServiceRecord> rec = store.FindService(cl.positional[1]);
  if (!rec || rec->status != Status::Approved) {
    err << "sorvane-server: no approved service " << OneLine(cl.positional[1]) << "\n";
    return kExitFailure;
  }
  if (!Service::QueueMonitoring(store, rec->id, std::time(nullptr))) {
    err << "sorvane-server: " << rec->id << " has a run queued or under way\n";
    return kExitFailure;
  }
  out << rec->id << ": monitoring run queued at " << LocalTimeNow() << "\n";
  return kExitOk;
}

}  // namespace

std::string UnescapeNewlines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<CommandLine> cl = Parse(args, err);
  if (!cl) {
    err << kUsage;
    return kExitUsage;
  }
  if (cl->flags.count("--help") || (!cl->positional.empty() && cl->positional[0] == "help")) {
    out << kUsage;
    PrintSettings(out);
    return kExitOk;
  }
  if (cl->positional.empty()) cl->positional.push_back("serve");
  try {
    return Run(*cl, out, err);
  } catch (const std::exception& e) {
    err << "sorvane-server: " << e.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace server
