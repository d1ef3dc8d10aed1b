// Single instance across real processes: a first instance runs as a child
// process; the second start runs here.

#include <stdlib.h>

#include <QApplication>
#include <QProcess>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/Program.h"
#include "app/mainstd.h"
#include "notes/notes.h"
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
