#include "server/jobs/Checks.h"

#include "server/report/Mailer.h"
#include "server/report/Report.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#ifdef SORVANE_HAVE_CHECKS
#include "checks/ProbePoller.h"
#endif

namespace server {

namespace {

#ifdef SORVANE_HAVE_CHECKS
// One reader of the probe mailbox for all the runs of the process. A reload
// keeps it while the probe's settings stay; else a new one serves the runs
// that start from then on, and the old one ends with the last run holding it.
std::shared_ptr<checks::ProbePoller> SharedProbePoller(const checks::Settings& s) {
  if (s.probePop3Host.empty()) return nullptr;
  static std::mutex mu;
  static std::weak_ptr<checks::ProbePoller> current;
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<checks::ProbePoller> poller = current.lock();
  if (!poller || !poller->Serves(s)) {
    poller = std::make_shared<checks::ProbePoller>(s);
    current = poller;
  }
  return poller;
}
#else
std::shared_ptr<checks::ProbePoller> SharedProbePoller(const checks::Settings&) { return nullptr; }
#endif

}  // namespace

checks::Settings EngineSettings(const Config& c) {
  checks::Settings s;
  s.resolver = c.resolver;
  s.resolverPort = static_cast<uint16_t>(c.resolverPort);
  s.smtpPort = static_cast<uint16_t>(c.smtpPort);
  s.pop3Port = static_cast<uint16_t>(c.pop3Port);
  s.mxPort = static_cast<uint16_t>(c.mxPort);
  s.relayTestAddress = c.relayTestAddress;
  s.greylistRetry = std::chrono::seconds(c.greylistRetrySeconds);
  s.heloName = c.heloName;
  s.senderAddress = c.sender;
  s.probeAddress = c.probeAddress;
  s.probePop3Host = c.probePop3Host;
  s.probePop3Port = static_cast<uint16_t>(c.probePop3Port);
  s.probeUser = c.probeUser;
  s.probePassword = c.probePassword;
  s.caFile = c.checksCaFile;
  s.trustAnchorFile = c.trustAnchorFile;
  s.connectTimeout = std::chrono::seconds(c.connectTimeoutSeconds);
  s.stepTimeout = std::chrono::seconds(c.stepTimeoutSeconds);
  s.deliveryTimeout = std::chrono::seconds(c.deliveryTimeoutSeconds);
  s.runDeadline = std::chrono::seconds(c.runDeadlineSeconds);
  for (const std::string& n : c.allowedNetworks) s.allowedNetworks.push_back({n});
  s.blocklists = c.blocklists;
  s.probePoller = SharedProbePoller(s);
  return s;
}

#ifdef SORVANE_HAVE_CHECKS
Runner EngineRunner() {
  return [](const checks::Particulars& p, const checks::Groups& g, const checks::Settings& s) {
    return checks::Run(p, g, s);
  };
}

Composer ReportComposer(const Config& config) {
  checks::Language lang = config.language == "en" ? checks::Language::English : checks::Language::Chinese;
  return [lang](const RunContext& ctx, const checks::RunResult& result) {
    StoredReport report = ComposeReport(ctx, result, lang);
    report.html = ComposeReportHtml(ctx, result, lang);
    return report;
  };
}
#else
// Built without the check engine: a run ends with no item and says so.
Runner EngineRunner() {
  return [](const checks::Particulars&, const checks::Groups&, const checks::Settings&) -> checks::RunResult {
    throw std::runtime_error("this build has no check engine");
  };
}

Composer ReportComposer(const Config&) {
  return [](const RunContext&, const checks::RunResult&) { return StoredReport{}; };
}
#endif

Sender ReportSender(const Config& config) {
  if (config.relayHost.empty()) return {};
  RelaySettings relay{config.relayHost, config.relayPort, config.relayUser, config.relayPassword, config.relayCaFile,
                      config.sender, config.relayAddress, config.relayImplicitTls || config.relayPort == 465};
  return [relay](const RunContext& ctx, const StoredReport& report) { return MailReport(relay, ctx, report); };
}

}  // namespace server
