#pragma once
// The server process: the HTTP front (POST /Test/kt_pelto.php, loopback
// unless allowed otherwise, HTTPS when given a certificate) answering with
// the Service's key=value lines, with the workers and the scheduler.

#include <functional>
#include <ostream>
#include <string>

namespace server {

inline constexpr const char* kScriptPath = "/Test/kt_pelto.php";

// Exit statuses of the program.
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitPortTaken = 3, kExitInUse = 4 };

struct Config;

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

// Sets the process's time zone (TZ) to the configured one; every local time
// of the server (schedules, LastTime, reports) is in that zone.
void UseTimeZone(const std::string& zone);

// Serves until SIGINT or SIGTERM; returns an ExitCode. Prints
// "listening on http://<host>:<port>/Test/kt_pelto.php" once bound, then a
// line per run and report (and per request at debug level). Workers and the
// scheduler run beside the HTTP front. SIGHUP calls reread and applies what
// can change while runs go on; the other changed settings are named.
int Serve(const Config& config, std::ostream& out, std::ostream& err, const std::function<Config()>& reread = {});

}  // namespace server
