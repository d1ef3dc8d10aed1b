// Single instance across real processes: a first instance runs as a child
// process; the second start runs here.

#include <stdlib.h>

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <sstream>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/Program.h"
#include "app/mainstd.h"
#include "notes/notes.h"
#include "exchange/Outcome.h"
#include "tests/ui/UiFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool WaitForFile(const fs::path& file, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

class ProgramStart : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // A folder of our own for the lock file and the socket, so no other
    // instance on this desktop takes part.
    std::string pattern = "/tmp/sorvane-inst-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    runtime_ = pattern;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name, runtime_.c_str(), 1);
    }
  }

  void TearDown() override {
    for (auto& child : children_) {
      child->kill();
      child->waitForFinished();
    }
    children_.clear();
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(runtime_, ec);
    UiTest::TearDown();
  }

  // Starts a first instance in the working directory; its markers go to a folder of their own.
  QProcess* StartFirst(const std::string& tag) {
    const fs::path markers = fs::path(runtime_) / tag;
    fs::create_directories(markers);
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child->setProcessEnvironment(env);
    child->setWorkingDirectory(QString::fromStdString(dir_->Path()));
    child->setProcessChannelMode(QProcess::ForwardedChannels);
    child->start(SORVANE_INSTANCE_CHILD,
                 {QString::fromStdString(markers.string()), QString::fromStdString(ServiceEndpoint)});
    EXPECT_TRUE(child->waitForStarted(10000));
    children_.push_back(std::move(child));
    return children_.back().get();
  }

  fs::path Marker(const std::string& tag, const char* name) const { return fs::path(runtime_) / tag / name; }

  int RunSecondStart() {
    static char name[] = "sorvane";
    static char* argv[] = {name, nullptr};
    return ProgramMain(1, argv);
  }

  std::string runtime_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<std::unique_ptr<QProcess>> children_;
};

struct SecondStartCase {
  const char* name;
  const char* language;  // nullptr: none
  const char* caption;
  const char* text;
};

void PrintTo(const SecondStartCase& c, std::ostream* os) { *os << c.name; }

class ProgramSecondStart : public ProgramStart, public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(ProgramSecondStart, ShowsItsBoxThenRaisesTheFirstAndEnds) {
  const SecondStartCase& c = GetParam();
  if (c.language) WriteLanguage(c.language);
  StartFirst("first");
  ASSERT_TRUE(WaitForFile(Marker("first", "ready"), 30s)) << "the first instance did not come up";

