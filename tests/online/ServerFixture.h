#pragma once
// The window fixture with the real service: sorvane-server as a process of
// its own on a free loopback port, with its own database and settings file,
// and the program's real language file.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "tests/online/OnlineFixture.h"
#include "tests/server/ServerProcess.h"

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
    server_.reset();  // stops it
    OnlineTest::TearDown();
  }

  // Starts the server with these settings and points the client at it.
  // Call through ASSERT_NO_FATAL_FAILURE.
  void StartServer(const std::string& settings, const std::vector<std::string>& options = {}) {
    const std::string config = dir_->Path() + "/server.toml";
    std::ofstream(config) << settings;
    std::vector<std::string> args{"--db", db_.toStdString(), "--config", config};
    args.insert(args.end(), options.begin(), options.end());
    try {
      server_ = std::make_unique<ServerProcess>(args);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    ServiceEndpoint = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/Test/kt_pelto.php";
    NotesF = new TNotesF;
  }

  QString db_;
  std::unique_ptr<ServerProcess> server_;
};
