/*
 * Turns the result of a run into a report in Chinese or English: the lines that say what changed,
 * a stored plain-text report, an HTML page and a printable text. CompareRuns sets the run's items
 * against ctx.previous, and both composers call it with the same arguments, so text and page word
 * and count the changes alike. Figures are stored as "name=value" lines and read back from the
 * previous run when the next one is compared. The wording comes from one of two constant tables,
 * filled in by Format. Nothing is kept between calls here, so the functions need no order among
 * themselves.
 */
#include "server/report/Report.h"

#include <ctime>
#include <map>
#include <optional>

#include "server/report/Text.h"

namespace server {
namespace {

// The two tables below fill this by position, and as the members are all const char*, the compiler
// can't notice two swapped strings. A new member needs its string at the same place in both
// tables; one missing at the end would be null. Where a member's comment lists arguments, the
// patterns of both languages must take them in that order, since callers pass one list for either.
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
  // What changed since the previous run of the same groups.
  const char* changed;      // item, old verdict, new verdict
  const char* finding;      // item, verdict, reason
  const char* certEnding;   // host, date, days
  const char* slower;       // item, seconds before, seconds now
  const char* compared;     // when, count
  const char* noChange;     // when
  const char* changes1;     // subject: one change
  const char* changesN;     // subject: count
  const char* noChangeTag;  // subject
  const char* weekly;       // subject and the line that says why it came
  const char* weeklyLine;
  const char* changedMark;  // beside a changed row
  const char* history;      // title of the history
  const char* historyNote;
  const char* certificates;
  const char* host;
  const char* until;
  const char* daysLeft;
  const char* item;
  const char* verdict;
};

const Words kChinese = {"邮件系统检测报告", "域名", "服务编号", "手动检测", "自动监测", "检测类型",
                        "开始时间", "结束时间", "总体结论", "通过 %d 项，警告 %d 项，失败 %d 项，未检测 %d 项。",
                        "原因", "建议", "各项的协议记录见附件（密码已隐去）。", "%s 邮件系统检测报告：%s（%s）",
                        "变化：%s：%s → %s。", "新发现：%s（%s）：%s", "证书将到期：%s 的证书将于 %s 到期（剩余 %d 天）。",
                        "投递变慢：%s：%s 秒 → %s 秒。", "（与上次检测 %s 相比，%d 项变化。）",
                        "与上次检测（%s）相比无变化。", "1 项变化", "%d 项变化", "无变化", "每周汇总",
                        "每周汇总：本服务设为只在有变化或失败时发送报告，没有变化时每周发送这一份。", "变化",
                        "最近的监测", "每格一次监测，最新的在右边。", "证书到期时间", "主机", "有效至", "剩余天数",
                        "检测项", "结论"};
const Words kEnglish = {"Mail system check report", "Domain", "Service ID", "check on request", "monitoring",
                        "Kind", "Started", "Finished", "Overall verdict",
                        "%d passed, %d warnings, %d failed, %d not run.", "Reason", "Advice",
                        "The protocol transcript of each item is attached (passwords hidden).",
                        "%s mail system check: %s (%s)",
                        "Changed: %s: %s → %s.", "New finding: %s (%s): %s",
                        "Certificate ending: the certificate of %s ends on %s (%d days left).",
                        "Slower delivery: %s: %s s → %s s.", "(Changes since the previous run of %s: %d.)",
                        "No change since the previous run (%s).", "1 change", "%d changes", "no change",
                        "weekly summary",
                        "Weekly summary: this service mails reports only when something changed or failed, and this "
                        "one once a week.",
                        "changed", "Recent monitoring", "One cell per monitoring run, the latest on the right.",
                        "Certificates", "Host", "Valid until", "Days left", "Item", "Verdict"};

// Fills placeholders from left to right. %s and %d mean the same, because the arguments are
// already text. Placeholders left over when the arguments run out are copied as they stand, and
// surplus arguments are dropped. An inserted value isn't scanned again, so a percent sign inside a
// domain or reason stays literal. "%d changes" with {"3"} gives "3 changes".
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

// "name=value" lines of an item's figures, and back.
std::string EncodeFigures(const std::vector<checks::Figure>& figures) {
  std::string out;
  // OneLine turns a line feed inside a name or value into "?", so a figure can't spread over two
  // lines and FigureValues can split at '\n'.
  for (const checks::Figure& f : figures) out += OneLine(f.name) + "=" + OneLine(f.value) + "\n";
  return out;
}

// Reads the stored form, for the previous run. The name must start the line and be followed by
// "=", so "cert_end" doesn't match a longer name that begins or ends with it. From
// "cert_end=mx.example.org 2026-12-20\n" it returns "mx.example.org 2026-12-20"; further "=" signs
// stay in the value, and a repeated name gives several values in line order.
std::vector<std::string> FigureValues(const std::string& lines, const std::string& name) {
  std::vector<std::string> out;
  const std::string key = name + "=";
  for (size_t at = 0; at < lines.size();) {
    size_t nl = lines.find('\n', at);
    // A last line without a line feed ends at the end of the text; at then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = lines.size();
    if (lines.compare(at, key.size(), key) == 0) out.push_back(lines.substr(at + key.size(), nl - at - key.size()));
    at = nl + 1;
  }
  return out;
}

// The current run still holds its figures as structs. The result has the same form as that of the
// parsing overload, so CompareRuns can treat both sides alike.
std::vector<std::string> FigureValues(const checks::ItemResult& it, const std::string& name) {
  std::vector<std::string> out;
  for (const checks::Figure& f : it.figures)
    if (f.name == name) out.push_back(f.value);
  return out;
}

// "host 2026-12-20" figures: each host's certificate end, first seen kept.
std::map<std::string, std::string> CertEnds(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const std::string& v : values) {
    // Splits at the last space, since the date holds none. A value without a space, or with
    // nothing before it, is passed over; emplace leaves a host's earlier entry as it is.
    size_t sp = v.rfind(' ');
    if (sp == std::string::npos || sp == 0) continue;
    out.emplace(v.substr(0, sp), v.substr(sp + 1));
  }
  return out;
}

