#pragma once
// The window fixture with the real service: sorvane-server as a process of
// its own on a free loopback port, with its own database and settings file,
// and the program's real language file.

#include <QProcess>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>

#include "notes/notes.h"
#include "tests/online/OnlineFixture.h"

class ServerTest : public OnlineTest {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    AppExeName.clear();  // no version resource: the server offers none either
    db_ = QString::fromStdString(dir_->Path() + "/server.db");
    std::filesystem::create_directories(dir_->Path() + "/lang");
    std::filesystem::copy_file(SORVANE_SOURCE_DIR "/lang/ch.ini", dir_->Path() + "/lang/ch.ini");
  }

  void TearDown() override {
    delete NotesF;
    NotesF = nullptr;
    if (server_.state() != QProcess::NotRunning) {
      server_.terminate();
      server_.waitForFinished(15000);
    }
    OnlineTest::TearDown();
  }

  // Starts the server with these settings and points the client at it.
  // Call through ASSERT_NO_FATAL_FAILURE.
  void StartServer(const std::string& settings, QStringList options = {}) {
    const std::string config = dir_->Path() + "/server.toml";
    std::ofstream(config) << settings;
    server_.setProgram(SORVANE_SERVER_EXE);
    server_.setArguments(QStringList{"serve", "--port", "0", "--db", db_, "--config", QString::fromStdString(config)}
                         << options);
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    server_.start();
    ASSERT_TRUE(server_.waitForStarted(5000));
    const QRegularExpression listening("listening on (http://127\\.0\\.0\\.1:\\d+/Test/kt_pelto\\.php)");
    QString seen;
    QRegularExpressionMatch match;
    while (!(match = listening.match(seen)).hasMatch()) {
      ASSERT_TRUE(server_.waitForReadyRead(5000)) << seen.toStdString();
      seen += QString::fromUtf8(server_.readAllStandardOutput());
    }
    ServiceEndpoint = match.captured(1).toStdString();
    NotesF = new TNotesF;
  }

  QString db_;
  QProcess server_;
};
