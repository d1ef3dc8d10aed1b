/*
 * Reads the server's TOML file into a Config and serves whatever else needs a setting by name, all
 * from one table. Each row of Settings() ties a dotted name to closures over one Config member:
 * one checks and stores a TOML value, one writes it back as text, one copies it between Configs.
 * LoadConfig applies the rows the file mentions, then reports names the table lacks, then checks
 * settings that depend on each other. The listing, comparing, copying and help functions walk the
 * same rows, so a new row reaches them without further code. Roles have no row; they are parsed
 * and printed separately at the end.
 */
#include "server/Config.h"

#ifdef SORVANE_HAVE_CHECKS
#include "checks/Validate.h"
#endif
#include "server/store/Store.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <toml++/toml.h>

namespace server {
namespace {

// Applies one value; returns what is wrong with it, or "" when it is fine.
using Apply = std::function<std::string(const toml::node&, Config&)>;
// The value in force, written as TOML.
using Show = std::function<std::string(const Config&)>;

// Copies the value of the setting from one Config into another.
using Copy = std::function<void(const Config&, Config&)>;

// All three closures must refer to the same Config member, or a value would be stored in one place
// and shown or copied from another. Text, Whole and Flag ensure this by taking the member once;
// the two list rows name it in each part.
struct Field {
  Apply apply;
  Show show;
  Copy copy;
};

// Captures the pointer to member, not a Config, so the closure can live in the static table and
// work on whichever two Configs it is given.
template <class T>
Copy CopyOf(T Config::*field) {
  return [=](const Config& from, Config& to) { to.*field = from.*field; };
}

// shownDefault is only text for the help output. The default that takes effect is the member's
// initializer in Config, so the two have to be changed together.
struct Setting {
  const char* name;
  const char* shownDefault;
  const char* meaning;
  Field field;
};

std::string Quoted(const std::string& v) {
  std::string out = "\"";
  for (char ch : v) {
    // Where char is signed, UTF-8 bytes are negative and would pass the "less than 0x20" test as
    // control characters without this cast.
    unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u == 0x7f) {
      // The escape takes six characters and the terminator one, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// check gets the candidate value and returns a complaint, or "" to accept it; without a check
// every string is accepted. The member is written only after the check, so a refused value leaves
// what the Config held before.
Field Text(std::string Config::*field, std::function<std::string(const std::string&)> check = {}) {
  Apply apply = [=](const toml::node& n, Config& c) -> std::string {
    if (!n.is_string()) return "must be a string";
    std::string v = *n.value<std::string>();
    if (check) {
      std::string why = check(v);
      if (!why.empty()) return why;
    }
    c.*field = v;
    return "";
  };
  return {apply, [=](const Config& c) { return Quoted(c.*field); }, CopyOf(field)};
}

// Both bounds are inclusive and must fit T. The comparison is done in 64 bits before the cast:
// 4294967376 is refused for a port, where narrowing it to 32 bits first would have turned it into
// 80.
template <class T>
Field Whole(T Config::*field, int64_t lo, int64_t hi) {
  Apply apply = [=](const toml::node& n, Config& c) -> std::string {
    // value<int64_t>() alone would also convert a float without a fraction, so the is_integer test
    // is what refuses 53.0 for a port.
    std::optional<int64_t> v = n.is_integer() ? n.value<int64_t>() : std::nullopt;
    if (!v || *v < lo || *v > hi)
      return "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    c.*field = static_cast<T>(*v);
    return "";
  };
  return {apply, [=](const Config& c) { return std::to_string(c.*field); }, CopyOf(field)};
}

Field Flag(bool Config::*field) {
  Apply apply = [=](const toml::node& n, Config& c) -> std::string {
    if (!n.is_boolean()) return "must be true or false";
    c.*field = *n.value<bool>();
    return "";
  };
  return {apply, [=](const Config& c) { return std::string(c.*field ? "true" : "false"); }, CopyOf(field)};
}

// Makes only the show part, since the two list settings check their entries differently. The text
// starts as "[", so a size above 1 means an entry is already there and a comma is due; an empty
// list gives [].
Show List(std::vector<std::string> Config::*field) {
  return [=](const Config& c) {
    std::string out = "[";
    for (const std::string& v : c.*field) out += (out.size() > 1 ? ", " : "") + Quoted(v);
    return out + "]";
  };
}

std::string CheckCidr(const std::string& cidr) {
  size_t slash = cidr.find('/');
  // Without a slash the position is npos, and substr then takes the whole string as the address.
  std::string addr = cidr.substr(0, slash);
  unsigned char buf[16];
  // Only the family matters here, as it sets the longest prefix; the parsed bytes are dropped. The
  // buffer has 16 bytes because an IPv6 address needs them.
  int maxBits = inet_pton(AF_INET, addr.c_str(), buf) == 1 ? 32 : inet_pton(AF_INET6, addr.c_str(), buf) == 1 ? 128 : 0;
  if (maxBits == 0) return "\"" + cidr + "\" is not an address or network (e.g. \"127.0.77.0/24\")";
  if (slash == std::string::npos) return "";
  std::string bits = cidr.substr(slash + 1);
  // The tests for digits and length come before stoi, which would throw on "" or "x" and on a
  // number too big for int. With at most three digits it sees 999 at worst; "33" is then refused
  // for IPv4 but fine for IPv6.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(bits) > maxBits)
    return "\"" + cidr + "\" has a bad prefix length";
  return "";
}

// A zone counts as known when its file under /usr/share/zoneinfo can be opened, so a machine
// without that database refuses every name but the empty one. The tests for ".." and a leading
// slash come first, so such names are never looked up; zone[0] relies on the empty case having
// returned.
std::string CheckZone(const std::string& zone) {
  if (zone.empty()) return "";
  if (zone.find("..") != std::string::npos || zone[0] == '/' ||
      !std::ifstream("/usr/share/zoneinfo/" + zone).good())
    return "\"" + zone + "\" is not a known time zone (e.g. \"Asia/Shanghai\")";
  return "";
}

// Collects into a local list and assigns it only when every entry has passed, so one bad network
// leaves the Config's list as it was. An empty array is valid and yields an empty list.
std::string ApplyNetworks(const toml::node& n, Config& c) {
  const toml::array* a = n.as_array();
  if (!a) return "must be a list of networks, e.g. [\"127.0.77.0/24\"]";
  std::vector<std::string> nets;
  for (const toml::node& e : *a) {
    if (!e.is_string()) return "must be a list of strings";
    std::string why = CheckCidr(*e.value<std::string>());
    if (!why.empty()) return why;
    nets.push_back(*e.value<std::string>());
  }
  c.allowedNetworks = nets;
  return "";
}

// Built on the first call and shared from then on. Names must be unique and have exactly the form
// section.key, because LoadConfig builds names that way when it looks for unknown ones. Row order
// is the order of error messages, of the listed values and of the help text, and need not follow
// the sections.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> all = {
      {"listen.host", "\"127.0.0.1\"", "address the HTTP front listens on", Text(&Config::host)},
      {"listen.port", "8780", "port of the HTTP front (0: any free port)", Whole(&Config::port, 0, 65535)},
      {"listen.allow_remote", "false", "allow a listen.host that is not a loopback address",
       Flag(&Config::allowRemote)},
      {"listen.tls_cert", "\"\"", "PEM certificate chain; with listen.tls_key the front speaks HTTPS",
       Text(&Config::tlsCert)},
      {"listen.tls_key", "\"\"", "PEM private key of listen.tls_cert", Text(&Config::tlsKey)},
      {"storage.database", "\"server.db\"", "SQLite file holding services, schedules, runs and reports",
       Text(&Config::database, [](const std::string& v) { return v.empty() ? "must not be empty" : ""; })},
      {"storage.url", "\"\" (the SQLite file)",
       "PostgreSQL database (\"postgresql://user@host/db\") shared by servers on several machines; "
       "needs storage.key_file",
       Text(&Config::url, [](const std::string& v) {
         // rfind with position 0 can match only at the start, so this is a prefix test. Only the
         // scheme is checked; an empty value must stay allowed because it selects the SQLite file.
         return v.empty() || v.rfind("postgresql://", 0) == 0 || v.rfind("postgres://", 0) == 0
                    ? ""
                    : "must be a postgresql:// URL";
       })},
      {"storage.key_file", "database + \".key\"",
       "32-byte key that encrypts test passwords; created mode 0600, refused if others can read it",
       Text(&Config::keyFile)},
      {"service.approve_all", "false", "approve every application as it comes in (trials)",
       Flag(&Config::approveAll)},
      {"service.timezone", "\"\" (the process's TZ)", "zone of schedules, LastTime and report dates",
       Text(&Config::timezone, CheckZone)},
      {"service.language", "\"zh\"", "language of reports: \"zh\" (Chinese) or \"en\" (English)",
       Text(&Config::language,
            [](const std::string& v) { return v == "zh" || v == "en" ? "" : "must be \"zh\" or \"en\""; })},
      {"resolver.address", "\"\" (system resolver)", "DNS server the checks ask", Text(&Config::resolver)},
      {"resolver.port", "53", "its port", Whole(&Config::resolverPort, 1, 65535)},
      {"relay.host", "\"\" (reports not mailed)", "outgoing relay for reports (submission, STARTTLS or TLS, AUTH)",
       Text(&Config::relayHost)},
      {"relay.address", "\"\"", "address to connect to for relay.host instead of resolving it",
       Text(&Config::relayAddress)},
      {"relay.port", "587", "its port", Whole(&Config::relayPort, 1, 65535)},
      {"relay.implicit_tls", "false (true on port 465)", "TLS from the first byte instead of STARTTLS",
       Flag(&Config::relayImplicitTls)},
      {"relay.retry_seconds", "60",
       "delay before a report that could not be sent is tried again (doubles, up to an hour)",
       Whole(&Config::relayRetrySeconds, 1, 86400)},
      {"relay.max_attempts", "8", "attempts at sending a report before it is marked failed",
       Whole(&Config::relayMaxAttempts, 1, 100)},
      {"relay.user", "\"\"", "login at the relay", Text(&Config::relayUser)},
      {"relay.password", "\"\"", "password at the relay", Text(&Config::relayPassword)},
      {"relay.ca_file", "\"\" (system store)", "CA certificates the relay's certificate must chain to",
       Text(&Config::relayCaFile)},
      {"relay.sender", "\"monitor@sorvane.invalid\"", "From of reports and envelope sender of test mail",
       Text(&Config::sender, [](const std::string& v) { return v.find('@') == std::string::npos ? "must be a mail address" : ""; })},
      {"probe.address", "\"\"", "the service's outside mailbox that test mail must reach",
       Text(&Config::probeAddress)},
      {"probe.pop3_host", "\"\"", "POP3 host of that mailbox", Text(&Config::probePop3Host)},
      {"probe.pop3_port", "110", "its POP3 port", Whole(&Config::probePop3Port, 1, 65535)},
      {"probe.user", "\"\"", "POP3 login of the probe mailbox", Text(&Config::probeUser)},
      {"probe.password", "\"\"", "its password", Text(&Config::probePassword)},
      {"checks.smtp_port", "0 (found)",
       "submission port of the applicant's SMTP host; 0 tries 587 (STARTTLS), 465 (implicit TLS), then 25 with a "
       "warning",
       Whole(&Config::smtpPort, 0, 65535)},
      {"checks.mx_port", "25", "port the applicant's MX hosts receive on", Whole(&Config::mxPort, 1, 65535)},
      {"checks.pop3_port", "0 (found)", "POP3 port of the applicant's host; 0 tries 110 (STLS), then 995 (implicit TLS)",
       Whole(&Config::pop3Port, 0, 65535)},
      {"checks.helo", "\"check.sorvane.invalid\"", "name given in EHLO; should resolve to this machine",
       Text(&Config::heloName, [](const std::string& v) {
#ifdef SORVANE_HAVE_CHECKS
         // The full host name test exists only in builds with the checks; other builds refuse just
         // the empty name, so a file may load in one build and fail in the other.
         return checks::HostName(v, false) ? "" : "must be a host name";
#else
         return v.empty() ? "must be a host name" : "";
#endif
       })},
      {"checks.relay_test_address", "\"\" (relay-test@ the probe address's domain)",
       "outside recipient of the relay test, in a domain that exists",
       Text(&Config::relayTestAddress)},
      {"checks.greylist_retry", "60", "seconds before the one retry of a delivery refused for the time being",
       Whole(&Config::greylistRetrySeconds, 0, 600)},
      {"checks.ca_file", "\"\" (system store)", "extra CA certificates for the applicant's TLS",
       Text(&Config::checksCaFile)},
      {"checks.trust_anchor_file", "\"/usr/share/dns/root.key\" (dns-root-data)",
       "DNSSEC trust anchors (DS or DNSKEY lines) for the validating lookups", Text(&Config::trustAnchorFile)},
      {"checks.connect_timeout", "10", "seconds to connect", Whole(&Config::connectTimeoutSeconds, 1, 300)},
      {"checks.step_timeout", "20", "seconds for one protocol exchange", Whole(&Config::stepTimeoutSeconds, 1, 600)},
      {"checks.delivery_timeout", "60", "seconds a test message may take to arrive",
       Whole(&Config::deliveryTimeoutSeconds, 1, 3600)},
      {"checks.run_deadline", "180", "seconds for a whole run", Whole(&Config::runDeadlineSeconds, 1, 7200)},
      {"checks.blocklists", "[]", "DNS blocklist zones (RFC 5782) the MX and sending addresses are looked up in",
       {[](const toml::node& n, Config& c) -> std::string {
         const toml::array* a = n.as_array();
         if (!a) return "must be a list of DNS zones, e.g. [\"bl.example.net\"]";
         std::vector<std::string> zones;
         for (const toml::node& e : *a) {
           // is_string must be tested first: for another type value<std::string>() may be empty,
           // and the dereferences after it rely on a value. Blanks and slashes are refused, so
           // "bl.example.net/24" fails.
           if (!e.is_string() || e.value<std::string>()->empty() ||
               e.value<std::string>()->find_first_of(" \t\r\n/") != std::string::npos)
             return "must be a list of DNS zones";
           zones.push_back(*e.value<std::string>());
         }
         // Reached only when every entry has passed, so a refused list changes nothing.
         c.blocklists = zones;
         return "";
       }, List(&Config::blocklists), CopyOf(&Config::blocklists)}},
      {"checks.allowed_networks", "[]",
       "networks (CIDR) that may be checked although loopback, private or reserved",
       {ApplyNetworks, List(&Config::allowedNetworks), CopyOf(&Config::allowedNetworks)}},
      {"limits.workers", "2",
       "runs carried out at the same time (in flight: each mostly waits on the network; bounded by memory)",
       Whole(&Config::workers, 1, 4096)},
      {"limits.target_connections", "5",
       "connections at once to one address of a checked system (an MX many customers share), over every "
       "process on the database",
       Whole(&Config::targetConnections, 1, 1000)},
      {"limits.store_connections", "4", "database connections the runs in flight share for their store calls",
       Whole(&Config::storeConnections, 1, 256)},
      {"limits.runs_per_hour", "6", "runs one service may ask for in an hour",
       Whole(&Config::runsPerHour, 1, 1000)},
      {"limits.stop_grace", "20", "seconds runs under way may take to finish when the server stops; "
       "those still running are queued again once",
       Whole(&Config::stopGraceSeconds, 0, 600)},
      {"limits.applications_per_hour", "20", "applications (register) one client address may send in an hour",
       Whole(&Config::applicationsPerHour, 1, 100000)},
      {"limits.request_seconds", "10", "seconds a client has for a whole HTTP request, first byte to reply",
       Whole(&Config::requestSeconds, 1, 300)},
      {"limits.connections", "1024", "HTTP connections open at once", Whole(&Config::connections, 16, 100000)},
      {"limits.connections_per_address", "32", "HTTP connections open at once from one client address",
       Whole(&Config::connectionsPerAddress, 1, 100000)},
      {"scheduler.clock_offset", "0", "seconds added to the clock of the schedule (trials and tests)",
       Whole(&Config::clockOffsetSeconds, -400LL * 86400, 400LL * 86400)},
      {"scheduler.spread_minutes", "50",
       "minutes of its hour over which monitoring runs start, each service at its own fixed minute (0: at the hour)",
       Whole(&Config::spreadMinutes, 0, 55)},
      {"limits.lease_seconds", "60",
       "seconds a worker holds a run without renewing; a run whose worker died goes back to the queue once",
       Whole(&Config::leaseSeconds, 10, 3600)},
      {"listen.health_remote", "false", "answer /healthz and /metrics to peers that are not on loopback",
       Flag(&Config::healthRemote)},
      {"storage.retention_days", "90", "days finished runs, their reports and transcripts are kept (0: for ever)",
       Whole(&Config::retentionDays, 0, 36500)},
      {"log.level", "\"info\"", "\"info\", or \"debug\" for a line per request as well",
       Text(&Config::logLevel,
            [](const std::string& v) { return v == "info" || v == "debug" ? "" : "must be \"info\" or \"debug\""; })},
  };
  return all;
}

}  // namespace

// Without errors, the first problem found is thrown. With errors, problems are appended to what
// the vector already holds, and the returned Config has defaults in place of the refused values,
// so a caller must look at the vector before relying on the result.
Config LoadConfig(const std::string& path, std::vector<std::string>* errors) {
  toml::table doc;
  try {
    doc = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    // Refers into the exception, so it can be used only inside this handler.
    const auto& where = e.source().begin;
    std::string why = path + ":" + std::to_string(where.line) + ": " + std::string(e.description());
    if (!errors) throw ConfigError(why);
    errors->push_back(why);
    // After a syntax error there is no document to apply, so the caller gets plain defaults and
    // this single message.
    return Config{};
  }
  Config c;
  std::vector<std::string> found;
  std::set<std::string> known;
  for (const Setting& s : Settings()) {
    known.insert(s.name);
    // The dotted name is followed as a path: "listen.port" finds the key port in the table listen.
    // A setting the file leaves out keeps its initializer.
    toml::node_view<toml::node> v = doc.at_path(s.name);
    if (!v) continue;
    std::string why = s.field.apply(*v.node(), c);
    if (!why.empty()) found.push_back(path + ": " + s.name + ": " + why);
  }
  // A misspelt setting would otherwise be ignored silently.
  for (const auto& [section, value] : doc) {
    // Every setting lives in a section, so a top-level key that is no table, such as port = 8780
    // above the first header, cannot be one.
    const toml::table* t = value.as_table();
    if (!t) {
      found.push_back(path + ": " + std::string(section.str()) + ": unknown setting");
      continue;
    }
    // Goes one level down only. A deeper table like [listen.extra] is reported as the unknown
    // setting listen.extra.
    for (const auto& [key, ignored] : *t) {
      std::string name = std::string(section.str()) + "." + std::string(key.str());
      if (!known.count(name)) found.push_back(path + ": " + name + ": unknown setting");
    }
  }
  // The pair rules need the finished Config, since either half may come from any row; they
  // therefore run after the loop. Comparing the two empty() results catches one set without the
  // other, whichever it is.
  if (c.tlsCert.empty() != c.tlsKey.empty())
    found.push_back(path + ": listen.tls_key: listen.tls_cert and listen.tls_key go together");
  if (!c.relayHost.empty() && c.relayUser.empty())
    found.push_back(path + ": relay.user: the relay needs a login (AUTH is required)");
  // found is in table order, then unknown names, then pair rules, so a refused value is thrown
  // ahead of a misspelt name.
  if (!found.empty() && !errors) throw ConfigError(found.front());
  if (errors) errors->insert(errors->end(), found.begin(), found.end());
  return c;
}

// Closures show the raw value; masking happens only here, so other callers of show must not print
// what it returns.
std::vector<std::pair<std::string, std::string>> SettingValues(const Config& config) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const Setting& s : Settings()) {
    std::string shown = s.field.show(config);
    // Passwords are only said to be there.
    std::string name = s.name;
    // ".password" has 9 characters, and the size test keeps the subtraction from wrapping. A new
    // secret setting is masked only if its name ends this way. An empty password stays visible as
    // "", which tells that none is set.
    if (name.size() > 9 && name.compare(name.size() - 9, 9, ".password") == 0 && shown != "\"\"")
      shown = "(set, not shown)";
    // The database URL may carry its password.
    if (name == "storage.url" && ShownLocator(config.url) != config.url)
      shown = "\"" + ShownLocator(config.url) + "\" (password set, not shown)";
    values.emplace_back(name, shown);
  }
  return values;
}