// Whole days from `now` to the start of the day "yyyy-mm-dd" (UTC); nullopt
// for anything else.
std::optional<long> DaysLeft(const std::string& date, int64_t now) {
  // Zeroed because strptime sets just the fields its format names; the time of day has to stay
  // 00:00:00.
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%Y-%m-%d", &tm);
  // strptime returns null on a mismatch, otherwise a pointer to the first unread character, so
  // "2026-12-20x" is refused as well.
  if (!end || *end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the day by the server's time zone.
  int64_t at = static_cast<int64_t>(timegm(&tm));
  int64_t diff = at - now;
  // Rounds down on both sides of zero, where plain division would cut towards it. At noon of the
  // day before, 43200 s remain and the result is 0; at noon of the day itself, diff is -43200 and
  // -((43200 + 86399) / 86400) gives -1, so a day already begun doesn't read as 0 days left.
  return static_cast<long>(diff >= 0 ? diff / 86400 : -((-diff + 86399) / 86400));
}

// The inverse of checks::VerdictKey, found by trying the listed verdicts. A verdict added to the
// enum must be added here too, or its stored key reads back as unknown.
std::optional<checks::Verdict> VerdictFromKey(const std::string& key) {
  for (checks::Verdict v : {checks::Verdict::Pass, checks::Verdict::Warning, checks::Verdict::Fail, checks::Verdict::NotRun})
    if (key == checks::VerdictKey(v)) return v;
  return std::nullopt;
}

// Rounds to the nearest second for figures from 0 up: 1499 ms gives "1", 1500 ms gives "2".
std::string Seconds(int64_t ms) { return std::to_string((ms + 500) / 1000); }

// At most 14 digits, so std::stoll can't overflow on an accepted value and doubling it still fits
// in int64_t.
bool WholeNumber(const std::string& s) {
  return !s.empty() && s.size() < 15 && s.find_first_not_of("0123456789") == std::string::npos;
}

const Words& WordsOf(checks::Language lang) { return lang == checks::Language::Chinese ? kChinese : kEnglish; }

// A delivery counts as slower when it took twice as long and at least this
// much more: the lab and a quiet day differ by seconds that mean nothing.
constexpr int64_t kSlowerByMs = 5000;

}  // namespace

