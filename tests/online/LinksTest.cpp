// Links to support and to the maker's pages: every way in, and the exact
// shell request each one makes.

#include <functional>

#include "common/Maker.h"
#include "tests/online/OnlineFixture.h"

namespace {

using Trigger = std::function<void(TMonitorStd&)>;

// Builds the request a web link must make. The query is appended to the address as it is, and the
// directory is an empty string, not an absent one: ExpectOnly compares the optional fields, so ""
// and std::nullopt count as different.
Shell::Request Page(const std::string& address) {
  return {"Open", address + "?From=Pelto", "/n", "", Shell::ShowMode::Maximized};
}

// One row of the link table. The trigger gets the window when the row is run, so the table can be
// built before any window exists; the name only labels a failure.
struct LinkCase {
  const char* name;
  Trigger trigger;
  Shell::Request expected;
};

// The rows run in order on one window, so whatever a menu action changes stays in force for the
// rows after it. Some rows trigger a menu action before the click on their widget. Label55 leads
// to the download page, which is why index 4 of the service pages is skipped between Label54 and
// Label56.
std::vector<LinkCase> WebLinks() {
  const Shell::Request home = Page(Maker::kHomePage);
  const Shell::Request help = Page(Maker::kHelpPage);
  return {
      {"WebSite1", [](TMonitorStd& w) { Click(w.WebSite1); }, home},
      {"Label57", [](TMonitorStd& w) { Click(w.Label57); }, home},
      {"MenuN8", [](TMonitorStd& w) { w.N8->trigger(); }, home},
      {"Label51", [](TMonitorStd& w) { Click(w.Label51); }, Page(Maker::kServicePages[0])},
      {"Label52", [](TMonitorStd& w) { Click(w.Label52); }, Page(Maker::kServicePages[1])},
      {"Label53", [](TMonitorStd& w) { Click(w.Label53); }, Page(Maker::kServicePages[2])},
      {"Label54", [](TMonitorStd& w) { Click(w.Label54); }, Page(Maker::kServicePages[3])},
      {"Label55", [](TMonitorStd& w) { Click(w.Label55); }, Page(Maker::kDownloadPage)},
      {"Label56", [](TMonitorStd& w) { Click(w.Label56); }, Page(Maker::kServicePages[5])},
      {"HelpInfo", [](TMonitorStd& w) { w.N5->trigger(); Click(w.HelpInfo); }, help},
      {"Button4", [](TMonitorStd& w) { w.V101->trigger(); Click(w.Button4); }, help},
      {"Button10", [](TMonitorStd& w) { w.N4->trigger(); Click(w.Button10); }, help},
      {"Button8", [](TMonitorStd& w) { Click(w.Button8); }, help},
      {"MenuN10", [](TMonitorStd& w) { w.N10->trigger(); }, help},
  };
}

class Links : public OnlineTest {
 protected:
  // A shown window on its About page, past its start-up.
  std::unique_ptr<TMonitorStd> ShownWindow() {
    auto w = CreateMainWindow();
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->N11->trigger();
    // Creating the window already posts start-up requests. They are dropped here because
    // ExpectOnly demands that the service has seen none and that no box came up. The shell list is
    // not cleared, so a caller that opens several links must do that itself.
    server_->Clear();
    boxes_.clear();
    return w;
  }

  // Checks that exactly one link was opened since shells_ was last cleared, on behalf of this
  // window and with these fields. A failing ASSERT leaves only this helper; the calling test goes
  // on with its next case.
  void ExpectOnly(const TMonitorStd& w, const Shell::Request& expected, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(shells_.size(), 1u);
    EXPECT_EQ(shells_[0].owner, &w);
    const Shell::Request& r = shells_[0].request;
    EXPECT_EQ(r.verb, expected.verb);
    EXPECT_EQ(r.file, expected.file);
    EXPECT_EQ(r.parameters, expected.parameters);
    EXPECT_EQ(r.directory, expected.directory);
    EXPECT_EQ(r.show, expected.show);
    // A link talks to no one and tells nothing.
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(server_->Requests().size(), 0u);
  }
};

}  // namespace

TEST_F(Links, EachWebLinkOpensItsPageWithTheQuery) {
  auto w = ShownWindow();
  // Taken after start-up, which writes to the log itself. The comparison at the end then shows
  // that the links added nothing.
  const std::string logged = LogText();
  for (const LinkCase& c : WebLinks()) {
    shells_.clear();
    c.trigger(*w);
    ExpectOnly(*w, c.expected, c.name);
  }
  EXPECT_EQ(LogText(), logged);
  // No settings were written beforehand, so a settings file here would have come from start-up or
  // from a link.
  EXPECT_FALSE(dir_->Exists("velmar.ini"));
}

