/*
 * Turns the result of a run into a stored report, and a stored report into text. ComposeReport
 * picks a word table by language, fills the subject and the counts through Format, then walks the
 * items once, writing the body and collecting a StoredItem for each. ReportText works from the
 * stored data alone and composes nothing again.
 */
#include "server/Report.h"

#include <map>

#include "server/Text.h"

namespace server {
namespace {

// Both tables below are filled by position, so a new field needs its text at the same place in
// each. The placeholders of summary and subject are filled from left to right, so a translation
// cannot change their order.
struct Words {
  const char* title;
  const char* domain;
  const char* service;
  const char* kindCheck;
  const char* kindMonitor;
  const char* kind;
  const char* started;
  const char* finished;
  const char* overall;
  const char* summary;  // counts: pass, warning, fail, not run
  const char* reason;
  const char* advice;
  const char* attachments;
  const char* subject;  // domain, verdict, date
};

const Words kChinese = {"邮件系统检测报告", "域名", "服务编号", "手动检测", "自动监测", "检测类型",
                        "开始时间", "结束时间", "总体结论", "通过 %d 项，警告 %d 项，失败 %d 项，未检测 %d 项。",
                        "原因", "建议", "各项的协议记录见附件（密码已隐去）。", "%s 邮件系统检测报告：%s（%s）"};
const Words kEnglish = {"Mail system check report", "Domain", "Service ID", "check on request", "monitoring",
                        "Kind", "Started", "Finished", "Overall verdict",
                        "%d passed, %d warnings, %d failed, %d not run.", "Reason", "Advice",
                        "The protocol transcript of each item is attached (passwords hidden).",
                        "%s mail system check: %s (%s)"};

// Puts the next argument in place of each %s or %d, without telling the two apart. "%d passed, %d
// failed" with "3" and "1" gives "3 passed, 1 failed". Inserted text is not scanned again, so a %
// in a domain does no harm; a placeholder with no argument left stays as written, and surplus
// arguments are dropped.
std::string Format(const char* pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && it != args.end()) {
      out += *it++;
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

}  // namespace

StoredReport ComposeReport(const RunContext& ctx, const checks::RunResult& result, checks::Language lang) {
  const Words& w = lang == checks::Language::Chinese ? kChinese : kEnglish;
  const std::string colon = lang == checks::Language::Chinese ? "：" : ": ";
  // Prepared once, since the domain goes into the subject as well as the body.
  std::string domain = OneLine(GbkToUtf8Lenient(ctx.service.particulars.domain));
  std::string verdict = checks::VerdictTitle(result.overall, lang);

  StoredReport r;
  // Ten characters are the length of a date such as 2024-05-01; a shorter text is taken whole.
  r.subject = Format(w.subject, {domain, verdict, ctx.finishedText.substr(0, 10)});

  // Indexed by the verdict's number, which must run 0 to 3 in the order of the summary: pass,
  // warning, fail, not run.
  int counts[4] = {0, 0, 0, 0};
  for (const checks::ItemResult& it : result.items) ++counts[static_cast<int>(it.verdict)];

  std::string& b = r.body;
  b += std::string(w.title) + "\n\n";
  b += w.domain + colon + domain + "\n";
  b += w.service + colon + ctx.run.serviceId + "\n";
  b += w.kind + colon + (ctx.run.kind == "monitor" ? w.kindMonitor : w.kindCheck) + "\n";
  b += w.started + colon + ctx.startedText + "\n";
  b += w.finished + colon + ctx.finishedText + "\n";
  b += w.overall + colon + verdict + "\n";
  b += Format(w.summary, {std::to_string(counts[0]), std::to_string(counts[1]), std::to_string(counts[2]),
                          std::to_string(counts[3])}) +
       "\n";

  // A heading is written where the group differs from that of the item before, so items must
  // arrive grouped: A, A, B gives two headings, A, B, A gives three. The flag is needed because
  // the initial value of group may equal the first item's group.
  bool first = true;
  checks::Group group{};
  for (const checks::ItemResult& it : result.items) {
    if (first || checks::GroupOf(it.id) != group) {
      group = checks::GroupOf(it.id);
      b += "\n== " + checks::GroupTitle(group, lang) + " ==\n";
      first = false;
    }
    // The key and the verdict's key do not depend on the language; reason and advice are stored in
    // the report's.
    StoredItem s;
    s.key = checks::ItemKey(it.id);
    s.verdict = checks::VerdictKey(it.verdict);
    s.code = it.code;
    s.reason = checks::Reason(it, lang);
    s.advice = checks::Advice(it, lang);
    s.transcript = it.transcript;
    s.elapsedMs = it.elapsed.count();
    b += "- " + checks::ItemTitle(it.id, lang) + colon + checks::VerdictTitle(it.verdict, lang) + "\n";
    if (!s.reason.empty()) b += "  " + std::string(w.reason) + colon + s.reason + "\n";
    if (!s.advice.empty()) b += "  " + std::string(w.advice) + colon + s.advice + "\n";
    r.items.push_back(std::move(s));
  }
  b += std::string("\n") + w.attachments + "\n";
  return r;
}

std::string ReportText(const RunRow& run, const StoredReport& report) {
  std::string out = "run " + std::to_string(run.id) + " of " + run.serviceId + " (" + run.kind + "), " +
                    RunStateName(run.state) + (run.verdict.empty() ? "" : ", " + run.verdict) + "\n";
  if (!run.error.empty()) out += "error: " + run.error + "\n";
  std::string mail = DescribeMail(run, FormatLocal(run.mailNextAt));
  if (!mail.empty()) out += "mail: " + mail + "\n";
  // An empty subject marks a run with no report; its state, error and mail lines are all there is
  // to print.
  if (report.subject.empty()) return out;
  out += "Subject: " + report.subject + "\n\n" + report.body;
  for (const StoredItem& it : report.items) {
    if (it.transcript.empty()) continue;
    out += "\n--- " + it.key + ".txt ---\n" + it.transcript;
    // back() needs a non-empty string, which the check above ensures. The added newline puts the
    // next heading on a line of its own.
    if (it.transcript.back() != '\n') out += "\n";
  }
  return out;
}

}  // namespace server
