// Start-up information from the service (version offer, support contacts,
// last monitoring time, news) and the version check of the menu.

#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>

#include "app/newsForm.h"
#include "common/Maker.h"
#include "tests/online/OnlineFixture.h"

using StartupInfo = OnlineTest;

namespace {

// Settings lines for one start and the domain and identifier the service must then receive. The
// stored values carry blanks on purpose: " S-7 " has to be sent as "S-7".
struct ExchangeCase {
  const char* name;
  std::string settings;
  std::string domain, id;  // as sent
  // True only where both the identifier and the domain are set; with either one missing, the
  // monitoring exchange is left out and start-up makes two requests, not three.
  bool monitorInfo;
  // GoogleTest finds this function by argument lookup and prints the case name in place of the
  // object's raw bytes.
  friend void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }
};

class StartupExchanges : public OnlineTest, public ::testing::WithParamInterface<ExchangeCase> {};

}  // namespace

TEST_P(StartupExchanges, OneConnectionEachInOrderWithTrimmedDomainAndIdentifier) {
  const ExchangeCase& c = GetParam();
  WriteSettings(c.settings);
  auto w = CreateMainWindow();

  // The order matters as well as the content, as the whole list is compared: version, then
  // monitoring time if due, then news.
  std::vector<std::string> expected = {StartupBody(c.domain, c.id, "checkversion")};
  if (c.monitorInfo) expected.push_back(StartupBody(c.domain, c.id, "monitorinfor"));
  expected.push_back(StartupBody(c.domain, c.id, "getnews"));
  EXPECT_EQ(Bodies(), expected);
  const auto connections = server_->Connections();
  ASSERT_EQ(connections.size(), expected.size());
  for (const Connection& conn : connections) {
    // Each exchange opens a connection of its own and sends one HTTP/1.0 request over it, so the
    // number of connections must equal the number of bodies.
    ASSERT_EQ(conn.requests.size(), 1u);
    EXPECT_EQ(conn.requestLine(), "POST /Test/kt_pelto.php HTTP/1.0");
  }
  // Every reply was an HTTP error: nothing shown, nothing changed.
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(w->LastTime->text(), "-");
  EXPECT_EQ(w->ContactUs->text(), "800012345");
  EXPECT_TRUE(w->findChildren<TnewsF*>().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Startup, StartupExchanges,
    ::testing::Values(
        ExchangeCase{"NoIdentifierNoDomain", "", "", "", false},
        ExchangeCase{"IdentifierOnly", "serviceid=" + Scrambled(" S-7 "), "", "S-7", false},
        ExchangeCase{"DomainOnly", "domainname=" + Scrambled("  mail.example.cn "), "mail.example.cn", "", false},
        ExchangeCase{"Both",
                     "serviceid=" + Scrambled(" S-7 ") + "\r\ndomainname=" + Scrambled("  mail.example.cn "),
                     "mail.example.cn", "S-7", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Version offer ----

namespace {

struct VersionCase {
  const char* name;
  // The "version" line of the reply; "@" stands for the running version.
  std::string line;
  bool asks;
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
};

// Only the first "@" is replaced, and a pattern without one comes back unchanged. With a running
// version of 1.2.3, "version=V@" becomes "version=V1.2.3".
std::string VersionLine(const std::string& pattern, const std::string& running) {
  std::string out = pattern;
  const std::size_t at = out.find('@');
  if (at != std::string::npos) out.replace(at, 1, running);
  return out;
}

class VersionOffer : public OnlineTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    // With an empty running version the "Equal" and "Empty" rows would turn into the same line,
    // "version=", and the former would prove nothing.
    ASSERT_FALSE(version_.empty());
    WriteLanguage(kLanguage);
  }
  std::string Line() const { return VersionLine(GetParam().line, version_); }
  // The version as the question must quote it: what follows the eight characters of "version=".
  // The key is matched with its case, so "Version=9.9.9" offers nothing and gives an empty string.
  std::string Offered() const {
    const std::string line = Line();
    return line.rfind("version=", 0) == 0 ? line.substr(8) : std::string();
  }
  // Mirrors the new_version text of kLanguage with its placeholder filled in; the two must be
  // changed together.
  QString QuestionText() const { return GbkToQString(G("发现新版本 ") + Offered() + G("，是否现在下载？")); }
};

}  // namespace

TEST_P(VersionOffer, AtStartTheQuestionComesBeforeTheWindowAndTheOtherExchanges) {
  // Both answers run in one test, so the recorded boxes, shell requests and server traffic are
  // emptied at the top of each round. Otherwise the second round would count the first one's
  // entries.
  for (const MessageBox::Answer answer : {MessageBox::Answer::Yes, MessageBox::Answer::No}) {
    SCOPED_TRACE(answer == MessageBox::Answer::Yes ? "Yes" : "No");
    boxes_.clear();
    shells_.clear();
    requestsAtBox_.clear();
    server_->Clear();
    Answer({answer});
    // The version line stands between two contacts, which shows that lines are found by key and
    // not by position. Only this reply is queued; the news exchange after it gets the server's
    // default, an HTTP error, which shows no box.
    server_->Enqueue(Reply::Ok("Qq=1\r\n" + Line() + "\r\nPhone=2"));
    auto w = CreateMainWindow();
    // The question has been answered by now, since the hook replies at once, yet the main window
    // has not been shown.
    EXPECT_FALSE(w->isVisible());

    if (!GetParam().asks) {
      EXPECT_TRUE(boxes_.empty());
      EXPECT_TRUE(shells_.empty());
      break;  // the answer plays no part
    }
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::YesNo);
    EXPECT_EQ(boxes_[0].caption, U("提示"));
    EXPECT_EQ(boxes_[0].text, QuestionText());
    EXPECT_EQ(boxes_[0].owner, w.get());
    // Asked while only the version exchange had been made.
    EXPECT_EQ(requestsAtBox_[0], 1u);
    if (answer == MessageBox::Answer::Yes) {
      ASSERT_EQ(shells_.size(), 1u);
      EXPECT_EQ(shells_[0].owner, w.get());
      const Shell::Request& r = shells_[0].request;
      EXPECT_EQ(r.verb, "Open");
      EXPECT_EQ(r.file, std::string(Maker::kDownloadPage) + "?From=Pelto");
      EXPECT_EQ(r.parameters, std::optional<std::string>("/n"));
      EXPECT_EQ(r.directory, std::optional<std::string>(""));
      EXPECT_EQ(r.show, Shell::ShowMode::Maximized);
    } else {
      EXPECT_TRUE(shells_.empty());
    }
    // The contacts of the same reply are taken either way.
    EXPECT_EQ(SupportQq, "1");
    EXPECT_EQ(w->ContactPhone->text(), "2");
  }
}

TEST_P(VersionOffer, FromTheMenuEveryCheckIsAnswered) {
  // Start-up gets only HTTP errors here, so the window begins with its design captions and without
  // a domain or identifier.
  auto w = CreateMainWindow();
  boxes_.clear();
  server_->Clear();
  // Stored copy and current value are set to the same known number, different from the 999 in the
  // reply. Should the menu check take over contacts as start-up does, the value, the label or the
  // file would give it away.
  WriteSettings("s_qq=" + Scrambled("10086"));
  SupportQq = "10086";
  Answer({MessageBox::Answer::Yes});
  server_->Enqueue(Reply::Ok(Line() + "\r\nQq=999"));

  // The result tells whether a version was offered, not whether the user accepted it.
  EXPECT_EQ(w->CheckNewVersion(), GetParam().asks);

  // The check makes a single exchange; monitoring time and news are not fetched again. Domain and
  // identifier are empty because the settings were written after the window was created.
  EXPECT_EQ(Bodies(), std::vector<std::string>{StartupBody("", "", "checkversion")});
  // Unlike at start-up, the check never ends silently here: either the question comes up or a
  // message says that the version is current.
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].owner, w.get());
  EXPECT_EQ(boxes_[0].caption, U("提示"));
  if (GetParam().asks) {
    EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::YesNo);
    EXPECT_EQ(boxes_[0].text, QuestionText());
    ASSERT_EQ(shells_.size(), 1u);
    EXPECT_EQ(shells_[0].request.file, std::string(Maker::kDownloadPage) + "?From=Pelto");
  } else {
    EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::Information);
    EXPECT_EQ(boxes_[0].text, U("已是最新版本。"));
    EXPECT_TRUE(shells_.empty());
  }
  // The contacts of this reply are not used.
  EXPECT_EQ(SupportQq, "10086");
  EXPECT_EQ(w->ContactUs->text(), "800012345");
  EXPECT_EQ(SettingsText(), "[system]\r\ns_qq=" + GbkToUtf8(Scrambled("10086")) + "\r\n");

  // The menu item runs the same check.
  boxes_.clear();
  // The scripted Yes still applies to this second question, as the last answer of the script
  // serves all later ones.
  server_->Enqueue(Reply::Ok(Line()));
  w->N7->trigger();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, GetParam().asks ? MessageBox::Kind::YesNo : MessageBox::Kind::Information);
}

