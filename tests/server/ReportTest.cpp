// A run's report: its texts in the configured language, and the mail GMime
// makes of it (encoded subject, UTF-8 text, transcripts attached).
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <regex>

#include "server/report/Mailer.h"
#include "server/report/Report.h"

using namespace server;

namespace {

// The plain context of a single check, with no previous run or history filled in. Monitoring
// builds on it for the tests that compare runs.
RunContext Context() {
  RunContext ctx;
  ctx.run.id = 7;
  ctx.run.serviceId = "SV123456";
  ctx.run.kind = "check";
  ctx.service.particulars.domain = "good.test";
  ctx.startedText = "2024-05-06 07:08:09";
  ctx.finishedText = "2024-05-06 07:08:30";
  return ctx;
}

// One pass without a transcript and one failure with one. The tests below count on exactly that:
// one passed and one failed in the summary, a single attachment in the mail, and the failed item
// at index 1.
checks::RunResult Result() {
  checks::RunResult r;
  checks::ItemResult mx;
  mx.id = checks::ItemId::DnsMx;
  mx.verdict = checks::Verdict::Pass;
  mx.code = "mx.ok";
  mx.args = {"good.test", "10 mail.good.test"};
  checks::ItemResult auth;
  auth.id = checks::ItemId::SmtpAuth;
  auth.verdict = checks::Verdict::Fail;
  auth.code = "auth.denied";
  auth.args = {"mail.good.test", "535 5.7.8 Error: authentication failed"};
  auth.transcript = "C: AUTH PLAIN ***\r\nS: 535 5.7.8 Error: authentication failed\r\n";
  r.items = {mx, auth};
  r.overall = checks::Verdict::Fail;
  return r;
}

TEST(ServerReport, SummaryFirstThenEachGroupAndItem) {
  StoredReport zh = ComposeReport(Context(), Result(), checks::Language::Chinese);
  EXPECT_EQ(zh.subject, "good.test 邮件系统检测报告：" + checks::VerdictTitle(checks::Verdict::Fail, checks::Language::Chinese) +
                            "（2024-05-06）");
  EXPECT_NE(zh.body.find("通过 1 项，警告 0 项，失败 1 项，未检测 0 项。"), std::string::npos) << zh.body;
  size_t summary = zh.body.find("总体结论");
  size_t dns = zh.body.find(checks::GroupTitle(checks::Group::Dns, checks::Language::Chinese));
  size_t smtp = zh.body.find(checks::GroupTitle(checks::Group::Smtp, checks::Language::Chinese));
  // These three checks work together. npos is the largest size_t, so each "less than" rules out a
  // missing left side, and the last check rules out a missing SMTP title, which would otherwise
  // satisfy the one before it.
  EXPECT_LT(summary, dns);
  EXPECT_LT(dns, smtp);
  EXPECT_NE(smtp, std::string::npos);
  EXPECT_NE(zh.body.find("建议："), std::string::npos) << zh.body;  // advice of the failed item
  ASSERT_EQ(zh.items.size(), 2u);
  EXPECT_EQ(zh.items[1].key, "smtp.auth");
  EXPECT_EQ(zh.items[1].verdict, "fail");

  StoredReport en = ComposeReport(Context(), Result(), checks::Language::English);
  // rfind with position 0 can match only at the start, so this is a prefix test; the same idiom is
  // used further down.
  EXPECT_EQ(en.subject.rfind("good.test mail system check: ", 0), 0u) << en.subject;
  EXPECT_NE(en.body.find("1 passed, 0 warnings, 1 failed, 0 not run."), std::string::npos) << en.body;
  EXPECT_NE(en.body.find("Advice: "), std::string::npos) << en.body;
}

TEST(ServerReport, MailIsMimeWithEncodedSubjectAndTranscripts) {
  StoredReport r = ComposeReport(Context(), Result(), checks::Language::Chinese);
  std::string mail = ComposeMail("monitor@probe.test", "admin@good.test", r, "probe.test");
  // The Chinese of the subject travels as RFC 2047 encoded words.
  size_t subject = mail.find("\r\nSubject: ");
  ASSERT_NE(subject, std::string::npos) << mail.substr(0, 600);
  // The encoded word has to start after the Subject header and before To, which ties it to the
  // subject and also fixes the order of the two headers. If it is missing, find gives npos and the
  // comparison fails.
  EXPECT_LT(mail.find("=?UTF-8?B?", subject), mail.find("\r\nTo: ")) << mail.substr(0, 600);
  // Looks at the second line of the mail: the first LF after the first line break, less one, must
  // be where the next CR LF begins. A bare LF there would put the two positions apart.
  EXPECT_EQ(mail.find("\n", mail.find("\r\n") + 2) - 1, mail.find("\r\n", mail.find("\r\n") + 2));  // CR LF

  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(mail.data(), mail.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(msg, nullptr);
  // GMime hands back the decoded subject, so this compares the readable text and not the encoded
  // words.
  EXPECT_EQ(std::string(g_mime_message_get_subject(msg)), r.subject);
  GMimeObject* top = g_mime_message_get_mime_part(msg);
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  GMimeMultipart* parts = GMIME_MULTIPART(top);
  ASSERT_EQ(g_mime_multipart_get_count(parts), 2);  // the text, one transcript (the pass had none)
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(parts, 0)));
  EXPECT_EQ(std::regex_replace(std::string(text), std::regex("\r\n"), "\n"), r.body);  // sent with CR LF
  // Strings from g_mime_text_part_get_text belong to the caller and are released with g_free. The
  // parts, the subject and the file name belong to the message and must not be used after it is
  // released below.
  g_free(text);
  GMimeObject* att = g_mime_multipart_get_part(parts, 1);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(att)), "smtp.auth.txt");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(att, "charset"), "utf-8");
  char* transcript = g_mime_text_part_get_text(GMIME_TEXT_PART(att));
  // No line ending conversion as for the body: this transcript already has CR LF in Result.
  EXPECT_EQ(std::string(transcript), r.items[1].transcript);
  g_free(transcript);
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace

