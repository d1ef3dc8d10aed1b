#pragma once
// A run's report: a subject with the domain, the verdict, what changed since
// the previous run of the same groups and the date; the body opens with the
// changes, then a summary, then each group and item with its verdict, reason
// and advice, in the configured language. Beside the text, an HTML part with
// the same words: a table of the items, changed rows marked, and for
// monitoring the last runs of each item and the certificates' ends.
// Transcripts travel as attachments (Mailer).

#include <string>
#include <string_view>
#include <vector>

#include "server/jobs/Workers.h"

namespace server {

// What changed since ctx.previous, one line each, in the report's language.
struct Change {
  std::string item;  // the item's key
  std::string line;
};
std::vector<Change> CompareRuns(const RunContext& ctx, const checks::RunResult& result, checks::Language lang);

StoredReport ComposeReport(const RunContext& ctx, const checks::RunResult& result, checks::Language lang);
std::string ComposeReportHtml(const RunContext& ctx, const checks::RunResult& result, checks::Language lang);

// Text as HTML character data or a quoted attribute value.
std::string HtmlEscape(std::string_view text);

// The report as `sorvane-server report` prints it.
std::string ReportText(const RunRow& run, const StoredReport& report);

}  // namespace server
