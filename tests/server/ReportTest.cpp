// A run's report: its texts in the configured language, and the mail GMime
// makes of it (encoded subject, UTF-8 text, transcripts attached).
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <regex>

#include "server/Mailer.h"
#include "server/Report.h"

using namespace server;

namespace {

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
  EXPECT_LT(summary, dns);
  EXPECT_LT(dns, smtp);
  EXPECT_NE(smtp, std::string::npos);
  EXPECT_NE(zh.body.find("建议："), std::string::npos) << zh.body;  // advice of the failed item
  ASSERT_EQ(zh.items.size(), 2u);
  EXPECT_EQ(zh.items[1].key, "smtp.auth");
  EXPECT_EQ(zh.items[1].verdict, "fail");

  StoredReport en = ComposeReport(Context(), Result(), checks::Language::English);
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
  EXPECT_LT(mail.find("=?UTF-8?B?", subject), mail.find("\r\nTo: ")) << mail.substr(0, 600);
  EXPECT_EQ(mail.find("\n", mail.find("\r\n") + 2) - 1, mail.find("\r\n", mail.find("\r\n") + 2));  // CR LF

  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(mail.data(), mail.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::string(g_mime_message_get_subject(msg)), r.subject);
  GMimeObject* top = g_mime_message_get_mime_part(msg);
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  GMimeMultipart* parts = GMIME_MULTIPART(top);
  ASSERT_EQ(g_mime_multipart_get_count(parts), 2);  // the text, one transcript (the pass had none)
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(parts, 0)));
  EXPECT_EQ(std::regex_replace(std::string(text), std::regex("\r\n"), "\n"), r.body);  // sent with CR LF
  g_free(text);
  GMimeObject* att = g_mime_multipart_get_part(parts, 1);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(att)), "smtp.auth.txt");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(att, "charset"), "utf-8");
  char* transcript = g_mime_text_part_get_text(GMIME_TEXT_PART(att));
  EXPECT_EQ(std::string(transcript), r.items[1].transcript);
  g_free(transcript);
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace

namespace {

bool HasBareLf(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  return false;
}

// Vacation responders stay quiet, and every line of every part ends in CR LF.
TEST(ServerReport, MailIsAutoSubmittedWithCrLfThroughout) {
  StoredReport r = ComposeReport(Context(), Result(), checks::Language::English);
  r.items[1].transcript = "C: EHLO x\nS: 250 ok\n";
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