namespace {

// True if some LF has no CR right before it, including an LF as the very first character. In
// "a\r\nb\n" the LF at index 2 is fine and the one at index 4 is bare.
bool HasBareLf(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  return false;
}

// Vacation responders stay quiet, and every line of every part ends in CR LF.
TEST(ServerReport, MailIsAutoSubmittedWithCrLfThroughout) {
  StoredReport r = ComposeReport(Context(), Result(), checks::Language::English);
  // Replaces the CR LF transcript with one that has bare LFs, so the mail has something to convert
  // in the attachment as well.
  r.items[1].transcript = "C: EHLO x\nS: 250 ok\n";
  // Guards the test itself: if the body had no bare LF to begin with, finding none in the mail
  // would prove nothing.
  ASSERT_TRUE(HasBareLf(r.body));
  std::string mail = ComposeMail("monitor@probe.test", "admin@good.test", r, "probe.test");
  EXPECT_NE(mail.find("\r\nAuto-Submitted: auto-generated\r\n"), std::string::npos) << mail.substr(0, 600);
  EXPECT_FALSE(HasBareLf(mail));
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(mail.data(), mail.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(msg, nullptr);
  GMimeMultipart* parts = GMIME_MULTIPART(g_mime_message_get_mime_part(msg));
  // Goes through the decoded parts too. The check on the raw mail sees a part in its transfer
  // encoding, where a bare LF in the content could be hidden. The cast to a text part suits this
  // report, which is given no HTML and so has no nested multipart.
  for (int i = 0; i < g_mime_multipart_get_count(parts); ++i) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(parts, i)));
    EXPECT_FALSE(HasBareLf(text)) << i << ": " << text;
    g_free(text);
  }
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace

