#pragma once
// A run's report: a subject with the domain, the verdict and the date, then a
// summary, then each group and item with its verdict, reason and advice, in
// the configured language. Transcripts travel as attachments (Mailer).

#include "server/Workers.h"

namespace server {

StoredReport ComposeReport(const RunContext& ctx, const checks::RunResult& result, checks::Language lang);

// The report as `sorvane-server report` prints it.
std::string ReportText(const RunRow& run, const StoredReport& report);

}  // namespace server
