/*
 * Carries changed settings into a running server. The settings are read into a fresh Config first,
 * so an error returns before anything is touched. Then each changed setting that can apply live is
 * copied onto a copy of those in force, the front loads its certificate, and the service, workers,
 * upkeep and log level take the result. The caller's Config is replaced last, so the next reload
 * compares against what really applies.
 */
#include "server/Reload.h"

#include <set>

#include "server/jobs/Checks.h"
#include "server/front/Front.h"
#include "server/Log.h"
#include "server/front/Service.h"
#include "server/Upkeep.h"
#include "server/jobs/Workers.h"

namespace server {

bool AppliesAtOnce(const std::string& name) {
  static const std::set<std::string> names = {"listen.tls_cert",       "listen.tls_key",
                                              "listen.health_remote",  "service.approve_all",
                                              "limits.runs_per_hour",  "limits.applications_per_hour",
                                              "log.level",             "storage.retention_days"};
  // The engine's settings: a run takes them as it starts.
  for (const char* section : {"checks.", "resolver.", "probe."}) {
    // rfind from position 0 is a prefix test: "probe.x" matches, "my.probe.x" does not.
    if (name.rfind(section, 0) == 0) return true;
  }
  return names.count(name) > 0;
}

void Reload(Config& inForce, const std::function<Config()>& reread, Reloadable& parts, std::ostream& out,
            std::ostream& err) {
  Notify("RELOADING=1");
  // The destructor sends READY=1 on the early return as well, so RELOADING=1 is answered on either
  // way out.
  struct Ready {
    ~Ready() { Notify("READY=1"); }
  } ready;
  Config fresh;
  try {
    if (!reread) throw ConfigError("no --config file to read again");
    fresh = reread();
  } catch (const std::exception& e) {
    err << kLogError << LocalTimeNow() << " reload: " << e.what() << "; the settings in force stay" << std::endl;
    return;
  }
  // A setting that waits for a restart keeps its old value here and so in inForce; each later
  // reload names it again.
  Config next = inForce;
  for (const std::string& name : ChangedSettings(inForce, fresh)) {
    if (AppliesAtOnce(name)) {
      TakeSetting(name, fresh, next);
      out << LocalTimeNow() << " reload: " << name << " changed" << std::endl;
    } else {
      out << kLogWarning << LocalTimeNow() << " reload: " << name
          << " changed in the file; it takes effect at the next restart" << std::endl;
    }
  }
  // The certificate is read again even when its path stays: it was renewed.
  if ((next.tlsCert != inForce.tlsCert || next.tlsKey != inForce.tlsKey || !next.tlsCert.empty()) &&
      !parts.front->Reload(next.tlsCert, next.tlsKey)) {
    err << kLogError << LocalTimeNow() << " reload: listen.tls_cert/listen.tls_key: cannot load " << next.tlsCert
        << " and " << next.tlsKey << "; the certificate in use stays" << std::endl;
    // With the old paths back, inForce names the pair in use and the next reload tries the new one
    // again.
    next.tlsCert = inForce.tlsCert;
    next.tlsKey = inForce.tlsKey;
  }
  parts.service(next);
  parts.workers->Reconfigure(EngineSettings(next));
  parts.upkeep->SetRetention(next.retentionDays);
  SetLogDebug(next.logLevel == "debug");
  inForce = next;
  out << LocalTimeNow() << " settings reloaded" << std::endl;
}

}  // namespace server