// What changed since the previous run of the same groups: the subject says
// how many, the body opens with them, the HTML part marks their rows.
namespace {

checks::ItemResult Item(checks::ItemId id, checks::Verdict v, std::string code, std::vector<std::string> args,
                        std::vector<checks::Figure> figures = {}) {
  checks::ItemResult r;
  r.id = id;
  r.verdict = v;
  r.code = std::move(code);
  r.args = std::move(args);
  r.figures = std::move(figures);
  return r;
}

// An item as an earlier run left it: keys as strings where Item takes enums, and figures as
// name=value lines, such as "delivery_ms=2000\n".
PastItem Past(const std::string& key, const std::string& verdict, const std::string& code,
              const std::string& figures = "") {
  return PastItem{key, verdict, code, figures};
}

// 2026-12-16 06:00:00 UTC.
constexpr int64_t kFinished = 1797400800;

// A monitoring run with a previous run exactly one day before it. An empty list still sets a
// previous run, one that lacks the item, which is a different case from having no previous run at
// all.
RunContext Monitoring(std::vector<PastItem> previous) {
  RunContext ctx = Context();
  ctx.run.kind = "monitor";
  ctx.run.finishedAt = kFinished;
  ctx.finishedText = "2026-12-16 14:00:00";
  ctx.previous = PastRun{6, kFinished - 86400, std::move(previous)};
  return ctx;
}

using checks::ItemId;
using checks::Verdict;

struct ChangeCase {
  const char* name;
  std::vector<PastItem> previous;
  // The single item of the current run. Its key has to match the one in previous for the two to be
  // compared.
  checks::ItemResult now;
  std::vector<std::string> lines;  // what each change line holds (English); empty: no change
};

TEST(ServerReportChanges, VerdictsFindingsAndFiguresPastTheirThresholds) {
  // Each case pairs one past item with one current item and gives at most one change. A verdict
  // change covers the certificate date that moved with it, so "pass to warning" expects one line,
  // not two. Days left are whole days from kFinished: 06:00 on 16 December to 26 December is under
  // ten days, hence 9. Slowness takes more than a ratio: 2000 to 8500 ms is reported, 400 to 1200
  // ms is not, though it tripled.
  const ChangeCase cases[] = {
      {"same verdict and reason", {Past("dns.mx", "pass", "mx.ok")},
       Item(ItemId::DnsMx, Verdict::Pass, "mx.ok", {"good.test", "10 mail.good.test"}), {}},
      {"pass to warning",
       {Past("smtp.security", "pass", "security.ok", "cert_end=mail.good.test 2027-01-15\n")},
       Item(ItemId::SmtpSecurity, Verdict::Warning, "tls.expiring", {"mail.good.test", "2026-12-20", "3"},
            {{"cert_end", "mail.good.test 2026-12-20"}}),
       {"Changed: SMTP - security check: pass → warning. The certificate of mail.good.test ends on 2026-12-20 (3 "
        "days left)."}},
      {"fail back to pass", {Past("smtp.auth", "fail", "auth.denied")},
       Item(ItemId::SmtpAuth, Verdict::Pass, "auth.ok", {"tester@good.test", "mail.good.test", "587", "STARTTLS"}),
       {"Changed: SMTP - authentication: fail → pass."}},
      {"another finding, same verdict", {Past("dns.mx", "warning", "mx.dead_backup")},
       Item(ItemId::DnsMx, Verdict::Warning, "mx.implicit", {"good.test"}),
       {"New finding: DNS - MX records (warning): The domain good.test has no MX record"}},
      {"certificate under the limit, verdict unchanged",
       {Past("smtp.security", "warning", "relay.inconclusive", "cert_end=mx2.good.test 2027-03-01\n")},
       Item(ItemId::SmtpSecurity, Verdict::Warning, "relay.inconclusive", {"mx", "env", "450"},
            {{"cert_end", "mx2.good.test 2026-12-26"}}),
       {"Certificate ending: the certificate of mx2.good.test ends on 2026-12-26 (9 days left)."}},
      {"certificate already under the limit",
       {Past("smtp.security", "warning", "relay.inconclusive", "cert_end=mx2.good.test 2026-12-27\n")},
       Item(ItemId::SmtpSecurity, Verdict::Warning, "relay.inconclusive", {"mx", "env", "450"},
            {{"cert_end", "mx2.good.test 2026-12-26"}}),
       {}},
      {"delivery doubled", {Past("recv.external", "pass", "arrived", "delivery_ms=2000\n")},
       Item(ItemId::RecvExternal, Verdict::Pass, "arrived", {"tester@good.test", "9"}, {{"delivery_ms", "8500"}}),
       {"Slower delivery: Receiving from outside: 2 s → 9 s."}},
      {"delivery doubled but still quick", {Past("recv.external", "pass", "arrived", "delivery_ms=400\n")},
       Item(ItemId::RecvExternal, Verdict::Pass, "arrived", {"tester@good.test", "1"}, {{"delivery_ms", "1200"}}),
       {}},
      {"an item the previous run did not have, failing", {},
       Item(ItemId::DnsSpf, Verdict::Fail, "spf.none", {"good.test"}),
       {"New finding: DNS - SPF record (fail): The domain good.test has no SPF record"}},
  };
  for (const ChangeCase& c : cases) {
    RunContext ctx = Monitoring(c.previous);
    checks::RunResult result;
    result.items = {c.now};
    result.overall = c.now.verdict;
    std::vector<Change> changes = CompareRuns(ctx, result, checks::Language::English);
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(changes.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].item, checks::ItemKey(c.now.id)) << c.name;
      // A prefix test: the expected lines may leave off the end of a longer reason text. The
      // actual line is printed on failure.
      EXPECT_EQ(changes[i].line.rfind(c.lines[i], 0), 0u) << c.name << "\n" << changes[i].line;
    }
    StoredReport en = ComposeReport(ctx, result, checks::Language::English);
    // The changes open the body, so its first line is enough to tell whether they were found.
    std::string firstLine = en.body.substr(0, en.body.find('\n'));
    if (c.lines.empty()) {
      EXPECT_NE(en.subject.find(", no change ("), std::string::npos) << c.name << ": " << en.subject;
      EXPECT_EQ(firstLine.rfind("No change since the previous run", 0), 0u) << c.name << ": " << firstLine;
    } else {
      EXPECT_NE(en.subject.find(", 1 change ("), std::string::npos) << c.name << ": " << en.subject;
      // Compared in full, unlike the prefix above: the body must repeat the line CompareRuns gave.
      // This works for the first line because no case expects a second change.
      EXPECT_EQ(firstLine, changes[0].line) << c.name;
    }
    StoredReport zh = ComposeReport(ctx, result, checks::Language::Chinese);
    // The Chinese subject is checked for the same count, so both languages must agree on whether
    // something changed.
    EXPECT_NE(zh.subject.find(c.lines.empty() ? "，无变化（" : "，1 项变化（"), std::string::npos) << c.name << ": "
                                                                                              << zh.subject;
  }
}