TEST_F(Links, ContactLinksUseTheCurrentValuesNotTheLabels) {
  WriteLanguage(kLanguage);
  WriteSettings("serviceid=" + Scrambled("S-7"));
  auto w = ShownWindow();
  // Set after the window was built: the links must read these values when clicked, while the
  // labels keep the captions they had at start-up. The service identifier S-7 comes from the
  // settings instead.
  SupportEmail = "help@example.cn";
  SupportQq = "10086";
  SupportMsn = "help@msn.example";

  // Expected requests differ in their optional fields: the mail links pass "/n" and an empty
  // directory, the chat links leave the directory absent. A row with a default request, and so an
  // empty verb, expects no link.
  const struct {
    const char* name;
    Trigger trigger;
    Shell::Request expected;
  } cases[] = {
      {"Support",
       [](TMonitorStd& w) { Click(w.Support); },
       {"Open", "mailto:help@example.cn?subject=" + G("技术支持 - 服务编号: S-7"), "/n", "",
        Shell::ShowMode::Maximized}},
      {"MenuN9",
       [](TMonitorStd& w) { w.N9->trigger(); },
       {"Open", "mailto:help@example.cn?subject=" + G("技术支持 - 服务编号: S-7"), "/n", "",
        Shell::ShowMode::Maximized}},
      {"ContactUs",
       [](TMonitorStd& w) { Click(w.ContactUs); },
       {"open", "tencent://message/?uin=10086", std::nullopt, std::nullopt, Shell::ShowMode::Maximized}},
      {"msnsupport",
       [](TMonitorStd& w) { Click(w.msnsupport); },
       {"open", "IEXPLORE.EXE", "msnim:chat?contact=help@msn.example", std::nullopt, Shell::ShowMode::Hidden}},
      // Plain text: no link.
      {"ContactPhone", [](TMonitorStd& w) { Click(w.ContactPhone); }, {}},
  };
  // Clearing before each trigger keeps the "exactly one request" rule of ExpectOnly valid for
  // every row.
  for (const auto& c : cases) {
    shells_.clear();
    c.trigger(*w);
    if (c.expected.verb.empty()) {
      EXPECT_TRUE(shells_.empty()) << c.name;
      continue;
    }
    ExpectOnly(*w, c.expected, c.name);
  }
  // The labels still show the design captions.
  EXPECT_EQ(w->ContactUs->text(), "800012345");
}

TEST_F(Links, EmptyValuesAreUsedAllTheSame) {
  WriteLanguage(kLanguage);
  auto w = ShownWindow();
  SupportEmail.clear();
  SupportQq.clear();
  SupportMsn.clear();
  // The expected subject ends right after the colon and blank, which holds only while no service
  // identifier is set. No settings were written, so it must be empty.
  ASSERT_EQ(AppServiceID, "");

  Click(w->Support);
  // With no mailbox, "mailto:" is followed directly by "?subject=". The link is still opened, not
  // suppressed.
  ExpectOnly(*w, {"Open", "mailto:?subject=" + G("技术支持 - 服务编号: "), "/n", "", Shell::ShowMode::Maximized},
             "mail");
  shells_.clear();
  Click(w->ContactUs);
  ExpectOnly(*w, {"open", "tencent://message/?uin=", std::nullopt, std::nullopt, Shell::ShowMode::Maximized}, "qq");
  shells_.clear();
  Click(w->msnsupport);
  ExpectOnly(*w, {"open", "IEXPLORE.EXE", "msnim:chat?contact=", std::nullopt, Shell::ShowMode::Hidden}, "msn");
}