// Compares the TOML texts, which works for every type without a comparison per member. The
// unmasked text is used, so a new password counts as a change, but only names are returned. Roles
// are not compared.
std::vector<std::string> ChangedSettings(const Config& a, const Config& b) {
  std::vector<std::string> changed;
  for (const Setting& s : Settings()) {
    if (s.field.show(a) != s.field.show(b)) changed.push_back(s.name);  // passwords too
  }
  return changed;
}

// An unknown name matches no row and changes nothing. The value is copied without new checks, and
// the pair rules of LoadConfig are not run again, so settings that go together, like
// listen.tls_cert and listen.tls_key, have to be taken together.
void TakeSetting(const std::string& name, const Config& from, Config& to) {
  for (const Setting& s : Settings()) {
    if (name == s.name) s.field.copy(from, to);
  }
}

// Prints the written defaults rather than those of a fresh Config, because some need words, such
// as "false (true on port 465)".
void PrintSettings(std::ostream& out) {
  for (const Setting& s : Settings()) {
    out << "  " << s.name << " = " << s.shownDefault << "\n      " << s.meaning << "\n";
  }
}

// Names must match exactly: "front, worker" is refused for its blank. Repeating a name has no
// further effect.
std::optional<Roles> ParseRoles(const std::string& list) {
  // Roles starts with everything on by default, so each flag is cleared before the listed ones are
  // set.
  Roles r{false, false, false, false};
  bool any = false;
  size_t start = 0;
  // The <= lets an empty last piece be seen: after "front," start is 6, equal to the size, the
  // name is "" and the list is refused. An empty list fails the same way.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // Treating the end as a comma moves start to size + 1 after the last name, which ends the
    // loop.
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(start, comma - start);
    if (name == "front") {
      r.front = true;
    } else if (name == "worker") {
      r.worker = true;
    } else if (name == "scheduler") {
      r.scheduler = true;
    } else if (name == "outbox") {
      r.outbox = true;
    } else {
      return std::nullopt;
    }
    any = true;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  return r;
}

// Gives text that ParseRoles reads back, in a fixed order: "worker,front" comes out as
// "front,worker". With no role on it is empty, which ParseRoles refuses.
std::string RoleNames(const Roles& r) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (on) out += (out.empty() ? "" : ",") + std::string(name);
  };
  add(r.front, "front");
  add(r.worker, "worker");
  add(r.scheduler, "scheduler");
  add(r.outbox, "outbox");
  return out;
}

}  // namespace server