  bool raisedBeforeBoxClosed = true;
  MessageBox::SetHook([&](const MessageBox::Request& request) {
    boxes_.push_back(request);
    // The first instance must not come to the front while the box is up.
    std::this_thread::sleep_for(300ms);
    raisedBeforeBoxClosed = fs::exists(Marker("first", "raised"));
    return MessageBox::Answer::Ok;
  });
  EXPECT_EQ(RunSecondStart(), 0);

  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, MessageBox::Kind::Information);
  EXPECT_EQ(boxes_[0].caption, U(c.caption));
  EXPECT_EQ(boxes_[0].text, U(c.text));
  EXPECT_EQ(boxes_[0].owner, nullptr);
  EXPECT_FALSE(raisedBeforeBoxClosed);
  EXPECT_TRUE(WaitForFile(Marker("first", "raised"), 10s));
  // No window of ours came up in the second start.
  EXPECT_EQ(NotesF, nullptr);
  for (QWidget* top : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TMonitorStd*>(top), nullptr);
  EXPECT_FALSE(children_[0]->waitForFinished(200)) << "the first instance ended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramSecondStart,
    ::testing::Values(SecondStartCase{"NoLanguageFile", nullptr, "hint", "program_is_already_run"},
                      SecondStartCase{"LanguageFile",
                                      "[HINT]\r\nhint=提示\r\nprogram_is_already_run=程序已经在运行！\r\n", "提示",
                                      "程序已经在运行！"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramStart, StartAfterTheFirstWasKilledRunsAsFirst) {
  QProcess* first = StartFirst("first");
  ASSERT_TRUE(WaitForFile(Marker("first", "ready"), 30s));
  first->kill();  // SIGKILL: no clean-up of its own
  ASSERT_TRUE(first->waitForFinished(10000));

  StartFirst("next");
  EXPECT_TRUE(WaitForFile(Marker("next", "ready"), 30s)) << "the next start did not run as a first instance";
  EXPECT_FALSE(fs::exists(Marker("next", "boxes")));
}

TEST_F(ProgramStart, NoticeWindowIsASecondaryWindowOfTheMainWindow) {
  TMonitorStd* seenMain = nullptr;
  // Runs once the main window is up (timers also fire during start-up's exchanges).
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* w = qobject_cast<TMonitorStd*>(top); w && w->isVisible()) seenMain = w;
    }
    if (!seenMain || !NotesF) return;
    poll.stop();
    TMonitorStd* w = seenMain;
    EXPECT_EQ(NotesF->parentWidget(), w);
    EXPECT_EQ(NotesF->windowType(), Qt::Dialog);
    EXPECT_FALSE(NotesF->isVisible());

    ShowOutcome(w, nullptr, {"OptMsg=waiting_for_checking"});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(NotesF));
    // The window manager keeps it above its owner and off the task bar.
    ASSERT_NE(NotesF->windowHandle(), nullptr);
    EXPECT_EQ(NotesF->windowHandle()->transientParent(), w->windowHandle());
    EXPECT_FALSE(NotesF->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    const QPoint place = NotesF->pos();

    // The user goes back to the main window, which stays usable; the next
    // outcome refills the notice where it stands.
    w->activateWindow();
    w->N4->trigger();
    EXPECT_EQ(w->Pages->currentWidget(), w->PageMonitor);
    ShowOutcome(w, nullptr, {"OptMsg=register_refused"});
    EXPECT_TRUE(NotesF->isVisible());
    EXPECT_EQ(NotesF->infor->text(), "register_refused");
    EXPECT_EQ(NotesF->pos(), place);

    // Minimised with its owner, a new outcome brings it back.
    NotesF->showMinimized();
    ShowOutcome(w, nullptr, {"OptMsg=waiting_for_checking"});
    EXPECT_FALSE(NotesF->isMinimized());
    EXPECT_TRUE(NotesF->isVisible());
    w->close();
  });
  poll.start();
  EXPECT_EQ(RunSecondStart(), 0);
  EXPECT_NE(seenMain, nullptr);
  EXPECT_EQ(NotesF, nullptr);
}

// The program reads no options: what Qt would take from the command line
// has no effect, and the platform plugin still follows QT_QPA_PLATFORM.
TEST_F(ProgramStart, CommandLineOptionsChangeNothing) {
  auto run = [&](const QStringList& args) {
    const fs::path report = fs::path(runtime_) / "report";
    fs::remove(report);
    dir_->WriteFile("red.qss", "QWidget { background: red; }");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("SORVANE_ARGS_REPORT", QString::fromStdString(report.string()));
    env.insert("SORVANE_ARGS_SERVICE", QString::fromStdString(ServiceEndpoint));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(QString::fromStdString(dir_->Path()));
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(SORVANE_ARGS_CHILD, args);
    EXPECT_TRUE(child.waitForStarted(10000));
    if (!child.waitForFinished(60000)) child.kill();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  const std::string plain = run({});
  ASSERT_NE(plain.find("platform=offscreen\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("arguments=\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("direction=ltr\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("stylesheet=\n"), std::string::npos) << plain;

  const QStringList options[] = {
      {"-reverse"},
      {"-stylesheet", "red.qss"},
      {"-stylesheet=red.qss", "-style", "windows"},
      {"-platform", "nosuchplatform"},
      {"--", "anything", "-qwindowtitle", "other"},
  };
  for (const QStringList& args : options) EXPECT_EQ(run(args), plain) << args.join(' ').toStdString();
}