// The offer goes by comparing text, not by ranking versions: an older number, a trailing ".0" or a
// leading "V" all differ from the running version and raise the question. An identical text, an
// empty value or a key in the wrong case does not.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionOffer,
    ::testing::Values(VersionCase{"Newer", "version=9.9.9", true},
                      VersionCase{"Older", "version=1.0.0", true},
                      VersionCase{"SameNumberWrittenOtherwise", "version=@.0", true},
                      VersionCase{"Prefixed", "version=V@", true},
                      VersionCase{"Equal", "version=@", false},
                      VersionCase{"Empty", "version=", false},
                      VersionCase{"Missing", "Version=9.9.9", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupInfo, VersionCheckFailures) {
  WriteLanguage(kLanguage);
  auto w = CreateMainWindow();
  boxes_.clear();

  // An HTTP error reply: the check's own message and failure line.
  server_->Enqueue(Reply::Status(503, "busy"));
  // False covers a failed check too, so it does not by itself mean that the client is up to date.
  EXPECT_FALSE(w->CheckNewVersion());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::Information);
  EXPECT_EQ(boxes_[0].text, U("与服务的连接失败。"));
  EXPECT_EQ(boxes_[0].caption, U("提示"));
  EXPECT_NE(LogText().find(":checkversion: failed!\r\n"), std::string::npos);

  // A connection failure: the general error report instead, and no failure line.
  const std::size_t logged = LogText().size();
  // The first half left a box behind, and a "checkversion: failed!" line in the log. The box is
  // cleared here, and the log is read only from the length noted above; otherwise the searches
  // below that must find nothing would hit the old line.
  boxes_.clear();
  server_->Enqueue(Reply::Hangup());
  w->N7->trigger();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::Error);
  EXPECT_EQ(boxes_[0].caption, U("Sorvane 标准版"));
  const std::string log = LogText().substr(logged);
  // The visit line is written even though the connection then fails, so it shows that the attempt
  // was made.
  EXPECT_NE(log.find(":visit: " + AppServiceURL + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("checkversion: failed!"), std::string::npos) << log;
  EXPECT_EQ(log.find("Http Error Message"), std::string::npos) << log;
}

