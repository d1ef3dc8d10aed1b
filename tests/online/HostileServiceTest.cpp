// A service that sends markup, broken bytes, huge replies and links that try
// to be something else: everything is shown literally, nothing crashes, and
// only the program's own links reach the desktop.

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <chrono>

#include "app/newsForm.h"
#include "notes/notes.h"
#include "exchange/HttpClient.h"
#include "tests/online/OnlineFixture.h"

using namespace std::string_literals;

namespace {

// Every widget that shows a value from the service, and the raw text it must show.
void ExpectLiteral(const QLabel* label, const std::string& gbk) {
  SCOPED_TRACE(label->objectName().toStdString());
  EXPECT_EQ(label->text(), GbkToQString(gbk));
  // Matching text alone proves little, because a label that detects its format returns the same
  // text() and still renders the tags. The PlainText check is what shows the markup stays inert.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

class HostileService : public OnlineTest {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    // The stored service number matches the ServiceID=S-7 that the tests' replies carry. Settings
    // go to disk here, before a test body creates its window.
    WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ndomainname=" + Scrambled("mail.example.cn"));
  }
  void TearDown() override {
    // NotesF is a global that outlives the test, so it is reset to null after the delete to keep
    // the next test from meeting a dangling pointer. Tests that never create the window delete a
    // null pointer, which does nothing.
    delete NotesF;
    NotesF = nullptr;
    OnlineTest::TearDown();
  }

  // Fills page 0 so that an application needs no question, and applies.
  void Apply(TMonitorStd& w, const Reply& reply) {
    TypeParticulars(w, {.user = "test"});
    // The reply has to be queued before the click that sends the application. Clearing boxes_ as
    // well means a caller's count covers this application alone.
    server_->Enqueue(reply);
    boxes_.clear();
    Answer({MessageBox::Answer::Yes});  // the changed particulars
    Click(w.SaveInfo);
  }
};

}  // namespace

TEST_F(HostileService, MarkupInEveryShownValueStaysText) {
  WriteLanguage(kLanguage);
  const std::string qq = "<b>10086</b>";
  const std::string msn = "<a href=\"http://evil.example/\">msn</a>";
  const std::string email = "<img src=\"file:///etc/passwd\">";
  const std::string phone = "<i>010</i>&amp;<br>";
  const std::string version = "<b>9</b><script>x</script>";
  const std::string lastTime = "<font color=red>2024</font>";
  const std::string news = "<h1>大</h1>\r\n<a href=\"http://evil.example/\">click</a>\r\n<img src=x>";
  // The start makes three exchanges, and the queued replies serve them in this order: version and
  // contacts, last check time, news. Swapping two of them would put the values where the client
  // does not look for them.
  server_->Enqueue(Reply::Ok("version=" + version + "\r\nQq=" + qq + "\r\nMsn=" + msn + "\r\nEmail=" + email +
                             "\r\nPhone=" + phone));
  server_->Enqueue(Reply::Ok("LastTime=" + lastTime));
  server_->Enqueue(Reply::Ok("NewsID=1\r\nNews=" + G(news.c_str())));
  auto w = CreateMainWindow();

  ExpectLiteral(w->ContactUs, qq);
  ExpectLiteral(w->msnsupport, msn);
  ExpectLiteral(w->Support, email);
  ExpectLiteral(w->ContactPhone, phone);
  ExpectLiteral(w->LastTime, lastTime);
  // QPlainTextEdit hands its text back with bare \n between lines, so the CRLFs of the sent news
  // are folded before comparing.
  QString memo = U(news.c_str());
  memo.replace("\r\n", "\n");
  EXPECT_EQ(w->News->toPlainText(), memo);
  const auto windows = w->findChildren<TnewsF*>();
  ASSERT_EQ(windows.size(), 1);
  EXPECT_EQ(windows[0]->news->toPlainText(), memo);
  ASSERT_EQ(boxes_.size(), 1u);
  // The version string is embedded between two fixed GBK pieces, and its tags must come through
  // unaltered.
  EXPECT_EQ(boxes_[0].text, GbkToQString(G("发现新版本 ") + version + G("，是否现在下载？")));

  // The notice window shows the same contacts.
  NotesF = new TNotesF;
  server_->Clear();
  Apply(*w, Reply::Ok("ServiceID=S-7\r\nOptMsg=waiting_for_checking"));
  ASSERT_TRUE(NotesF->isVisible());
  ExpectLiteral(NotesF->qq, qq);
  ExpectLiteral(NotesF->msn, msn);
  ExpectLiteral(NotesF->Phone, phone);
  EXPECT_EQ(NotesF->infor->textFormat(), Qt::PlainText);

  // Message keys that the language file lacks stand in as their own text.
  const std::string optMsg = "<a href=\"http://evil.example/\">ok</a>";
  Apply(*w, Reply::Ok("ServiceID=S-7\r\nOptMsg=" + optMsg));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::Information);
  EXPECT_EQ(boxes_[0].text, GbkToQString(optMsg));
  // Only the part of the error value in front of '#' becomes the box text: "<img
  // src=x>#<b>detail</b>" shows "<img src=x>".
  Apply(*w, Reply::Ok("ServiceID=S-7\r\nerror=<img src=x>#<b>detail</b>"));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "<img src=x>");
}