TEST_F(Links, MailSubjectFollowsTheLanguageFile) {
  // Without a language file the key itself becomes the subject. A text without a placeholder is
  // used whole and the identifier is left out; "100%% %s" gives "100% S-7", as a doubled percent
  // sign stands for one.
  const struct {
    const char* name;
    const char* language;  // "" : no language file
    const char* subject;   // UTF-8
  } cases[] = {
      {"NoLanguageFile", "", "support_subject"},
      {"NoPlaceholder", "[HINT]\r\nsupport_subject=意见反馈\r\n", "意见反馈"},
      {"PercentSign", "[HINT]\r\nsupport_subject=100%% %s\r\n", "100% S-7"},
      // Nothing is escaped: blanks, "&", "?" and "#" go in as they are.
      {"Unescaped", "[HINT]\r\nsupport_subject=a b&c=d?e#f %s\r\n", "a b&c=d?e#f S-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The language file of the previous case must go, or a case that writes none would still find
    // it.
    std::filesystem::remove_all(dir_->Path() + "/lang");
    if (*c.language) WriteLanguage(c.language);
    // The mail address comes from the stored s_email, since no reply with contacts is queued for
    // start-up.
    WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ns_email=" + Scrambled("help@example.cn"));
    auto w = ShownWindow();
    shells_.clear();
    w->N9->trigger();
    ExpectOnly(*w, {"Open", "mailto:help@example.cn?subject=" + G(c.subject), "/n", "", Shell::ShowMode::Maximized},
               c.name);
  }
}

// The subject is formatted by the platform's rules for one text argument: a
// placeholder that does not fit raises the error report and opens no link.
TEST_F(Links, MailSubjectPlaceholderTable) {
  // Width pads and precision cuts, in that order of effect: for "S-7", "[%5s]" adds two blanks in
  // front, and "[%-6.2s]" first cuts to "S-" and then fills up to six on the right. "%0:s" names
  // the only argument by index, so it may appear repeatedly, also after a plain "%s".
  const struct {
    const char* pattern;  // the language file's text, UTF-8
    const char* subject;  // UTF-8; nullptr: the error report, no link
  } cases[] = {
      {"id %s", "id S-7"},
      {"id %S", "id S-7"},
      {"%%s %s %%", "%s S-7 %"},
      {"[%5s]", "[  S-7]"},
      {"[%-5s]", "[S-7  ]"},
      {"[%.2s]", "[S-]"},
      {"[%-6.2s]", "[S-    ]"},
      {"[%2s]", "[S-7]"},
      {"[%0:s|%0:s]", "[S-7|S-7]"},
      {"[%s|%0:s]", "[S-7|S-7]"},
      {"[%.0s]", "[]"},
      {"%s %s", nullptr},       // a second text argument
      {"%1:s", nullptr},        // the second argument by index
      {"%d", nullptr},          // another conversion
      {"%x %s", nullptr},
      {"%5.1f", nullptr},
      {"%*s", nullptr},         // width from an integer argument
      {"%.*s", nullptr},
      {"50%", nullptr},         // malformed: nothing after "%"
      {"%-", nullptr},
      {"%.s", nullptr},
      {"%q", nullptr},
      {"%99999999999s", nullptr},
      {"% s", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    WriteLanguage(std::string("[HINT]\r\nsupport_subject=") + c.pattern + "\r\n");
    WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ns_email=" + Scrambled("help@example.cn"));
    auto w = ShownWindow();
    // ShownWindow has emptied boxes_ for this case already; the shell list is left to the test.
    shells_.clear();
    Click(w->Support);
    if (c.subject) {
      EXPECT_TRUE(boxes_.empty());
      ExpectOnly(*w, {"Open", "mailto:help@example.cn?subject=" + G(c.subject), "/n", "", Shell::ShowMode::Maximized},
                 c.pattern);
      continue;
    }
    EXPECT_TRUE(shells_.empty());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::Error);
    EXPECT_EQ(boxes_[0].caption, U("Sorvane 标准版"));
    // The report quotes the pattern unformatted, so "50%" reads "Format '50%' invalid or
    // incompatible with argument".
    EXPECT_EQ(boxes_[0].text, U("Format '") + U(c.pattern) + U("' invalid or incompatible with argument"));
  }
}

// Other format texts keep their lenient rule: start-up completes whatever they hold.
TEST_F(Links, OtherFormatTextsStayLenient) {
  WriteLanguage("[PRODUCT]\r\nproductname=Sorvane %d %s %s\r\n[HINT]\r\nhint=Hint\r\n");
  auto w = ShownWindow();
  // The lenient rule leaves "%d" standing as text and puts the version into both "%s" places,
  // where the strict rule for the mail subject would raise the error report.
  EXPECT_EQ(w->windowTitle(), QString::fromStdString("Sorvane %d " + version_ + " " + version_));
  EXPECT_TRUE(boxes_.empty());
}

// Precision counts bytes, and a cut that would split a two-byte character moves back to its start.
// For the five-byte identifier, "%.3s" therefore yields two bytes, "%.4s" both characters, and
// "%.1s" nothing.
TEST(FormatOneText, GbkTextIsNeverCutInsideACharacter) {
  const std::string id = Utf8ToGbk("编号7");  // 2 + 2 + 1 bytes
  EXPECT_EQ(FormatOneText("%.3s", id), Utf8ToGbk("编"));
  EXPECT_EQ(FormatOneText("%.4s", id), Utf8ToGbk("编号"));
  EXPECT_EQ(FormatOneText("%.1s", id), "");
  // The pattern may hold GBK text of its own; its bytes must pass through unchanged around the
  // placeholder.
  EXPECT_EQ(FormatOneText(Utf8ToGbk("主题：%s"), id), Utf8ToGbk("主题：编号7"));
}