// Follows the order of result.items and tests an item in steps: new item, other verdict, other
// code, then moved figures. The first three end the item with at most one line, so a verdict
// change hides any change in its figures. The figure step can add several lines for one item,
// which means the size of the result counts lines, not items. Without a previous run the result is
// empty, which callers must tell apart from "no change" by looking at ctx.previous.
std::vector<Change> CompareRuns(const RunContext& ctx, const checks::RunResult& result, checks::Language lang) {
  std::vector<Change> out;
  if (!ctx.previous) return out;
  const Words& w = WordsOf(lang);
  for (const checks::ItemResult& it : result.items) {
    const std::string key = checks::ItemKey(it.id);
    const std::string title = checks::ItemTitle(it.id, lang);
    const PastItem* before = nullptr;
    for (const PastItem& p : ctx.previous->items)
      if (p.key == key) before = &p;
    std::string reason = checks::Reason(it, lang);
    std::string sep = lang == checks::Language::Chinese ? "" : " ";
    // An item the previous run didn't have is news when it warns or fails; a new item that passed
    // or wasn't run stays unmentioned.
    if (!before) {
      if (it.verdict == checks::Verdict::Warning || it.verdict == checks::Verdict::Fail)
        out.push_back({key, Format(w.finding, {title, checks::VerdictTitle(it.verdict, lang), reason})});
      continue;
    }
    // A stored verdict that can't be read back isn't reported as a change; the item goes on to the
    // comparison of codes.
    std::optional<checks::Verdict> was = VerdictFromKey(before->verdict);
    if (was && *was != it.verdict) {
      std::string line = Format(w.changed, {title, checks::VerdictTitle(*was, lang), checks::VerdictTitle(it.verdict, lang)});
      // A return to Pass needs no explanation, so the reason is added for the other verdicts.
      if (!reason.empty() && it.verdict != checks::Verdict::Pass) line += sep + reason;
      out.push_back({key, line});
      continue;
    }
    // Still warning or failing, but with another code: the cause is new though the verdict isn't.
    // The codes are compared rather than the reason texts, which depend on the report's language.
    if (it.verdict != checks::Verdict::Pass && it.verdict != checks::Verdict::NotRun && before->code != it.code) {
      out.push_back({key, Format(w.finding, {title, checks::VerdictTitle(it.verdict, lang), reason})});
      continue;
    }
    // Same verdict and reason: figures that moved past their limits.
    std::map<std::string, std::string> then = CertEnds(FigureValues(before->figures, "cert_end"));
    for (const auto& [host, date] : CertEnds(FigureValues(it, "cert_end"))) {
      auto old = then.find(host);
      // A host without an earlier end date has nothing to be measured against.
      if (old == then.end()) continue;
      std::optional<long> left = DaysLeft(date, ctx.run.finishedAt);
      std::optional<long> leftThen = DaysLeft(old->second, ctx.run.finishedAt);
      if (left && leftThen && *left < ctx.certWarnDays && *leftThen >= ctx.certWarnDays)
        out.push_back({key, Format(w.certEnding, {host, date, std::to_string(*left)})});
    }
    std::vector<std::string> nowMs = FigureValues(it, "delivery_ms");
    std::vector<std::string> thenMs = FigureValues(before->figures, "delivery_ms");
    // Compares when both runs have exactly one delivery time; with several, nothing says which
    // belongs to which. The digit check must come before std::stoll, which throws on text that
    // isn't a number.
    if (nowMs.size() == 1 && thenMs.size() == 1 && WholeNumber(nowMs[0]) && WholeNumber(thenMs[0])) {
      int64_t a = std::stoll(thenMs[0]), b = std::stoll(nowMs[0]);
      // Both limits must be met. 3000 to 8000 ms counts, being over twice as long and 5000 ms
      // more; 1000 to 4000 falls short of the added time, and 20000 to 30000 of the factor two.
      // The line shows rounded seconds, but the test uses the milliseconds.
      if (b >= 2 * a && b - a >= kSlowerByMs) out.push_back({key, Format(w.slower, {title, Seconds(a), Seconds(b)})});
    }
  }
  return out;
}

