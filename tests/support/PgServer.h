#pragma once
#include <sys/types.h>

#include <string>

// A private PostgreSQL 15 server for one test program: its own cluster in a
// temporary folder, listening on 127.0.0.1 and a free port only, password
// (SCRAM) login, fsync left on. It runs as our child so that it is stopped by
// its pid. As root it runs as the system user "postgres", which PostgreSQL
// demands; otherwise as the current user.
class PgServer {
 public:
  // Throws std::runtime_error when initdb is missing or the server does not
  // come up within 30 s. binDir is a parameter only so a test can see that
  // error.
  explicit PgServer(const std::string& binDir = "/usr/lib/postgresql/15/bin");
  // SIGTERM, at most 10 s, then SIGKILL; the folder is removed.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // postgresql://user:password@127.0.0.1:PORT/db; db "" is the database the
  // constructor made.
  std::string Url(const std::string& db = "") const;
  // A fresh, empty database; returns its URL.
  std::string NewDatabase();

  pid_t Pid() const { return pid_; }
  // The postmaster dies at once, as in a crash; its data stays.
  void Kill9();
  // Starts again on the same data and port, e.g. after Kill9 to see what a
  // crash kept.
  void Restart();

  int Port() const { return port_; }
  const std::string& Folder() const { return dir_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Database() const { return database_; }
  // The server's own output, for a failing test's message.
  std::string Log() const;

 private:
  void Start();
  void Stop();
  bool TryStart(std::string& why);
  std::string CreateDatabase();  // its name
  std::string DataDir() const { return dir_ + "/data"; }

  std::string binDir_;
  std::string dir_;
  std::string user_ = "sorvane";
  std::string password_;
  std::string database_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool running_ = false;
  bool dropPrivileges_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int databases_ = 0;
};