// A report with hostile text in a server's reply, two changes, monitoring
// history and a certificate: the mail a client shows.
struct Hostile {
  // All three items passed the day before. The current run keeps dns.mx as it was and worsens the
  // other two, which gives two rows to mark and one that must stay unmarked.
  RunContext ctx = Monitoring({Past("dns.mx", "pass", "mx.ok"), Past("smtp.auth", "pass", "auth.ok"),
                               Past("smtp.security", "pass", "security.ok", "cert_end=mail.good.test 2027-03-01\n")});
  checks::RunResult result;
  Hostile() {
    result.items = {
        Item(ItemId::DnsMx, Verdict::Pass, "mx.ok", {"good.test", "10 mail.good.test"}),
        Item(ItemId::SmtpAuth, Verdict::Fail, "auth.denied",
             {"mail.good.test", "535 <script>alert(1)</script><img src=\"http://x.test/a.png\"> & \"q\""}),
        Item(ItemId::SmtpSecurity, Verdict::Warning, "tls.expiring", {"mail.good.test", "2026-12-20", "3"},
             {{"cert_end", "mail.good.test 2026-12-20"}}),
    };
    // Index 1 is the denied login. It is the one item with a transcript, so a mail made from this
    // report has a single attachment.
    result.items[1].transcript = "C: AUTH PLAIN ***\r\nS: 535 no\r\n";
    result.overall = Verdict::Fail;
    // Three older runs, 4, 3 and 2 days back, with the login failing in the middle one. The
    // previous run, one day back, is not among them, so the history counts three earlier runs and
    // the current one.
    for (int i = 0; i < 3; ++i) {
      ctx.history.push_back(PastRun{i + 1, kFinished - (4 - i) * 86400,
                                    {Past("dns.mx", "pass", ""), Past("smtp.auth", i == 1 ? "fail" : "pass", ""),
                                     Past("smtp.security", "pass", "")}});
    }
  }
};

// Cuts one item's table row out of the page, from its opening tag up to the closing one, so that a
// text can be looked for in that row alone. The quote after the key keeps it from matching a
// longer key that starts the same way. Without such a row the result is empty.
std::string Row(const std::string& html, const std::string& key) {
  size_t at = html.find("<tr data-item=\"" + key + "\"");
  if (at == std::string::npos) return "";
  return html.substr(at, html.find("</tr>", at) - at);
}