// Builds subject, body, items and figures in one pass over the result and decides whether the
// report stays unmailed (quiet). The HTML part isn't made here; ComposeReportHtml takes the same
// arguments.
StoredReport ComposeReport(const RunContext& ctx, const checks::RunResult& result, checks::Language lang) {
  const Words& w = WordsOf(lang);
  const std::string colon = lang == checks::Language::Chinese ? "：" : ": ";
  const std::string comma = lang == checks::Language::Chinese ? "，" : ", ";
  // The domain lands in the subject and in a body line, and OneLine keeps a control character in
  // it from breaking either.
  std::string domain = OneLine(GbkToUtf8Lenient(ctx.service.particulars.domain));
  std::string verdict = checks::VerdictTitle(result.overall, lang);
  std::vector<Change> changes = CompareRuns(ctx, result, lang);

  StoredReport r;
  // "Changes only": a monitoring run with nothing new and nothing failed is
  // kept but not mailed, unless no report went out for a week.
  bool weekly = false;
  // A run without a predecessor is not held back, as "nothing changed" can't be said of it, and
  // neither is a failing one, even if it failed the same way before.
  if (ctx.run.kind == "monitor" && ctx.changesOnly && ctx.previous && changes.empty() &&
      result.overall != checks::Verdict::Fail) {
    // Counted from the last mailed monitoring report to the end of this run: at exactly 604800 s
    // the weekly summary goes out, one second earlier the report stays quiet.
    weekly = ctx.run.finishedAt - ctx.lastMailedMonitoring >= 7 * 86400;
    r.quiet = !weekly;
  }
  std::string tag;
  if (ctx.previous) {
    // The tag follows the verdict in the subject, as in ", 3 changes" or ", no change, weekly
    // summary". One change has its own string because the plural pattern wouldn't fit it in
    // English.
    tag = comma + (changes.empty() ? std::string(w.noChangeTag)
                   : changes.size() == 1 ? std::string(w.changes1)
                                         : Format(w.changesN, {std::to_string(changes.size())}));
    if (weekly) tag += comma + w.weekly;
  }
  // The first ten characters of finishedText serve as the date, so that text has to begin with it
  // in the form yyyy-mm-dd.
  r.subject = Format(w.subject, {domain, verdict + tag, ctx.finishedText.substr(0, 10)});

  int counts[4] = {0, 0, 0, 0};
  // The verdict's number is the index, so the enum must run from 0 to 3 in the order of the
  // summary's words: pass, warning, fail, not run. A fifth verdict would write past the array.
  for (const checks::ItemResult& it : result.items) ++counts[static_cast<int>(it.verdict)];

  std::string& b = r.body;
  // What changed comes first: it is what a daily reader looks for.
  if (ctx.previous) {
    std::string when = OneLine(FormatLocal(ctx.previous->finishedAt));
    for (const Change& c : changes) b += c.line + "\n";
    b += changes.empty() ? Format(w.noChange, {when}) : Format(w.compared, {when, std::to_string(changes.size())});
    b += "\n";
    if (weekly) b += std::string(w.weeklyLine) + "\n";
    b += "\n";
  }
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

  // A heading is written when the group differs from that of the item before, so items of a group
  // must stand together or its heading repeats. The flag is needed because the initial value of
  // group may equal the first item's group, which would then get no heading.
  bool first = true;
  checks::Group group{};
  for (const checks::ItemResult& it : result.items) {
    if (first || checks::GroupOf(it.id) != group) {
      group = checks::GroupOf(it.id);
      b += "\n== " + checks::GroupTitle(group, lang) + " ==\n";
      first = false;
    }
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
    // items and figures grow together: the entry at index i of one belongs to the entry at i of
    // the other. The item is moved from here, so the body lines that use its reason and advice
    // come first.
    r.items.push_back(std::move(s));
    r.figures.push_back(EncodeFigures(it.figures));
  }
  b += std::string("\n") + w.attachments + "\n";
  return r;
}

// Goes through the text once, character by character, so an ampersand it has written itself isn't
// escaped again. Both quote signs are covered, so the result fits attributes in either kind of
// quotes. Bytes of multi-byte UTF-8 characters match none of the cases and pass unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Inline styles only: mail programs drop style sheets. No image, link or
// font is fetched; colours carry the verdict and a word says it too.
const char* VerdictColour(checks::Verdict v) {
  // Without a default label, a compiler that warns about unhandled enum values can point here when
  // a verdict is added; until it gets a case, it shares the grey of NotRun.
  switch (v) {
    case checks::Verdict::Pass: return "#1e7e34";
    case checks::Verdict::Warning: return "#b35c00";
    case checks::Verdict::Fail: return "#c5221f";
    case checks::Verdict::NotRun: break;
  }
  return "#6b7075";
}

