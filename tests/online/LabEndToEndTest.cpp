// The whole product on one machine: the real client window applies to the
// real sorvane-server for the mail lab's good domain, asks for a check of
// every group, and the report of that run arrives in the administrator's
// mailbox with every item passed.

// GLib (under GMime) names a member "signals", which Qt defines as a macro:
// GMime comes first.
#include "tests/server/ReportMail.h"

#include <chrono>
#include <sstream>

#include "checks/Engine.h"
#include "tests/lab/Lab.h"
#include "tests/lab/ServerConfig.h"
#include "tests/online/ServerFixture.h"

namespace {

constexpr const char* kAdmin = "admin@good.test";

class LabEndToEnd : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (!lab::SkipReason().empty()) GTEST_SKIP() << lab::SkipReason();
    lab::Lab::Get().ClearMailbox(kAdmin);
    ASSERT_NO_FATAL_FAILURE(StartServer(lab::ServerConfig(0), {"--approve-all"}));
  }

  QString Hint(const char* key) const { return GbkToQString(HintText(key)); }

};

TEST_F(LabEndToEnd, ApplyCheckAndTheReportArrivesWithEveryItemPassed) {
  const std::string password = lab::Lab::Get().Value("LAB_TEST_PASSWORD");
  auto w = CreateMainWindow();
  w->show();
  TypeParticulars(*w, {.domain = "good.test",
                       .smtp = "mail.good.test",
                       .pop3 = "mail.good.test",
                       .user = "tester@good.test",
                       .pass = password,
                       .email = kAdmin});

  // The first application goes to review (which a trial passes at once).
  Click(w->SaveInfo);
  ASSERT_TRUE(NotesF->isVisible());
  EXPECT_EQ(NotesF->infor->text(), Hint("waiting_for_checking"));
  NotesF->close();
  Click(w->SaveInfo);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_.back().text, Hint("register_accepted"));
  boxes_.clear();

  // Every group is ticked by default.
  w->V101->trigger();
  Click(w->StartCheck);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_.back().text, Hint("check_queued"));

  const lab::Lab& l = lab::Lab::Get();
  const auto names = l.WaitForMessages(kAdmin, 1, std::chrono::seconds(150));
  ASSERT_EQ(names.size(), 1u) << server_->Output();
  const testmail::Mail report = testmail::ParseMail(l.ReadMessage(kAdmin, names[0]));
  EXPECT_NE(report.subject.find("good.test"), std::string::npos) << report.subject;
  EXPECT_NE(report.subject.find(checks::VerdictTitle(checks::Verdict::Pass, checks::Language::Chinese)),
            std::string::npos)
      << report.subject << "\n" << report.text;

  // One line per item of the check page, each passed.
  const std::string passed = checks::VerdictTitle(checks::Verdict::Pass, checks::Language::Chinese);
  for (int i = static_cast<int>(checks::ItemId::DnsReverse); i <= static_cast<int>(checks::ItemId::RecvExternal);
       ++i) {
    const std::string title = checks::ItemTitle(static_cast<checks::ItemId>(i), checks::Language::Chinese);
    std::istringstream lines(report.text);
    std::string line, found;
    while (std::getline(lines, line)) {
      if (line.rfind("- " + title, 0) == 0) found = line;
    }
    EXPECT_NE(found.find(passed), std::string::npos) << title << "\n" << report.text;
  }
  // The password reaches neither the report nor its transcripts.
  EXPECT_EQ(report.raw.find(password), std::string::npos);
}

}  // namespace