TEST(ServerReportHtml, TableOfItemsChangedRowsMarkedNothingRemoteEverythingEscaped) {
  Hostile h;
  // Both languages go through the same checks; the texts expected come from the checks functions
  // for the language at hand.
  for (checks::Language lang : {checks::Language::Chinese, checks::Language::English}) {
    std::string html = ComposeReportHtml(h.ctx, h.result, lang);
    ASSERT_FALSE(html.empty());
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(html.find("name=\"viewport\""), std::string::npos);  // phones
    // Nothing fetched, nothing run, no style sheet for a mail program to strip.
    for (const char* banned : {"<script", "<img", "<link", "<style", "<iframe", "<object", "<form", "url(", "@import",
                               "javascript:"})
      EXPECT_EQ(html.find(banned), std::string::npos) << banned;
    // Looks for these names as attributes inside a tag. A background colour in a style attribute
    // is followed by a colon, not an equals sign, and so does not match. The src in the server's
    // reply is no match either, as its brackets are escaped and it stands outside a tag.
    EXPECT_FALSE(std::regex_search(html, std::regex("<[^>]*\\s(src|href|srcset|background|action)\\s*=")));
    // Needs a real quote after the equals sign. The address in the server's reply follows an
    // escaped quote, so it may appear as text while none may appear in an attribute.
    EXPECT_FALSE(std::regex_search(html, std::regex("=\"[^\"]*(http|//)"))) << "an address in an attribute";
    EXPECT_NE(html.find("535 &lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=&quot;http://x.test/a.png&quot;&gt; "
                        "&amp; &quot;q&quot;"),
              std::string::npos);
    // The texts are the text part's.
    const std::string mark = lang == checks::Language::Chinese ? "变化" : "changed";
    // The expected reason is escaped the same way as the page does it, since this one contains the
    // hostile reply; the raw text would not be found.
    EXPECT_NE(Row(html, "smtp.auth").find(HtmlEscape(checks::Reason(h.result.items[1], lang))), std::string::npos);
    EXPECT_NE(Row(html, "smtp.auth").find(HtmlEscape(checks::Advice(h.result.items[1], lang))), std::string::npos);
    EXPECT_NE(Row(html, "smtp.auth").find(checks::VerdictTitle(Verdict::Fail, lang)), std::string::npos);
    EXPECT_NE(Row(html, "smtp.auth").find(mark), std::string::npos);
    EXPECT_NE(Row(html, "smtp.security").find(mark), std::string::npos);
    // Same verdict and same code as the day before, so this row must not carry the mark.
    EXPECT_EQ(Row(html, "dns.mx").find(mark), std::string::npos);
    // History: the three earlier runs and this one, a cell each; the certificate's end.
    size_t history = html.find("data-history=\"smtp.auth\"");
    ASSERT_NE(history, std::string::npos);
    // From the history attribute to the end of its div, so that only the cells of this one item
    // are counted.
    std::string cells = html.substr(history, html.find("</div>", history) - history);
    size_t count = 0;
    // Continues one character past each match, or find would return the same cell forever.
    for (size_t at = cells.find("<span"); at != std::string::npos; at = cells.find("<span", at + 1)) ++count;
    EXPECT_EQ(count, 4u) << cells;
    EXPECT_NE(html.find("2026-12-20"), std::string::npos);
  }
}

TEST(ServerReportHtml, MailCarriesTextAndHtmlAsAlternativesTextUnchanged) {
  Hostile h;
  StoredReport r = ComposeReport(h.ctx, h.result, checks::Language::Chinese);
  // The mail takes its HTML from this field of the report. Filled, it gives the nested
  // alternatives; cleared, as in textOnly below, it gives a mail with the text part alone.
  r.html = ComposeReportHtml(h.ctx, h.result, checks::Language::Chinese);
  std::string withHtml = ComposeMail("monitor@probe.test", "admin@good.test", r, "probe.test");
  StoredReport textOnly = r;
  textOnly.html.clear();
  std::string plain = ComposeMail("monitor@probe.test", "admin@good.test", textOnly, "probe.test");

  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(withHtml.data(), withHtml.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(msg, nullptr);
  // A subject long enough to take several encoded words reads back whole.
  EXPECT_EQ(std::string(g_mime_message_get_subject(msg)), r.subject);
  GMimeObject* top = g_mime_message_get_mime_part(msg);
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  GMimeMultipart* mixed = GMIME_MULTIPART(top);
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 2);  // the alternatives, the transcript
  GMimeObject* alt = g_mime_multipart_get_part(mixed, 0);
  // Must hold before the cast below: with HTML the first part is a multipart of its own, not the
  // text part a report without HTML has there.
  ASSERT_TRUE(GMIME_IS_MULTIPART(alt));
  EXPECT_STREQ(g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(alt)), "alternative");
  GMimeMultipart* alternatives = GMIME_MULTIPART(alt);
  ASSERT_EQ(g_mime_multipart_get_count(alternatives), 2);
  // RFC 2046: the plainest first, the preferred last.
  GMimeObject* text = g_mime_multipart_get_part(alternatives, 0);
  GMimeObject* html = g_mime_multipart_get_part(alternatives, 1);
  // The type comes as a new string of the caller's.
  auto mimeType = [](GMimeObject* part) {
    char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
    std::string copy = type ? type : "";
    g_free(type);
    return copy;
  };
  EXPECT_EQ(mimeType(text), "text/plain");
  EXPECT_EQ(mimeType(html), "text/html");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(text, "charset"), "utf-8");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(html, "charset"), "utf-8");
  char* body = g_mime_text_part_get_text(GMIME_TEXT_PART(html));
  // The mail travels with CR LF, the composed page has plain LF, so line endings are brought in
  // line before comparing.
  EXPECT_EQ(std::regex_replace(std::string(body), std::regex("\r\n"), "\n"), r.html);
  g_free(body);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(g_mime_multipart_get_part(mixed, 1))), "smtp.auth.txt");

  // The text part is, byte for byte, the one a text-only report carries.
  auto textPartBytes = [](const std::string& mail) {
    // Takes the slice from the text part's Content-Type header up to the next boundary line. It
    // covers the headers that follow and the encoded body, but not the boundary itself, which may
    // differ between two mails.
    size_t at = mail.find("Content-Type: text/plain; charset=utf-8\r\n");
    size_t end = mail.find("\r\n--", at);
    return at == std::string::npos ? std::string() : mail.substr(at, end - at);
  };
  // Without this, a header missing from both mails would give two empty strings, and the
  // comparison below would pass.
  EXPECT_FALSE(textPartBytes(plain).empty());
  EXPECT_EQ(textPartBytes(withHtml), textPartBytes(plain));
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace

