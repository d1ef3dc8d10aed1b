// The private PostgreSQL server that the store's tests run against.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/PgServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

Conn Login(const PgServer& pg, const std::string& password, const std::string& db) {
  std::string port = std::to_string(pg.Port());
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", "sslmode", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), pg.User().c_str(), password.c_str(), db.c_str(), "10",
                          "disable", nullptr};
  return Conn(PQconnectdbParams(keys, values, 0));
}

Conn Open(const std::string& url) {
  Conn c(PQconnectdb(url.c_str()));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << url << ": " << PQerrorMessage(c.get());
  return c;
}

// The first value of the first row, or the error.
std::string One(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
    out = PQgetvalue(r, 0, 0);
  else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
    out = "error: " + std::string(PQresultErrorMessage(r));
  PQclear(r);
  return out;
}

const char kUserRelations[] =
    "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')";

// Running, not counting zombies: PID 1 reaps orphans late here.
bool Running(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool ConnectionRefused(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// A live process working in the folder: the server's children have it as their cwd.
std::optional<pid_t> ProcessIn(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    auto cwd = fs::read_symlink(e.path() / "cwd", ec2).string();
    pid_t pid = std::stoi(name);
    if (!ec2 && cwd.rfind(folder, 0) == 0 && Running(pid)) return pid;
  }
  return std::nullopt;
}

void ExpectNothingLeft(pid_t pid, int port, const std::string& folder) {
  EXPECT_FALSE(Running(pid)) << "postmaster " << pid;
  EXPECT_TRUE(ConnectionRefused(port)) << "port " << port;
  EXPECT_FALSE(fs::exists(folder)) << folder;
  auto stray = ProcessIn(folder);
  EXPECT_FALSE(stray) << "process " << stray.value_or(0) << " still works in " << folder;
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(PgHarness, OnlyThePasswordLogsInToAServerKeptOnLoopback) {
  auto t0 = Clock::now();
  PgServer pg;
  std::cout << "server up in " << SecondsSince(t0) << " s\n";

  struct Case {
    std::string password;
    bool admitted;
  } cases[] = {{pg.Password(), true}, {pg.Password() + "x", false}, {"wrong", false}, {"", false}};
  for (const auto& c : cases) {
    Conn conn = Login(pg, c.password, pg.Database());
    EXPECT_EQ(PQstatus(conn.get()) == CONNECTION_OK, c.admitted)
        << "password \"" << c.password << "\": " << PQerrorMessage(conn.get());
  }
  Conn wrong = Login(pg, "wrong", pg.Database());
  EXPECT_NE(std::string(PQerrorMessage(wrong.get())).find("password authentication failed"), std::string::npos)
      << PQerrorMessage(wrong.get());

  Conn c = Open(pg.Url());
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
  EXPECT_EQ(One(c.get(), "SELECT current_database()"), pg.Database());
  EXPECT_EQ(One(c.get(), "SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user"), "true");
  EXPECT_EQ(One(c.get(), "SHOW server_version_num").substr(0, 2), "15");
  struct Setting {
    const char* name;
    std::string value;
  } settings[] = {{"listen_addresses", "127.0.0.1"},
                  {"port", std::to_string(pg.Port())},
                  {"unix_socket_directories", pg.Folder()},
                  {"max_connections", "200"},
                  {"fsync", "on"},
                  {"synchronous_commit", "on"},
                  {"server_encoding", "UTF8"},
                  {"password_encryption", "scram-sha-256"}};
  for (const auto& s : settings) EXPECT_EQ(One(c.get(), std::string("SHOW ") + s.name), s.value) << s.name;
  EXPECT_EQ(One(c.get(), "SELECT count(*) FROM pg_hba_file_rules WHERE auth_method <> 'scram-sha-256'"), "0");

  // The folder is the server user's alone; its password file is gone.
  struct stat st {};
  ASSERT_EQ(stat(pg.Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, getpwnam("postgres")->pw_uid);
  }
  EXPECT_FALSE(fs::exists(pg.Folder() + "/pwfile"));
}

TEST(PgHarness, EachNewDatabaseIsDistinctAndEmpty) {
  PgServer pg;
  const std::string a = pg.NewDatabase(), b = pg.NewDatabase();
  EXPECT_NE(a, b);
  EXPECT_NE(a, pg.Url());
  Conn ca = Open(a), cb = Open(b);
  ASSERT_EQ(PQstatus(ca.get()), CONNECTION_OK);
  ASSERT_EQ(PQstatus(cb.get()), CONNECTION_OK);
  EXPECT_NE(One(ca.get(), "SELECT current_database()"), One(cb.get(), "SELECT current_database()"));
  EXPECT_EQ(One(ca.get(), kUserRelations), "0");
  EXPECT_EQ(One(cb.get(), kUserRelations), "0");
  EXPECT_EQ(One(ca.get(), "CREATE TABLE t (x int)"), "");
  EXPECT_EQ(One(ca.get(), kUserRelations), "1");
  EXPECT_EQ(One(cb.get(), kUserRelations), "0");
}

TEST(PgHarness, DestroyedServerLeavesNoProcessPortOrFolder) {
  std::optional<PgServer> pg(std::in_place);
  const pid_t pid = pg->Pid();
  const int port = pg->Port();
  const std::string folder = pg->Folder();
  ASSERT_TRUE(Running(pid));
  ASSERT_FALSE(ConnectionRefused(port));
  ASSERT_TRUE(ProcessIn(folder));  // so the check below can see the server's children
  auto t0 = Clock::now();
  pg.reset();
  std::cout << "server stopped in " << SecondsSince(t0) << " s\n";
  ExpectNothingLeft(pid, port, folder);
}

TEST(PgHarness, CommittedRowSurvivesKill9) {
  pid_t pid;
  int port;
  std::string folder;
  {
    PgServer pg;
    {
      Conn c = Open(pg.Url());
      ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
      EXPECT_EQ(One(c.get(), "CREATE TABLE kept (x text)"), "");
      EXPECT_EQ(One(c.get(), "INSERT INTO kept VALUES ('committed')"), "");
    }
    const pid_t first = pg.Pid();
    pg.Kill9();
    EXPECT_FALSE(Running(first));
    EXPECT_TRUE(ConnectionRefused(pg.Port()));

    auto t0 = Clock::now();
    pg.Restart();
    std::cout << "started again after kill -9 in " << SecondsSince(t0) << " s\n";
    EXPECT_NE(pg.Pid(), first);
    Conn c = Open(pg.Url());
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
    EXPECT_EQ(One(c.get(), "SELECT string_agg(x, ',') FROM kept"), "committed");
    c.reset();
    pid = pg.Pid();
    port = pg.Port();
    folder = pg.Folder();
  }
  ExpectNothingLeft(pid, port, folder);
}

TEST(PgHarness, MissingPostgreSqlIsAClearError) {
  try {
    PgServer pg("/nonexistent/postgresql/15/bin");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/postgresql/15/bin/initdb is missing"), std::string::npos)
        << e.what();
  }
}
