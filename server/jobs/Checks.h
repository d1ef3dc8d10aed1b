#pragma once
// Where the server meets the check engine, the report and the relay: the
// engine's settings from the configuration, and the runner, composer and
// sender that the workers use.

#include "server/Config.h"
#include "server/jobs/Workers.h"

namespace server {

checks::Settings EngineSettings(const Config& config);
Runner EngineRunner();
Composer ReportComposer(const Config& config);
Sender ReportSender(const Config& config);  // empty when no relay is configured

}  // namespace server
