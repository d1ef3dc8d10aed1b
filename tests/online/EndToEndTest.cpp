// The client end to end against the real service (sorvane-server), run as its own
// process on a loopback port with its own database: application, review,
// approval, a check, a schedule, and what later starts show.

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QThread>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/newsForm.h"
#include "notes/notes.h"
#include "tests/online/ServerFixture.h"

namespace {

struct AdminRun {
  int status = -1;
  QString out;
};

class EndToEnd : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Runs that the test queues ask a resolver on loopback where nothing
    // answers, never the machine's own resolver.
    // The schedule's clock reaches the coming Wednesday 09:00 (Asia/Shanghai,
    // UTC+8) about 25 seconds after the start: the schedule the test saves
    // then runs at its hour.
    const int64_t now = std::time(nullptr);
    int64_t slot = 0;
    for (int64_t day = (now + 8 * 3600) / 86400; slot == 0; ++day) {
      const int64_t at = day * 86400 - 8 * 3600 + 9 * 3600;
      if ((day + 3) % 7 == 2 && at > now + 60) slot = at;  // day 0 was a Thursday; 2: Wednesday
    }
    std::ostringstream settings;
    settings << "[service]\ntimezone = \"Asia/Shanghai\"\n[scheduler]\nclock_offset = " << slot - now - 25
             << "\nspread_minutes = 0\n[resolver]\naddress = \"127.0.0.1\"\nport = 9\n"
                "[checks]\nconnect_timeout = 2\nstep_timeout = 2\nrun_deadline = 10\n";
    ASSERT_NO_FATAL_FAILURE(StartServer(settings.str()));
  }

  // One administration command of the server on the same database.
  AdminRun Admin(QStringList args) {
    args << "--db" << db_;
    QProcess p;
    p.start(SORVANE_SERVER_EXE, args);
    AdminRun r;
    if (!p.waitForFinished(10000)) return r;
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    return r;
  }

  // Waits until the service has no run queued or under way.
  // Waits until a monitoring run of the service has ended.
  bool WaitMonitoringRun(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      const AdminRun runs = Admin({"runs", QString::fromStdString(id)});
      if (runs.status == 0 && runs.out.contains(QRegularExpression("  monitor  (done|failed)"))) return true;
      QThread::msleep(100);
    }
    return false;
  }

  QString Hint(const char* key) const { return GbkToQString(HintText(key)); }

  // The one box that came up since the last look.
  MessageBox::Request OnlyBox() {
    EXPECT_EQ(boxes_.size(), 1u);
    MessageBox::Request box = boxes_.empty() ? MessageBox::Request{} : boxes_.back();
    boxes_.clear();
    return box;
  }

};

}  // namespace

TEST_F(EndToEnd, ApplyGetApprovedCheckScheduleAndStartAgain) {
  Answer({MessageBox::Answer::Yes});
  std::string id;
  {
    auto w = CreateMainWindow();
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(w->findChildren<TnewsF*>().empty());  // the service has no news yet
    w->show();

    // First application: the service puts it under review.
    TypeParticulars(*w, {.user = "probe", .linkman = "张三"});
    Click(w->SaveInfo);
    EXPECT_TRUE(boxes_.empty());
    ASSERT_TRUE(NotesF->isVisible());
    EXPECT_EQ(NotesF->infor->text(), Hint("waiting_for_checking"));
    id = AppServiceID;
    ASSERT_FALSE(id.empty());
    NotesF->close();

    const AdminRun approve = Admin({"approve", QString::fromStdString(id)});
    ASSERT_EQ(approve.status, 0) << approve.out.toStdString();

    // Applying again finds it accepted.
    Click(w->SaveInfo);
    EXPECT_EQ(OnlyBox().text, Hint("register_accepted"));
    EXPECT_FALSE(NotesF->isVisible());
    EXPECT_EQ(w->windowTitle(), GbkToQString(AppProductName) + U(" - 服务编号: ") + QString::fromStdString(id));
    EXPECT_EQ(w->SaveInfo->text(), GbkToQString(GuiText("bnt_testnow")));

    // A check of three groups.
    w->V101->trigger();
    w->TestSend->setChecked(false);
    w->TestRecv->setChecked(false);
    Click(w->StartCheck);
    EXPECT_EQ(OnlyBox().text, Hint("check_queued"));

    // Weekly on Wednesday at 09:00.
    w->N4->trigger();
    w->isWeek->setChecked(true);
    w->WeekDay->setCurrentIndex(2);
    w->WeekTime->setCurrentIndex(9);
    Click(w->SaveMonitor);
    EXPECT_EQ(OnlyBox().text, Hint("monitor_saved"));
    EXPECT_EQ(w->LastTime->text(), "-");  // known from the next start on
  }

  // At the schedule's hour a monitoring run is queued and carried out; the
  // time it ended is what the next start shows.
  ASSERT_TRUE(WaitMonitoringRun(id)) << Admin({"runs", QString::fromStdString(id)}).out.toStdString();

  const AdminRun list = Admin({"list"});
  ASSERT_EQ(list.status, 0);
  EXPECT_TRUE(list.out.contains(QString::fromStdString(id) + "  approved  mail.example.cn")) << list.out.toStdString();
  EXPECT_TRUE(list.out.contains(U("contact 张三"))) << list.out.toStdString();
  EXPECT_TRUE(list.out.contains("monitoring on, weekly on Wed at 09:00")) << list.out.toStdString();
  EXPECT_TRUE(list.out.contains("checks requested: 1")) << list.out.toStdString();
  EXPECT_TRUE(list.out.contains("(DNS,SMTP,POP3)")) << list.out.toStdString();

  ASSERT_EQ(Admin({"news", U("系统维护通知\\n周六 02:00 至 04:00")}).status, 0);
  ASSERT_EQ(Admin({"contacts", "--qq", "800100200", "--msn", "help@msn.example", "--email", "help@example.cn",
                   "--phone", "010-88886666"})
                .status,
            0);

  // A new start shows what the service now holds.
  const QString news = U("系统维护通知\n周六 02:00 至 04:00");
  {
    auto w = CreateMainWindow();
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(w->windowTitle(), GbkToQString(AppProductName) + U(" - 服务编号: ") + QString::fromStdString(id));
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(w->LastTime->text()).hasMatch())
        << w->LastTime->text().toStdString();
    EXPECT_NE(w->LastTime->text(), "0000-00-00 00:00:00");
    EXPECT_EQ(w->ContactUs->text(), "800100200");
    EXPECT_EQ(w->msnsupport->text(), "help@msn.example");
    EXPECT_EQ(w->Support->text(), "help@example.cn");
    EXPECT_EQ(w->ContactPhone->text(), "010-88886666");
    EXPECT_EQ(w->News->toPlainText(), news);
    const auto windows = w->findChildren<TnewsF*>();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_EQ(windows[0]->news->toPlainText(), news);
    // The schedule came back from the settings.
    EXPECT_TRUE(w->isWeek->isChecked());
    EXPECT_EQ(w->WeekDay->currentIndex(), 2);
    EXPECT_EQ(w->WeekTime->currentIndex(), 9);
    EXPECT_FALSE(w->TestSend->isChecked());
  }

  // A third start: the same news only fills the memo.
  auto w = CreateMainWindow();
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(w->News->toPlainText(), news);
  EXPECT_TRUE(w->findChildren<TnewsF*>().empty());
  // The contacts were cached by the start before, the service still sends them.
  EXPECT_EQ(SupportQq, "800100200");
}