// Where the fix is a DNS record or a server setting, the advice gives it with
// the customer's own names.
namespace {

TEST(ServerReportAdvice, TheFixIsTheRecordOrSettingWithTheCustomersNames) {
  const struct {
    const char* code;
    std::vector<std::string> args;
    const char* fix;  // in both languages
  } cases[] = {
      {"mx.none", {"good.test"}, "good.test. IN MX 10 mail.good.test."},
      {"mx.null", {"good.test"}, "good.test. IN MX 10 mail.good.test."},
      {"host.unresolved", {"mail.good.test"}, "mail.good.test. IN A "},
      {"ptr.none", {"203.0.113.10"}, "10.113.0.203.in-addr.arpa. IN PTR "},
      {"ptr.none", {"2001:db8::25"}, "5.2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa. IN PTR "},
      {"ptr.mismatch", {"203.0.113.10", "mx.good.test"}, "mx.good.test. IN A 203.0.113.10"},
      {"path.no_ptr", {"203.0.113.10"}, "10.113.0.203.in-addr.arpa. IN PTR "},
      {"path.ptr_mismatch", {"2001:db8::25", "mx.good.test"}, "mx.good.test. IN AAAA 2001:db8::25"},
      {"spf.many", {"good.test", "2"}, "good.test. IN TXT \"v=spf1 mx -all\""},
      {"mailauth.spf_error", {"good.test", "permerror", "x"}, "good.test. IN TXT \"v=spf1 mx -all\""},
      {"dmarc.partial", {"_dmarc.good.test", "50", "reject"}, "_dmarc.good.test. IN TXT \"v=DMARC1; p=reject"},
      {"tls.not_offered", {"mail.good.test"}, "smtpd_tls_security_level = may"},
      {"tls.not_offered", {"mail.good.test"}, "/etc/ssl/mail.good.test.pem"},
      {"tls.name_mismatch", {"mail.good.test"}, "DNS:mail.good.test"},
      {"tls.expiring", {"mail.good.test", "2026-12-20", "3"}, "certbot renew --cert-name mail.good.test"},
      {"auth.not_offered", {"mail.good.test"}, "smtpd_sasl_auth_enable = yes"},
  };
  for (const auto& c : cases) {
    checks::ItemResult r;
    // Id and verdict are the same in each case, though the codes belong to many different items,
    // so the advice expected here turns on the code and its arguments.
    r.id = checks::ItemId::DnsMx;
    r.verdict = checks::Verdict::Fail;
    r.code = c.code;
    r.args = c.args;
    for (checks::Language lang : {checks::Language::Chinese, checks::Language::English}) {
      std::string advice = checks::Advice(r, lang);
      EXPECT_NE(advice.find(c.fix), std::string::npos) << c.code << ": " << advice;
      // No brace may be left in the text, as from a placeholder that no argument filled.
      EXPECT_EQ(advice.find('{'), std::string::npos) << c.code << ": " << advice;
    }
  }
}

}  // namespace
