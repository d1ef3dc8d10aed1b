// Daily log file: file numbering at start and after midnight, the line
// format, a missing logs folder and the exclusive hold on the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "log/uLogFile.h"
#include "tests/support/TempDir.h"

namespace {

std::time_t LocalTime(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string Name(const char* day, int seq) {
  char n[8];
  std::snprintf(n, sizeof n, "%.3d", seq);
  return std::string("logs/Pelto") + day + n + ".Log";
}

std::set<std::string> LogFiles(const TempWorkDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path() + "/logs"))
    names.insert("logs/" + e.path().filename().string());
  return names;
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    now = LocalTime(2009, 12, 31, 10, 0, 0);
    TLogFile::SetClock([this] { return now; });
  }
  void TearDown() override { TLogFile::SetClock({}); }

  TempWorkDir dir;
  std::time_t now = 0;
};

TEST(LogLine, StampAndMessage) {
  const std::time_t t = LocalTime(2009, 12, 31, 23, 59, 58);
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"Program start, Init Data ......", "2009-12-31 23:59:58:Program start, Init Data ......\r\n"},
      {"", "2009-12-31 23:59:58:\r\n"},
      {"Http response: \r\nServiceID=7\nerror=", "2009-12-31 23:59:58:Http response: \r\nServiceID=7\nerror=\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TLogFile::BuildLine(t, c.message), c.line);
  EXPECT_EQ(TLogFile::BuildLine(LocalTime(2010, 1, 2, 3, 4, 5), "x").substr(0, 20), "2010-01-02 03:04:05:");
}

TEST_F(LogFile, FileNameAndFirstLine) {
  dir.MakeDir("logs");
  TLogFile log;
  log.SetPrefix("Pelto");
  EXPECT_EQ(log.FileNameOf(now, 1), dir.Path() + "/logs/Pelto20091231001.Log");
  EXPECT_EQ(log.FileNameOf(now, 999), dir.Path() + "/logs/Pelto20091231999.Log");
  log.WriteLog("first");
  now += 1;
  log.WriteLog("second");
  EXPECT_EQ(dir.ReadFile(Name("20091231", 1)), "2009-12-31 10:00:00:first\r\n2009-12-31 10:00:01:second\r\n");
  EXPECT_NE(log.Handle(), -1);
  EXPECT_TRUE(::fcntl(log.Handle(), F_GETFD) & FD_CLOEXEC);
}