std::string Badge(checks::Verdict v, checks::Language lang) {
  return std::string("<span style=\"display:inline-block;padding:2px 8px;border-radius:10px;color:#ffffff;"
                     "font-weight:bold;font-size:13px;white-space:nowrap;background:") +
         VerdictColour(v) + "\">" + HtmlEscape(checks::VerdictTitle(v, lang)) + "</span>";
}

// With known false the verdict is ignored and the cell gets a paler grey than NotRun, so "no
// record" and "not run" look different. The title tells the run's time and verdict in words.
std::string Cell(checks::Verdict v, bool known, const std::string& title) {
  return std::string("<span title=\"") + HtmlEscape(title) +
         "\" style=\"display:inline-block;width:7px;height:16px;margin:0 1px 0 0;border-radius:1px;background:" +
         (known ? VerdictColour(v) : "#dadce0") + "\"></span>";
}

}  // namespace

// Text that comes from the run, the service or the word tables passes through HtmlEscape before it
// joins the markup; new fields must do the same. The page writes "changed" marks by item key and
// needs the changes before the table, hence its own call of CompareRuns.
std::string ComposeReportHtml(const RunContext& ctx, const checks::RunResult& result, checks::Language lang) {
  const Words& w = WordsOf(lang);
  const bool zh = lang == checks::Language::Chinese;
  const std::string colon = zh ? "：" : ": ";
  std::string domain = OneLine(GbkToUtf8Lenient(ctx.service.particulars.domain));
  std::vector<Change> changes = CompareRuns(ctx, result, lang);
  auto changed = [&](const std::string& key) {
    for (const Change& c : changes)
      if (c.item == key) return true;
    return false;
  };
  int counts[4] = {0, 0, 0, 0};
  for (const checks::ItemResult& it : result.items) ++counts[static_cast<int>(it.verdict)];

  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"";
  h += zh ? "zh-CN" : "en";
  h += "\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<title>" + HtmlEscape(w.title) + "</title></head>\n"
       "<body style=\"margin:0;padding:0;background:#f1f3f4;\">\n"
       "<div style=\"max-width:720px;margin:0 auto;padding:12px 8px;font-family:-apple-system,'Segoe UI',Roboto,"
       "'Noto Sans CJK SC','Microsoft YaHei','WenQuanYi Micro Hei',Arial,sans-serif;font-size:14px;"
       "line-height:1.5;color:#202124;\">\n";
  // The heading: domain, kind, time, verdict and counts.
  h += "<div style=\"background:#ffffff;border:1px solid #dadce0;border-radius:6px;padding:14px 16px;margin:0 0 12px 0;\">"
       "<div style=\"font-size:19px;font-weight:bold;margin:0 0 4px 0;\">" + HtmlEscape(w.title) + "</div>"
       "<div style=\"color:#5f6368;overflow-wrap:anywhere;\">" + HtmlEscape(domain) + " &middot; " +
       HtmlEscape(ctx.run.kind == "monitor" ? w.kindMonitor : w.kindCheck) + " &middot; " +
       HtmlEscape(ctx.finishedText) + "</div>"
       "<div style=\"margin:10px 0 0 0;\">" + HtmlEscape(w.overall) + colon + Badge(result.overall, lang) + "</div>"
       "<div style=\"color:#5f6368;margin:4px 0 0 0;\">" +
       HtmlEscape(Format(w.summary, {std::to_string(counts[0]), std::to_string(counts[1]), std::to_string(counts[2]),
                                     std::to_string(counts[3])})) +
       "</div></div>\n";
  // What changed, first.
  if (ctx.previous) {
    std::string when = OneLine(FormatLocal(ctx.previous->finishedAt));
    // The box is drawn for an unchanged run too, in plain white; the amber background is kept for
    // runs with changes.
    h += std::string("<div style=\"background:") + (changes.empty() ? "#ffffff" : "#fff4e0") +
         ";border:1px solid " + (changes.empty() ? "#dadce0" : "#f0b35a") +
         ";border-radius:6px;padding:10px 16px;margin:0 0 12px 0;overflow-wrap:anywhere;\">";
    for (const Change& c : changes) h += "<div style=\"margin:2px 0;font-weight:bold;\">" + HtmlEscape(c.line) + "</div>";
    h += "<div style=\"color:#5f6368;\">" +
         HtmlEscape(changes.empty() ? Format(w.noChange, {when})
                                    : Format(w.compared, {when, std::to_string(changes.size())})) +
         "</div></div>\n";
  }
  // The items, group by group.
  h += "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" style=\"width:100%;border-collapse:collapse;"
       "background:#ffffff;border:1px solid #dadce0;\">\n";
  bool first = true;
  checks::Group group{};
  for (const checks::ItemResult& it : result.items) {
    if (first || checks::GroupOf(it.id) != group) {
      group = checks::GroupOf(it.id);
      first = false;
      h += "<tr><td colspan=\"2\" style=\"background:#e8eaed;padding:6px 12px;font-weight:bold;\">" +
           HtmlEscape(checks::GroupTitle(group, lang)) + "</td></tr>\n";
    }
    const std::string key = checks::ItemKey(it.id);
    bool mark = changed(key);
    std::string reason = checks::Reason(it, lang), advice = checks::Advice(it, lang);
    h += "<tr data-item=\"" + HtmlEscape(key) + "\" style=\"border-top:1px solid #e8eaed;" +
         (mark ? "background:#fff4e0;" : "") + "\">";
    // An unmarked row has a transparent border of the same width, so the badges stay in line with
    // those of marked rows.
    h += std::string("<td style=\"width:72px;padding:8px 6px 8px 8px;vertical-align:top;border-left:4px solid ") +
         (mark ? "#e37400" : "transparent") + ";\">" + Badge(it.verdict, lang) + "</td>";
    h += "<td style=\"padding:8px 12px 8px 4px;vertical-align:top;overflow-wrap:anywhere;word-break:break-word;\">"
         "<div style=\"font-weight:bold;\">" + HtmlEscape(checks::ItemTitle(it.id, lang));
    if (mark)
      h += " <span style=\"display:inline-block;padding:0 6px;border-radius:3px;background:#e37400;color:#ffffff;"
           "font-size:12px;font-weight:bold;\">" + HtmlEscape(w.changedMark) + "</span>";
    h += "</div>";
    if (!reason.empty()) h += "<div style=\"color:#3c4043;\">" + HtmlEscape(reason) + "</div>";
    if (!advice.empty())
      h += "<div style=\"margin:4px 0 0 0;padding:4px 8px;background:#f1f3f4;border-radius:4px;\"><b>" +
           HtmlEscape(w.advice) + colon + "</b>" + HtmlEscape(advice) + "</div>";
    h += "</td></tr>\n";
  }
  h += "</table>\n";

  // Monitoring: each item's last runs at a glance, and every certificate's end.
  if (ctx.run.kind == "monitor") {
    h += "<div style=\"background:#ffffff;border:1px solid #dadce0;border-radius:6px;padding:10px 16px;"
         "margin:12px 0 0 0;\"><div style=\"font-weight:bold;\">" + HtmlEscape(w.history) + "</div>"
         "<div style=\"color:#5f6368;font-size:12px;margin:0 0 6px 0;\">" + HtmlEscape(w.historyNote) + "</div>";
    for (const checks::ItemResult& it : result.items) {
      const std::string key = checks::ItemKey(it.id);
      h += "<div style=\"margin:0 0 6px 0;\"><div style=\"font-size:12px;color:#3c4043;\">" +
           HtmlEscape(checks::ItemTitle(it.id, lang)) + "</div><div data-history=\"" + HtmlEscape(key) +
           "\" style=\"line-height:16px;white-space:nowrap;\">";
      // History runs are drawn in the order given and the current run is added after them, so
      // ctx.history must be sorted oldest first for the latest cell to stand on the right.
      for (const PastRun& run : ctx.history) {
        // Stays empty when that run didn't include the item or its stored verdict can't be read;
        // the cell is then pale and its title ends in "-".
        std::optional<checks::Verdict> v;
        for (const PastItem& p : run.items)
          if (p.key == key) v = VerdictFromKey(p.verdict);
        std::string when = FormatLocal(run.finishedAt);
        h += Cell(v.value_or(checks::Verdict::NotRun), v.has_value(),
                  when + " " + (v ? checks::VerdictTitle(*v, lang) : std::string("-")));
      }
      h += Cell(it.verdict, true, ctx.finishedText + " " + checks::VerdictTitle(it.verdict, lang));
      h += "</div></div>";
    }
    h += "</div>\n";
    // Several items may report the same host. The map lists a host once, with the date from the
    // first item that has it, and sorts the rows by host name.
    std::map<std::string, std::string> ends;
    for (const checks::ItemResult& it : result.items)
      for (const auto& [host, date] : CertEnds(FigureValues(it, "cert_end"))) ends.emplace(host, date);
    if (!ends.empty()) {
      h += "<div style=\"background:#ffffff;border:1px solid #dadce0;border-radius:6px;padding:10px 16px;"
           "margin:12px 0 0 0;\"><div style=\"font-weight:bold;margin:0 0 4px 0;\">" + HtmlEscape(w.certificates) +
           "</div><table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" style=\"width:100%;"
           "border-collapse:collapse;\"><tr style=\"color:#5f6368;font-size:12px;\"><td style=\"padding:2px 8px 2px 0;\">" +
           HtmlEscape(w.host) + "</td><td style=\"padding:2px 8px;\">" + HtmlEscape(w.until) +
           "</td><td style=\"padding:2px 0;text-align:right;\">" + HtmlEscape(w.daysLeft) + "</td></tr>";
      for (const auto& [host, date] : ends) {
        std::optional<long> left = DaysLeft(date, ctx.run.finishedAt);
        // The limit itself isn't soon yet: with certWarnDays at 14, 13 days left are shown in the
        // warning colour and 14 are not. An ended certificate has a negative count and so falls
        // under the limit as well.
        bool soon = left && *left < ctx.certWarnDays;
        h += "<tr style=\"border-top:1px solid #e8eaed;\"><td style=\"padding:4px 8px 4px 0;overflow-wrap:anywhere;\">" +
             HtmlEscape(host) + "</td><td style=\"padding:4px 8px;white-space:nowrap;\">" + HtmlEscape(date) +
             "</td><td style=\"padding:4px 0;text-align:right;font-weight:bold;color:" +
             (soon ? VerdictColour(checks::Verdict::Warning) : VerdictColour(checks::Verdict::Pass)) + ";\">" +
             (left ? std::to_string(*left) : std::string("-")) + "</td></tr>";
      }
      h += "</table></div>\n";
    }
  }
  h += "<div style=\"color:#5f6368;font-size:12px;margin:12px 4px 0 4px;\">" + HtmlEscape(ctx.run.serviceId) +
       " &middot; " + HtmlEscape(w.attachments) + "</div>\n</div>\n</body></html>\n";
  return h;
}

// The state of the run comes first, so there is something to print even for a run that has no
// report yet; error and mail lines appear when they have content.
std::string ReportText(const RunRow& run, const StoredReport& report) {
  std::string out = "run " + std::to_string(run.id) + " of " + run.serviceId + " (" + run.kind + "), " +
                    RunStateName(run.state) + (run.verdict.empty() ? "" : ", " + run.verdict) + "\n";
  if (!run.error.empty()) out += "error: " + run.error + "\n";
  std::string mail = DescribeMail(run, FormatLocal(run.mailNextAt));
  if (!mail.empty()) out += "mail: " + mail + "\n";
  // An empty subject stands for "no report stored", as ComposeReport puts fixed words into every
  // subject it makes.
  if (report.subject.empty()) return out;
  out += "Subject: " + report.subject + "\n\n" + report.body;
  for (const StoredItem& it : report.items) {
    if (it.transcript.empty()) continue;
    out += "\n--- " + it.key + ".txt ---\n" + it.transcript;
    // Keeps the next transcript's heading at the start of a line. back() needs a non-empty string,
    // which the check above ensures.
    if (it.transcript.back() != '\n') out += "\n";
  }
  return out;
}

}  // namespace server