// With the hook removed, Show opens a real QMessageBox and blocks in its own event loop. The box
// can therefore be inspected and closed only from a timer that runs inside that loop.
TEST_F(HostileService, RealMessageBoxesShowMarkupAsText) {
  MessageBox::SetHook({});
  const QString text = "<b>bold</b> <a href=\"http://evil.example/\">link</a> <img src=x>";
  QString shown;
  // Starts at the wrong value on purpose: if the label is never found, the PlainText expectation
  // at the end fails instead of passing unnoticed.
  Qt::TextFormat format = Qt::RichText;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Ticks that arrive before the box is up find no modal message box and just wait for the next
    // one.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    poll.stop();
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
      shown = label->text();
      format = label->textFormat();
    }
    // Clicking No ends the modal loop, and also gives Show a definite answer to map back.
    box->button(QMessageBox::No)->click();
  });
  // Must be started before Show, which does not return until the box is closed.
  poll.start(10);
  EXPECT_EQ(MessageBox::Show(nullptr, MessageBox::Kind::YesNo, QStringToGbk(text), "hint"), MessageBox::Answer::No);
  EXPECT_EQ(shown, text);
  EXPECT_EQ(format, Qt::PlainText);
}

// ---- Broken and huge replies ----

namespace {

struct BrokenReply {
  const char* name;
  std::string body;  // every start-up exchange gets it
  // Without this, googletest would print the parameter's content itself; bodies here run to
  // megabytes and contain unprintable bytes, so the name alone is written.
  friend void PrintTo(const BrokenReply& c, std::ostream* os) { *os << c.name; }
};

class HostileReplies : public HostileService, public ::testing::WithParamInterface<BrokenReply> {};

std::string ManyLines(std::size_t n) {
  std::string out = "NewsID=1\r\nNews=first\r\n";
  for (std::size_t i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

const std::string kMegabyte(1024 * 1024, 'a');

}  // namespace

TEST_P(HostileReplies, AreTakenWithoutACrash) {
  server_->SetDefault(Reply::Ok(GetParam().body));
  QElapsedTimer clock;
  clock.start();
  {
    auto w = CreateMainWindow();
    // Three requests mean that a malformed body does not cut the start short, in contrast to an
    // oversized reply, after which only one request is made.
    EXPECT_EQ(server_->Requests().size(), 3u);
    EXPECT_TRUE(boxes_.empty());
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    // Showing each page makes its widgets lay out and paint the broken values, which merely
    // creating the window might not do.
    for (QAction* page : {w->N11, w->N4, w->N5}) {
      page->trigger();
      QApplication::processEvents();
    }
    // The bytes are kept as they came.
    const TStringList reply = SplitReply(GetParam().body);
    // The expected values come from the program's own reply parser, so this checks that the
    // globals hold exactly the parsed bytes, with no conversion in between.
    EXPECT_EQ(SupportQq, GetValueByKey("Qq", reply));
    EXPECT_EQ(SupportMsn, GetValueByKey("Msn", reply));
  }
  // A second start reads what the first one stored.
  server_->Clear();
  // Every exchange now fails, so the second start gets no fresh values and has to work with the
  // settings the first one wrote.
  server_->SetDefault(Reply::Status(500));
  auto again = CreateMainWindow();
  EXPECT_EQ(server_->Requests().size(), 3u);
  EXPECT_TRUE(boxes_.empty());
  // Word wrap of one long line once took minutes here.
  EXPECT_LT(clock.elapsed(), 30000);
}

// The s suffix keeps the NUL bytes, where a plain literal would end at the first one. An octal
// escape takes at most three digits, so "1\0002" is '1', NUL, '2' and "\0007" is NUL, '7'. In
// InvalidGbk, 0x81 right before a line end is a lead byte without its second byte. The name
// becomes part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Startup, HostileReplies,
    ::testing::Values(
        BrokenReply{"NulBytes", "Qq=1\0002\r\nMsn=\0\r\nLastTime=\0\0\r\nNewsID=\0007\r\nNews=a\0b\r\n\0"s},
        BrokenReply{"InvalidGbk", "Qq=\x81\r\nMsn=\xff\xfe\x80\r\nEmail=\x81\x30\r\nLastTime=\xa1\r\n"
                                  "NewsID=\xfe\r\nNews=\x80\x81\x82\xff"},
        BrokenReply{"HundredThousandLines", ManyLines(100000)},
        BrokenReply{"MegabyteLines", "Qq=" + kMegabyte + "\r\nNewsID=" + kMegabyte + "\r\nNews=" + kMegabyte},
        BrokenReply{"OnlyLineEnds", std::string(100000, '\n') + "Qq=1\r\r\r" + std::string(100000, '\r')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileService, NewsOfManyLinesReachesMemoAndWindowWhole) {
  // The first two exchanges fail, which does not stop the start, so the third still fetches the
  // news.
  server_->Enqueue(Reply::Status(500));
  server_->Enqueue(Reply::Status(500));
  server_->Enqueue(Reply::Ok(ManyLines(100000)));
  auto w = CreateMainWindow();
  // 100001 is "first" plus the 100000 numbered lines; the final line end adds no empty block.
  EXPECT_EQ(w->News->blockCount(), 100001);
  EXPECT_TRUE(w->News->toPlainText().endsWith("line 99999"));
  ASSERT_EQ(w->findChildren<TnewsF*>().size(), 1);
  EXPECT_EQ(w->findChildren<TnewsF*>()[0]->news->blockCount(), 100001);
}

TEST_F(HostileService, InvalidGbkBytesAreStoredAsTheyCame) {
  server_->Enqueue(Reply::Ok("Qq=\x81\x20\xff\r\nEmail=a\x80"));
  auto w = CreateMainWindow();
  EXPECT_EQ(SupportQq, "\x81\x20\xff");
  EXPECT_FALSE(w->ContactUs->text().isEmpty());
  const std::string settings = dir_->ReadFile("velmar.ini");
  // A round trip through Unicode would replace the invalid bytes, so the stored value must equal
  // the encoding of the raw ones. The trailing CRLF in the search makes sure that nothing follows
  // the value.
  EXPECT_NE(settings.find("s_qq=" + EncodeStr("\x81\x20\xff") + "\r\n"), std::string::npos);
  EXPECT_NE(settings.find("s_email=" + EncodeStr("a\x80") + "\r\n"), std::string::npos);
}

namespace {

struct OversizeCase {
  const char* name;
  Reply reply;
  // Whether the client is expected to reject the reply because of its size.
  bool refused;
  friend void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }
};

class OversizeReply : public HostileService, public ::testing::WithParamInterface<OversizeCase> {};

// Pads or cuts to exactly size bytes. The 7 bytes of "Qq=77\r\n" stay whole for any size from 7
// up, so a reply that was wrongly accepted would bring in a recognisable contact.
std::string Sized(std::size_t size) {
  std::string body = "Qq=77\r\n";
  body.resize(size, 'x');
  return body;
}

}  // namespace

TEST_P(OversizeReply, BeyondTheLimitIsATransportFailure) {
  auto w = CreateMainWindow();
  server_->Clear();
  boxes_.clear();
  server_->Enqueue(GetParam().reply);
  w->N7->trigger();
  // A reply of exactly the limit must raise no error box; the rest of the test concerns refused
  // replies only.
  if (!GetParam().refused) {
    EXPECT_EQ(BoxesOf(MessageBox::Kind::Error).size(), 0u);
    return;
  }
  const auto errors = BoxesOf(MessageBox::Kind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].caption, U("Sorvane 标准版"));
  EXPECT_EQ(boxes_.size(), 1u);  // neither "no_new_version" nor "register_http_error"
  EXPECT_EQ(LogText().find("checkversion: failed!"), std::string::npos);

  // At start the same reply ends the start-up information there.
  w.reset();
  boxes_.clear();
  server_->Clear();
  server_->Enqueue(GetParam().reply);
  // Later requests would get a good reply, so a count of one shows that the client itself stopped
  // after the refused exchange.
  server_->SetDefault(Reply::Ok("NewsID=3\r\nNews=x\r\nLastTime=1"));
  auto again = CreateMainWindow();
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(BoxesOf(MessageBox::Kind::Error).size(), 1u);
  // The label does not show the 77 from the refused body, and below no s_qq entry may have reached
  // the settings.
  EXPECT_EQ(again->ContactUs->text(), "800012345");
  EXPECT_FALSE(dir_->ReadFile("velmar.ini").find("s_qq") != std::string::npos);
}

// The cases sit on both sides of the boundary: exactly the limit passes, one byte more does not.
// The raw HTTP/1.0 reply has no Content-Length, so its excess shows only while the body is being
// read, not from the headers.
INSTANTIATE_TEST_SUITE_P(
    Limit, OversizeReply,
    ::testing::Values(
        OversizeCase{"AtTheLimit", Reply::Ok(Sized(HttpClient::kMaxReplyBytes)), false},
        OversizeCase{"AnnouncedOneByteMore", Reply::Ok(Sized(HttpClient::kMaxReplyBytes + 1)), true},
        OversizeCase{"UnannouncedOneByteMore",
                     Reply::NotHttp("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" +
                                    Sized(HttpClient::kMaxReplyBytes + 1)),
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Links built from service values ----

namespace {

// Stands in for the desktop's handlers of the schemes.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  // QDesktopServices invokes the handler by name, so this must remain a slot called open, matching
  // the string given to setUrlHandler.
  void open(const QUrl& url) { urls.push_back(url); }
};

// Includes schemes the program must not open, so that a link that slips through lands in the
// catcher and is noticed.
const char* const kSchemes[] = {"http", "https", "mailto", "tencent", "msnim", "file",
                                "javascript", "smb", "ftp", "data", "calc"};

}  // namespace

TEST_F(HostileService, LinksFromServiceValuesOnlyEverAreTheProgramsOwnLinks) {
  const std::string qq = "1 & rm -rf /";
  const std::string email = "x@y?subject=a\" ; calc";
  const std::string msn = "file:///etc/passwd";
  server_->Enqueue(Reply::Ok("Qq=" + qq + "\r\nEmail=" + email + "\r\nMsn=" + msn));
  auto w = CreateMainWindow();
  w->show();
  w->N11->trigger();

  const std::vector<std::pair<QWidget*, std::string>> expected = {
      {w->ContactUs, "tencent://message/?uin=1 & rm -rf /"},
      {w->Support, "mailto:x@y?subject=a\" ; calc?subject=support_subject"},
      {w->msnsupport, "msnim:chat?contact=file:///etc/passwd"},
  };
  for (const auto& [label, link] : expected) Click(label);
  ASSERT_EQ(shells_.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(Shell::LinkOf(shells_[i].request), expected[i].second);
  }
  EXPECT_EQ(shells_[0].request.file, expected[0].second);
  EXPECT_EQ(shells_[1].request.file, expected[1].second);
  // The msnim link travels as the parameter of IEXPLORE.EXE rather than as the file, so LinkOf has
  // to look in both places.
  EXPECT_EQ(shells_[2].request.file, "IEXPLORE.EXE");
  EXPECT_EQ(shells_[2].request.parameters, std::optional<std::string>(expected[2].second));

  // Without the hook the links go to the desktop's URL handlers, whole and unchanged.
  UrlCatcher catcher;
  for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &catcher, "open");
  Shell::SetHook({});
  for (const auto& [label, link] : expected) Click(label);
  // Handlers are removed before the assertions, because a failed ASSERT returns at once and would
  // leave them pointing at the destroyed local catcher.
  for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
  ASSERT_EQ(catcher.urls.size(), expected.size());
  const char* schemes[] = {"tencent", "mailto", "msnim"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(catcher.urls[i].scheme(), schemes[i]);
    // Encoding turns a space into %20, for example; decoding undoes that, so the comparison is
    // with the link as it was built.
    EXPECT_EQ(QUrl::fromPercentEncoding(catcher.urls[i].toEncoded()), QString::fromStdString(expected[i].second));
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(HostileService, OnlyAllowedSchemesEverReachTheDesktop) {
  using R = Shell::Request;
  const auto open = [](std::string file, std::optional<std::string> params = std::nullopt) {
    return R{"Open", std::move(file), std::move(params), std::nullopt, Shell::ShowMode::Maximized};
  };
  // LinkOf answers with an empty string for each of these. The scheme must stand at the very
  // start, so the leading space spoils an otherwise good https link. For IEXPLORE.EXE the
  // parameter decides, and a missing or empty one is refused too.
  const R refused[] = {
      open("file:///etc/passwd"),
      open("FILE:///etc/passwd"),
      open("javascript:alert(1)"),
      open("smb://host/share"),
      open("data:text/html,<b>x</b>"),
      open("/bin/sh"),
      open("sh -c 'calc'"),
      open("calc.exe"),
      open(" https://www.sorvane.example/"),
      open("1 & rm -rf /"),
      open(""),
      open("IEXPLORE.EXE", "file:///etc/passwd"),
      open("iexplore.exe", "javascript:alert(1)"),
      open("IEXPLORE.EXE"),
      open("IEXPLORE.EXE", ""),
  };
  for (const R& r : refused) EXPECT_EQ(Shell::LinkOf(r), "") << r.file << " " << r.parameters.value_or("-");

  const std::pair<R, std::string> allowed[] = {
      {open("https://www.sorvane.example/?From=Pelto"), "https://www.sorvane.example/?From=Pelto"},
      {open("HTTP://www.sorvane.example/"), "HTTP://www.sorvane.example/"},
      {open("mailto:?subject=x"), "mailto:?subject=x"},
      {open("tencent://message/?uin="), "tencent://message/?uin="},
      {open("IEXPLORE.EXE", "msnim:chat?contact="), "msnim:chat?contact="},
  };
  for (const auto& [r, link] : allowed) EXPECT_EQ(Shell::LinkOf(r), link) << r.file;

  // The real open hands nothing refused to any handler.
  UrlCatcher catcher;
  for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &catcher, "open");
  Shell::SetHook({});
  // The same requests now go through Open itself, since the checks above cover only what LinkOf
  // decides.
  for (const R& r : refused) Shell::Open(nullptr, r);
  for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
  EXPECT_TRUE(catcher.urls.empty());
}

#include "HostileServiceTest.moc"
