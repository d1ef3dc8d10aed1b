// A start as the user sees it: the waiting window when the service is slow,
// its Cancel, none on a fast start, and boxes placed over the main window.

#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <functional>

#include "tests/online/OnlineFixture.h"

using namespace std::chrono_literals;

namespace {

QDialog* WaitingWindow() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == "ConnectingWindow") return qobject_cast<QDialog*>(top);
  }
  return nullptr;
}

// Counts how often the waiting window is shown, whoever shows it, and notes
// whether it was up when a news window came.
class ShowCounter : public QObject {
 public:
  ShowCounter() { qApp->installEventFilter(this); }
  ~ShowCounter() override { qApp->removeEventFilter(this); }
  int shows = 0;
  int newsWindows = 0;
  bool upAtNews = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    if (watched->objectName() == "ConnectingWindow") ++shows;
    if (watched->objectName() == "newsF") {
      ++newsWindows;
      QDialog* window = WaitingWindow();
      upAtNews = upAtNews || (window && window->isVisible());
    }
    return false;
  }
};

const char* const kWaitLanguage =
    "[PRODUCT]\r\nproductname=Sorvane 标准版 V%s\r\n"
    "[HINT]\r\nhint=提示\r\nconnecting_to_service=正在连接服务……\r\n"
    "new_version=发现新版本 %s\r\n";

}  // namespace

using SlowStart = OnlineTest;

TEST_F(SlowStart, SilentServiceShowsTheWindowAndCancelEndsTheStartUpExchanges) {
  const struct {
    const char* name;
    std::function<void(QDialog*)> cancel;
  } ways[] = {
      {"CancelButton",
       [](QDialog* window) {
         auto* box = window->findChild<QDialogButtonBox*>();
         Click(box->button(QDialogButtonBox::Cancel));
       }},
      {"Escape", [](QDialog* window) { QTest::keyClick(window, Qt::Key_Escape); }},
      {"CloseBox", [](QDialog* window) { window->close(); }},
  };
  WriteLanguage(kWaitLanguage);
  WriteSettings("serviceid=" + Scrambled("S-7") + "\r\ndomainname=" + Scrambled("example.cn"));
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    server_->Clear();
    boxes_.clear();
    std::filesystem::remove_all(dir_->Path() + "/logs");
    dir_->MakeDir("logs");
    server_->Enqueue(Reply::Silent());

    QElapsedTimer clock;
    qint64 shownAfter = -1;
    QString title, product, text, button;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QDialog* window = WaitingWindow();
      if (!window || !window->isVisible()) return;
      poll.stop();
      shownAfter = clock.elapsed();
      title = window->windowTitle();
      product = window->findChild<QLabel*>("product")->text();
      text = window->findChild<QLabel*>("text")->text();
      button = window->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->text();
      EXPECT_TRUE(window->isModal());
      way.cancel(window);
    });
    clock.start();
    poll.start();
    auto w = CreateMainWindow();
    const qint64 created = clock.elapsed();
    poll.stop();

    EXPECT_GE(shownAfter, 900);
    EXPECT_LT(shownAfter, 3000);
    EXPECT_LT(created, shownAfter + 3000) << "Cancel did not end the wait";
    EXPECT_EQ(title, QString::fromStdString("Sorvane 标准版 V" + version_));
    EXPECT_EQ(product, title);
    EXPECT_EQ(text, U("正在连接服务……"));
    EXPECT_EQ(button, U("取消"));
    // The rest of the start-up exchanges are skipped, without an error box.
    EXPECT_EQ(server_->Requests().size(), 1u);
    EXPECT_TRUE(boxes_.empty());
    const std::string log = LogText();
    EXPECT_NE(log.find("Start-up exchanges cancelled by the user"), std::string::npos) << log;
    EXPECT_EQ(log.find("Http response"), std::string::npos);
    // Gone with the start-up.
    EXPECT_EQ(WaitingWindow(), nullptr);

    // The window opens as usual, and the next exchange is not cancelled.
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_EQ(w->LastTime->text(), "-");
    w->N7->trigger();
    EXPECT_EQ(server_->Requests().size(), 2u);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, U("register_http_error"));
    EXPECT_EQ(WaitingWindow(), nullptr);
  }
}

TEST_F(SlowStart, FastStartNeverShowsTheWindow) {
  ShowCounter counter;
  server_->SetDefault(Reply::Ok("NewsID=5\r\nNews=hello"));
  auto w = CreateMainWindow();
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(counter.shows, 0);
  EXPECT_EQ(LogText().find("cancelled"), std::string::npos);
}

TEST_F(SlowStart, WindowClosesBeforeTheVersionQuestionAndTheNewsWindow) {
  WriteLanguage(kWaitLanguage);
  ShowCounter counter;
  server_->Enqueue(Reply::Ok("version=99.0\r\nQq=1").After(1500ms));
  server_->Enqueue(Reply::Ok("NewsID=8\r\nNews=slow news").After(1500ms));
  std::vector<bool> upAtBox;
  MessageBox::SetHook([&](const MessageBox::Request& request) {
    boxes_.push_back(request);
    QDialog* window = WaitingWindow();
    upAtBox.push_back(window && window->isVisible());
    return MessageBox::Answer::No;
  });
  auto w = CreateMainWindow();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, U("发现新版本 99.0"));
  EXPECT_EQ(upAtBox, std::vector<bool>{false});
  // Shown during the slow version reply, and again during the slow news.
  EXPECT_EQ(counter.shows, 2);
  EXPECT_EQ(counter.newsWindows, 1);
  EXPECT_FALSE(counter.upAtNews);
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(w->News->toPlainText(), "slow news");
  EXPECT_EQ(LogText().find("cancelled"), std::string::npos);
}

// Boxes that creation shows are owned by a main window that already has its
// place, centred on the screen, so they are centred where it will appear.
TEST_F(SlowStart, MainWindowIsPlacedBeforeCreationShowsABox) {
  server_->Enqueue(Reply::Ok("version=99.0"));
  QRect ownerAtBox;
  MessageBox::SetHook([&](const MessageBox::Request& request) {
    boxes_.push_back(request);
    if (request.owner) ownerAtBox = request.owner->geometry();
    return MessageBox::Answer::No;
  });
  auto w = CreateMainWindow();
  ASSERT_EQ(boxes_.size(), 1u);
  ASSERT_EQ(boxes_[0].owner, w.get());
  const QPoint screenCentre = w->screen()->availableGeometry().center();
  EXPECT_LE((ownerAtBox.center() - screenCentre).manhattanLength(), 2);
  EXPECT_EQ(ownerAtBox.size(), w->size());
  EXPECT_EQ(w->geometry(), ownerAtBox);
}