TEST_F(StartupInfo, VersionCheckWaitsForNoOtherExchange) {
  auto w = CreateMainWindow();
  server_->Clear();
  boxes_.clear();
  // The reply is held back for 500 ms and the timer fires after 100 ms, so the menu command falls
  // into the wait of the first exchange. This relies on that wait running the event loop.
  server_->Enqueue(Reply::Ok("a=1").After(std::chrono::milliseconds(500)));
  QTimer::singleShot(100, w.get(), [&] { w->N7->trigger(); });
  TStringList lines;
  // The exchange already under way must finish normally in spite of the command that came in
  // between.
  EXPECT_TRUE(w->getHTTPPostResp(w->http, AppServiceURL, "Operation=test", lines));
  // The menu command during the wait sent nothing and showed nothing.
  EXPECT_EQ(Bodies(), std::vector<std::string>{"Operation=test"});
  EXPECT_TRUE(boxes_.empty());
}

// ---- Support contacts ----

TEST_F(StartupInfo, ContactsRefreshValuesLabelsAndTheStoredCopies) {
  // Two contacts are stored beforehand. The QQ number supplies the label that must survive, and
  // the MSN entry is replaced where it stands, whereas phone and mailbox are added at the end.
  // That is why the expected file reads QQ, MSN, phone, mailbox.
  WriteSettings("s_qq=" + Scrambled("10086") + "\r\ns_msn=" + Scrambled("old@msn.example"));
  // The empty version line keeps the version question away, so no box disturbs the check at the
  // end.
  server_->Enqueue(Reply::Ok(G("version=\r\nPhone=010-1234\r\nMsn=新@msn.example\r\nEmail=help@example.cn")));
  auto w = CreateMainWindow();

  EXPECT_EQ(SupportPhone, "010-1234");
  EXPECT_EQ(SupportMsn, G("新@msn.example"));
  EXPECT_EQ(SupportEmail, "help@example.cn");
  EXPECT_EQ(w->ContactPhone->text(), "010-1234");
  EXPECT_EQ(w->msnsupport->text(), U("新@msn.example"));
  EXPECT_EQ(w->Support->text(), "help@example.cn");
  // The reply lacks "Qq": the value is emptied for the run, label and stored copy stay.
  EXPECT_EQ(SupportQq, "");
  EXPECT_EQ(w->ContactUs->text(), "10086");
  // Written in the order phone, QQ, MSN, mailbox, each scrambled; s_qq untouched.
  EXPECT_EQ(SettingsText(), "[system]\r\ns_qq=" + GbkToUtf8(Scrambled("10086")) +
                                "\r\ns_msn=" + GbkToUtf8(Scrambled("新@msn.example")) +
                                "\r\ns_phone=" + GbkToUtf8(Scrambled("010-1234")) +
                                "\r\ns_email=" + GbkToUtf8(Scrambled("help@example.cn")) + "\r\n");
  // So the QQ link carries no number.
  w->ContactUsClick();
  ASSERT_EQ(shells_.size(), 1u);
  EXPECT_EQ(shells_[0].request.file, "tencent://message/?uin=");
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(StartupInfo, EmptyContactsChangeNeitherLabelsNorStoredCopies) {
  // Only the mailbox is stored. Its label must show the stored address, while the other three fall
  // back to their design captions.
  WriteSettings("s_email=" + Scrambled("kept@example.cn"));
  server_->Enqueue(Reply::Ok("Qq=\r\nMsn=\r\nEmail=\r\nPhone="));
  auto w = CreateMainWindow();
  // A key with an empty value acts like a missing key: the value in use is emptied for this run,
  // while label and stored copy are kept.
  for (const std::string* value : {&SupportQq, &SupportMsn, &SupportEmail, &SupportPhone}) EXPECT_EQ(*value, "");
  EXPECT_EQ(w->Support->text(), "kept@example.cn");
  EXPECT_EQ(w->ContactUs->text(), "800012345");
  EXPECT_EQ(w->msnsupport->text(), "msn@sorvane.example");
  EXPECT_EQ(w->ContactPhone->text(), "400-000-0000");
  EXPECT_EQ(SettingsText(), "[system]\r\ns_email=" + GbkToUtf8(Scrambled("kept@example.cn")) + "\r\n");
}

// ---- Last monitoring time ----

namespace {

// The queued reply to the monitoring exchange and the text the label must then show, written in
// UTF-8.
struct LastTimeCase {
  const char* name;
  Reply reply;
  const char* shown;
  friend void PrintTo(const LastTimeCase& c, std::ostream* os) { *os << c.name; }
};

class LastMonitoring : public OnlineTest, public ::testing::WithParamInterface<LastTimeCase> {};

}  // namespace

TEST_P(LastMonitoring, ShownAsItComes) {
  // Both settings are needed: without one of them the monitoring exchange is not made, and the
  // reply meant for it would go to the news exchange.
  WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ndomainname=" + Scrambled("mail.example.cn"));
  // Replies are handed out in the order they were queued, so the version exchange needs one first.
  // An HTTP error lets start-up carry on without changing anything on screen.
  server_->Enqueue(Reply::Status(500));
  server_->Enqueue(GetParam().reply);
  auto w = CreateMainWindow();
  EXPECT_EQ(server_->Requests().size(), 3u);
  EXPECT_EQ(w->LastTime->text(), U(GetParam().shown));
  EXPECT_TRUE(boxes_.empty());
}

// Everything after the first "=" is shown, so a second "=" stays part of the text. A successful
// reply with no value, or with the key in the wrong case, shows the row of zeros; an HTTP error
// leaves the design text "-", even if its body holds a LastTime line.
INSTANTIATE_TEST_SUITE_P(
    Startup, LastMonitoring,
    ::testing::Values(LastTimeCase{"Time", Reply::Ok("LastTime=2024-05-06 07:00:00"), "2024-05-06 07:00:00"},
                      LastTimeCase{"AnyText", Reply::Ok(G("x=1\r\nLastTime=昨天 = 早上")), "昨天 = 早上"},
                      LastTimeCase{"Empty", Reply::Ok("LastTime="), "0000-00-00 00:00:00"},
                      LastTimeCase{"Missing", Reply::Ok("lasttime=2024-05-06"), "0000-00-00 00:00:00"},
                      LastTimeCase{"HttpError", Reply::Status(404, "LastTime=2024"), "-"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- News ----

TEST_F(StartupInfo, NewsJoinsItsLinesAndOpensItsWindowOncePerItem) {
  // The first two lines carry the identifier and the start of the text, and all lines after them
  // are appended with a line break. The empty fourth line is kept, which gives "second", a blank
  // line, then "last".
  const std::string reply = G("NewsID=7\r\nNews=第一行 a=b\r\nsecond\r\n\r\nlast");
  {
    // No domain or identifier is stored, so start-up makes two exchanges: this reply serves the
    // version check and the next one the news.
    server_->Enqueue(Reply::Status(500));
    server_->Enqueue(Reply::Ok(reply));
    auto w = CreateMainWindow();
    EXPECT_EQ(w->News->toPlainText(), U("第一行 a=b\nsecond\n\nlast"));
    EXPECT_EQ(w->News->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    const auto windows = w->findChildren<TnewsF*>();
    ASSERT_EQ(windows.size(), 1);
    TnewsF* news = windows[0];
    EXPECT_EQ(news->parentWidget(), w.get());
    EXPECT_TRUE(news->isVisible());
    EXPECT_FALSE(news->isModal());
    EXPECT_FALSE(w->isVisible());  // shown before the main window
    EXPECT_EQ(news->pos(), QPoint(10, 10));
    EXPECT_EQ(news->news->toPlainText(), w->News->toPlainText());
    // The stored identifier is the only thing that tells the next start that this item was already
    // shown, as the window itself is gone at the end of the block.
    EXPECT_EQ(SettingsText(), "[system]\r\nNewsID=7\r\n");
    // Closing it only hides it.
    EXPECT_TRUE(news->close());
    EXPECT_EQ(w->findChildren<TnewsF*>().size(), 1);
  }

  // The same item on a later start only refreshes the memo.
  server_->Enqueue(Reply::Status(500));
  // Same identifier with a different text: the memo must change, but the news window is bound to
  // the identifier and stays away.
  server_->Enqueue(Reply::Ok("NewsID=7\r\nNews=changed"));
  {
    auto w = CreateMainWindow();
    EXPECT_EQ(w->News->toPlainText(), "changed");
    EXPECT_TRUE(w->findChildren<TnewsF*>().empty());
  }

  // A new item opens the window again.
  server_->Enqueue(Reply::Status(500));
  server_->Enqueue(Reply::Ok("NewsID=8\r\nNews=next"));
  auto w = CreateMainWindow();
  ASSERT_EQ(w->findChildren<TnewsF*>().size(), 1);
  EXPECT_EQ(w->findChildren<TnewsF*>()[0]->news->toPlainText(), "next");
  // The new identifier replaces the old one in the file; no second line is added.
  EXPECT_EQ(SettingsText(), "[system]\r\nNewsID=8\r\n");
  EXPECT_TRUE(boxes_.empty());
}

namespace {

// One start with given settings and one news reply. The memo text is expected in every row, also
// where no window opens, because the two are decided separately.
struct NewsCase {
  const char* name;
  std::string settings;
  Reply reply;
  const char* memo;
  bool window;
  const char* storedAfter;  // "" : no settings file
  friend void PrintTo(const NewsCase& c, std::ostream* os) { *os << c.name; }
};

class NewsItem : public OnlineTest, public ::testing::WithParamInterface<NewsCase> {};

// What the memo holds when no news was taken. Rows with a failed exchange compare against it to
// show that the text was not even cleared.
const char* const kDesignMemo =
    "-----------------------------------------------------------------------------------------\n"
    "暂无新信息，敬请关注！";

}  // namespace

TEST_P(NewsItem, FillsTheMemoAndOpensTheWindowOnlyForANewIdentifier) {
  const NewsCase& c = GetParam();
  // Writing empty settings would create a file, and rows that expect none afterwards could no
  // longer tell whether start-up had made one.
  if (!c.settings.empty()) WriteSettings(c.settings);
  server_->Enqueue(Reply::Status(500));
  server_->Enqueue(c.reply);
  auto w = CreateMainWindow();
  EXPECT_EQ(w->News->toPlainText(), U(c.memo));
  const auto windows = w->findChildren<TnewsF*>();
  // Compared before the window is used, as the first element is read below when one is expected.
  ASSERT_EQ(windows.size(), c.window ? 1 : 0);
  if (c.window) {
    EXPECT_EQ(windows[0]->news->toPlainText(), U(c.memo));
  }
  EXPECT_EQ(SettingsText(), c.storedAfter);
}

// Identifiers are compared as text: a stored "07" differs from "7", so the window opens and "7" is
// stored. A "0" counts as nothing new while none is stored, but after "5" it is a change and opens
// an empty window. In "OtherFirstLines" the text starts empty, the first two lines are skipped and
// "third" is appended, hence the leading line break; in "NoIdentifier" the line "more" is the
// second one and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Startup, NewsItem,
    ::testing::Values(
        // The service's "no news" never opens the window on a client that stored none.
        NewsCase{"ZeroWithoutStoredId", "", Reply::Ok("NewsID=0\r\nNews=nothing yet"), "nothing yet", false, ""},
        NewsCase{"ZeroAfterAnItem", "NewsID=5", Reply::Ok("NewsID=0\r\nNews="), "", true,
                 "[system]\r\nNewsID=0\r\n"},
        NewsCase{"OnlyAnIdentifier", "", Reply::Ok("NewsID=3"), "", true, "[system]\r\nNewsID=3\r\n"},
        NewsCase{"NoIdentifier", "", Reply::Ok("News=text\r\nmore"), "text", false, ""},
        // The first two lines are never appended, whatever they hold.
        NewsCase{"OtherFirstLines", "", Reply::Ok("a=1\r\nb=2\r\nthird"), "\nthird", false, ""},
        NewsCase{"StoredIdIsText", "NewsID=07", Reply::Ok("NewsID=7\r\nNews=x"), "x", true,
                 "[system]\r\nNewsID=7\r\n"},
        NewsCase{"HttpErrorKeepsTheMemo", "", Reply::Status(500, "NewsID=9\r\nNews=x"), kDesignMemo, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures ----

TEST_F(StartupInfo, AnHttpErrorSkipsOnlyItsOwnPart) {
  // With both values set all three exchanges are due, so the failure of the first can be seen not
  // to stop the other two.
  WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ndomainname=" + Scrambled("mail.example.cn"));
  // The error body holds a valid contact line. It must show up in the log but not on the label,
  // which keeps its design caption.
  server_->Enqueue(Reply::Status(500, "Qq=1"));
  server_->Enqueue(Reply::Ok("LastTime=2024-05-06 07:00:00"));
  server_->Enqueue(Reply::Ok("NewsID=0\r\nNews=hello"));
  auto w = CreateMainWindow();
  EXPECT_EQ(server_->Requests().size(), 3u);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(w->ContactUs->text(), "800012345");
  EXPECT_EQ(w->LastTime->text(), "2024-05-06 07:00:00");
  EXPECT_EQ(w->News->toPlainText(), "hello");
  const std::string log = LogText();
  EXPECT_NE(log.find(":Http Error Message: \r\nQq=1\r\n"), std::string::npos) << log;
}

namespace {

// The replies are queued in order of the exchanges, the last one being the failure. The request
// count includes the failing exchange, so it also says where start-up stopped.
struct BrokenCase {
  const char* name;
  std::vector<Reply> replies;
  std::size_t requests;
  const char* qq;        // ContactUs afterwards
  const char* lastTime;  // LastTime afterwards
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
};

class StartupBroken : public OnlineTest, public ::testing::WithParamInterface<BrokenCase> {};

}  // namespace

TEST_P(StartupBroken, ATransportFailureEndsTheRestAndReachesTheErrorReport) {
  WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ndomainname=" + Scrambled("mail.example.cn"));
  for (const Reply& r : GetParam().replies) server_->Enqueue(r);
  // Any exchange made after the failure would get this valid news item, which would open a window
  // and change the memo. Their absence below shows that start-up really stopped.
  server_->SetDefault(Reply::Ok("NewsID=4\r\nNews=x"));
  auto w = CreateMainWindow();

  EXPECT_EQ(server_->Requests().size(), GetParam().requests);
  const auto errors = BoxesOf(MessageBox::Kind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].caption, U("Sorvane 标准版"));
  EXPECT_FALSE(errors[0].text.isEmpty());
  // Together with the single error this rules out any other box, such as a second report for the
  // exchanges that were skipped.
  EXPECT_EQ(boxes_.size(), 1u);
  // What earlier exchanges delivered is kept; a later failure does not undo it.
  EXPECT_EQ(w->ContactUs->text(), GetParam().qq);
  EXPECT_EQ(w->LastTime->text(), GetParam().lastTime);
  EXPECT_TRUE(w->findChildren<TnewsF*>().empty());
  EXPECT_EQ(w->News->toPlainText(), U(kDesignMemo));
  // The window still opens as usual.
  w->show();
  // The failure is reported but not fatal: the window object is complete and can be shown.
  EXPECT_TRUE(w->isVisible());
}

// In "SecondDropped" the number 123 from the first reply stays on its label, while the broken
// monitoring reply leaves "-". In "ThirdHangsUp" the time has already been taken, so the label
// shows "2024" and only the news is lost.
INSTANTIATE_TEST_SUITE_P(
    Startup, StartupBroken,
    ::testing::Values(BrokenCase{"FirstHangsUp", {Reply::Hangup()}, 1, "800012345", "-"},
                      BrokenCase{"FirstNotHttp", {Reply::NotHttp()}, 1, "800012345", "-"},
                      BrokenCase{"SecondDropped",
                                 {Reply::Ok("Qq=123"), Reply::Dropped("LastTime=2024", 100)},
                                 2,
                                 "123",
                                 "-"},
                      BrokenCase{"ThirdHangsUp",
                                 {Reply::Ok("Qq=123"), Reply::Ok("LastTime=2024"), Reply::Hangup()},
                                 3,
                                 "123",
                                 "2024"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupInfo, RefusedConnectionMakesOneAttemptOnly) {
  // Has to be set before the window is created, because the exchanges run during its construction.
  ServiceEndpoint = server_->RefusingUrl("/Test/kt_pelto.php");
  WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ndomainname=" + Scrambled("mail.example.cn"));
  auto w = CreateMainWindow();
  EXPECT_EQ(BoxesOf(MessageBox::Kind::Error).size(), 1u);
  const std::string log = LogText();
  std::size_t visits = 0;
  // Counts the visit lines by moving one character past each hit. Domain and identifier are both
  // set, so three exchanges would be due; a single line shows that the first was neither retried
  // nor followed by the others.
  for (std::size_t at = log.find(":visit: "); at != std::string::npos; at = log.find(":visit: ", at + 1)) ++visits;
  EXPECT_EQ(visits, 1u) << log;
}
