#pragma once
// The server's settings: one TOML file (--config PATH), every setting with a
// default where one makes sense. A bad value stops the start with a message
// naming the file and the setting.

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace server {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parts a serving process runs; by default all of them. Over a shared
// PostgreSQL, fronts, workers, a scheduler and an outbox may be separate
// processes on separate machines.
struct Roles {
  bool front = true, worker = true, scheduler = true, outbox = true;
};
// "front,worker": those roles; nullopt when a name is unknown or none given.
std::optional<Roles> ParseRoles(const std::string& list);
std::string RoleNames(const Roles& roles);

struct Config {
  // [listen]
  std::string host = "127.0.0.1";
  int port = 8780;
  bool allowRemote = false;
  std::string tlsCert, tlsKey;  // both set: the front speaks HTTPS
  bool healthRemote = false;    // /healthz and /metrics for peers not on loopback

  // [storage]
  std::string database = "server.db";
  std::string url;  // "postgresql://...": the store is that database, not the file
  std::string keyFile;  // empty: the database path + ".key"
  int retentionDays = 90;  // finished runs kept; 0: for ever

  // [service]
  bool approveAll = false;
  std::string timezone;   // empty: the process's own zone (TZ)
  std::string language = "zh";  // of reports: "zh" or "en"

  // [resolver]
  std::string resolver;  // empty: the system's resolver
  int resolverPort = 53;

  // [relay] the outgoing relay that carries reports
  std::string relayHost;  // empty: reports are kept but not mailed
  int relayPort = 587;
  std::string relayUser, relayPassword, relayCaFile;
  std::string relayAddress;  // connect here instead of resolving relayHost
  bool relayImplicitTls = false;  // also on port 465
  int relayRetrySeconds = 60, relayMaxAttempts = 8;
  std::string sender = "monitor@sorvane.invalid";

  // [probe] the service's own mailbox outside the applicant's system
  std::string probeAddress, probePop3Host, probeUser, probePassword;
  int probePop3Port = 110;

  // [checks]
  int smtpPort = 0, pop3Port = 0, mxPort = 25;  // 0: found by the engine
  std::string relayTestAddress;
  int greylistRetrySeconds = 60;
  std::string heloName = "check.sorvane.invalid";
  std::string checksCaFile;
  std::string trustAnchorFile = "/usr/share/dns/root.key";
  int connectTimeoutSeconds = 10, stepTimeoutSeconds = 20, deliveryTimeoutSeconds = 60, runDeadlineSeconds = 180;
  std::vector<std::string> allowedNetworks;
  std::vector<std::string> blocklists;

  // [limits]
  int workers = 2;
  int storeConnections = 4;  // shared by the workers' runs
  int targetConnections = 5;  // at once to one address of a checked system, over every process
  int leaseSeconds = 60;  // a worker's hold on a run, renewed while it lives
  int runsPerHour = 6;
  int stopGraceSeconds = 20;
  int applicationsPerHour = 20;     // per client address
  int requestSeconds = 10;          // a whole HTTP request, first byte to reply
  int connections = 1024;           // open HTTP connections
  int connectionsPerAddress = 32;   // of them from one client address

  // [log]
  std::string logLevel = "info";  // or "debug": a line per request too

  // [scheduler]
  int64_t clockOffsetSeconds = 0;  // shifts the schedule's clock (trials, tests)
  int spreadMinutes = 50;  // of its hour over which the services' runs are spread

  Roles roles;  // from the command line (serve --roles)

  std::string KeyFile() const { return keyFile.empty() ? database + ".key" : keyFile; }
  // What the store is opened from: the PostgreSQL URL, else the SQLite file.
  const std::string& Locator() const { return url.empty() ? database : url; }
};

// Reads the file; throws ConfigError("PATH: a.b: what is wrong") for the
// first error, or, given errors, adds every one there and returns what it
// could read.
Config LoadConfig(const std::string& path, std::vector<std::string>* errors = nullptr);

// Every setting's value in force, as "name" and TOML text (passwords only
// said to be set).
std::vector<std::pair<std::string, std::string>> SettingValues(const Config& config);

// The names of the settings whose values differ.
std::vector<std::string> ChangedSettings(const Config& a, const Config& b);

// Sets the named setting of to as it is in from.
void TakeSetting(const std::string& name, const Config& from, Config& to);

// Every setting with its default and meaning, for --help.
void PrintSettings(std::ostream& out);

}  // namespace server