struct StartCase {
  const char* name;
  std::set<int> existing;
  int used;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class LogFileAtStart : public LogFile, public ::testing::WithParamInterface<StartCase> {};

// The open step goes on at the end of the last of the day's consecutive files.
TEST_P(LogFileAtStart, ContinuesTheLastConsecutiveFile) {
  dir.MakeDir("logs");
  for (int n : GetParam().existing) dir.WriteFile(Name("20091231", n), "old\r\n");
  TLogFile log;
  log.SetPrefix("Pelto");
  log.WriteLog("line");
  for (int n = 1; n <= 999; ++n) {
    const std::string expected = (n == GetParam().used ? std::string(GetParam().existing.count(n) ? "old\r\n" : "") +
                                                             "2009-12-31 10:00:00:line\r\n"
                                                       : GetParam().existing.count(n) ? "old\r\n"
                                                                                      : "<none>");
    const std::string name = Name("20091231", n);
    ASSERT_EQ(dir.Exists(name) ? dir.ReadFile(name) : "<none>", expected) << name;
  }
}

std::set<int> AllNumbers() {
  std::set<int> all;
  for (int n = 1; n <= 999; ++n) all.insert(n);
  return all;
}

INSTANTIATE_TEST_SUITE_P(Numbering, LogFileAtStart,
                         ::testing::Values(StartCase{"NoFile", {}, 1}, StartCase{"OnlyFirst", {1}, 1},
                                           StartCase{"GapAfterSecond", {1, 2, 4}, 2},
                                           StartCase{"FirstMissing", {2, 3}, 1},
                                           StartCase{"AllTaken", AllNumbers(), 999}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFile, MissingFolderLosesLinesUntilItExists) {
  TLogFile log;
  log.SetPrefix("Pelto");
  log.WriteLog("lost 1");
  log.WriteLog("lost 2");
  EXPECT_EQ(log.Handle(), -1);
  EXPECT_FALSE(dir.Exists("logs"));  // the program never makes it
  dir.MakeDir("logs");
  log.WriteLog("kept");
  EXPECT_EQ(LogFiles(dir), std::set<std::string>{Name("20091231", 1)});
  EXPECT_EQ(dir.ReadFile(Name("20091231", 1)), "2009-12-31 10:00:00:kept\r\n");
}

TEST_F(LogFile, MidnightStartsAFreshFileOfTheNewDay) {
  for (bool newDayHasFiles : {false, true}) {
    SCOPED_TRACE(newDayHasFiles ? "new day has 001 and 002" : "new day has no file");
    TempWorkDir local;
    local.MakeDir("logs");
    if (newDayHasFiles) {
      local.WriteFile(Name("20100101", 1), "a\r\n");
      local.WriteFile(Name("20100101", 2), "b\r\n");
    }
    now = LocalTime(2009, 12, 31, 23, 59, 59);
    TLogFile log;
    log.SetPrefix("Pelto");
    log.WriteLog("before");
    now = LocalTime(2010, 1, 1, 0, 0, 0);
    log.WriteLog("after");
    log.WriteLog("again");
    const int fresh = newDayHasFiles ? 3 : 1;
    EXPECT_EQ(local.ReadFile(Name("20091231", 1)), "2009-12-31 23:59:59:before\r\n");
    EXPECT_EQ(local.ReadFile(Name("20100101", fresh)),
              "2010-01-01 00:00:00:after\r\n2010-01-01 00:00:00:again\r\n");
    if (newDayHasFiles) {
      EXPECT_EQ(local.ReadFile(Name("20100101", 1)), "a\r\n");
      EXPECT_EQ(local.ReadFile(Name("20100101", 2)), "b\r\n");
    }
    // The old day's file is closed: someone else can hold it now.
    const int fd = ::open((local.Path() + "/" + Name("20091231", 1)).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

TEST_F(LogFile, ClockSetBackIsADayChange) {
  dir.MakeDir("logs");
  now = LocalTime(2010, 1, 1, 9, 0, 0);
  TLogFile log;
  log.SetPrefix("Pelto");
  log.WriteLog("today");
  now = LocalTime(2009, 12, 31, 9, 0, 0);
  log.WriteLog("yesterday");
  EXPECT_EQ(dir.ReadFile(Name("20100101", 1)), "2010-01-01 09:00:00:today\r\n");
  EXPECT_EQ(dir.ReadFile(Name("20091231", 1)), "2009-12-31 09:00:00:yesterday\r\n");
}

TEST_F(LogFile, FirstWriteOnALaterDay) {
  dir.MakeDir("logs");
  now = LocalTime(2009, 12, 30, 22, 0, 0);
  TLogFile log;  // created on the 30th
  log.SetPrefix("Pelto");
  now = LocalTime(2009, 12, 31, 8, 0, 0);
  log.WriteLog("line");
  EXPECT_EQ(LogFiles(dir), (std::set<std::string>{Name("20091230", 1), Name("20091231", 1)}));
  EXPECT_EQ(dir.ReadFile(Name("20091230", 1)), "");
  EXPECT_EQ(dir.ReadFile(Name("20091231", 1)), "2009-12-31 08:00:00:line\r\n");
}

TEST_F(LogFile, FileIsHeldExclusively) {
  dir.MakeDir("logs");
  const std::string path = dir.Path() + "/" + Name("20091231", 1);
  {
    TLogFile log;
    log.SetPrefix("Pelto");
    log.WriteLog("mine");

    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    ::close(fd);

    // A second log on the same file cannot open it, and loses its line.
    TLogFile other;
    other.SetPrefix("Pelto");
    other.WriteLog("lost");
    EXPECT_EQ(other.Handle(), -1);
  }
  EXPECT_EQ(dir.ReadFile(Name("20091231", 1)), "2009-12-31 10:00:00:mine\r\n");

  // A file held by someone else is one that cannot be opened.
  const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  TLogFile log;
  log.SetPrefix("Pelto");
  log.WriteLog("lost");
  EXPECT_EQ(log.Handle(), -1);
  ::close(holder);
  log.WriteLog("back");
  EXPECT_EQ(dir.ReadFile(Name("20091231", 1)), "2009-12-31 10:00:00:mine\r\n2009-12-31 10:00:00:back\r\n");
}

}  // namespace
