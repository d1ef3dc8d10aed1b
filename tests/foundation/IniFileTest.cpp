// Profile file: the reading rules, writing in place or appending, and the
// refused write with its message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/IniFile.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kFile = "./velmar.ini";

std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

mode_t ModeOf(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::stat(name.c_str(), &st), 0);
  return st.st_mode & 07777;
}

struct ReadCase {
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  std::string expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, Value) {
  TempWorkDir dir;
  const ReadCase& c = GetParam();
  dir.WriteFile("velmar.ini", c.file);
  EXPECT_EQ(TIniFile(kFile).ReadString(c.section, c.key, "<default>"), c.expected);
}

const std::string kLong(3000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rules, IniRead,
    ::testing::Values(
        ReadCase{"SectionAndKeyInAnyCase", "[System]\r\nTESTDNS=0\r\n", "system", "TestDNS", "0"},
        ReadCase{"LowerSpelledHeader", "[hint]\r\nRegister_First=x\r\n", "HINT", "register_first", "x"},
        ReadCase{"BlanksAroundValue", "[s]\r\nk = \t v a l \t \r\n", "s", "k", "v a l"},
        ReadCase{"BlanksAroundKeyAndHeader", " [ s ] \r\n  k  =v\r\n", "s", "k", "v"},
        ReadCase{"DoubleQuotes", "[s]\r\nk=\"quoted\"\r\n", "s", "k", "quoted"},
        ReadCase{"SingleQuotes", "[s]\r\nk='quoted'\r\n", "s", "k", "quoted"},
        ReadCase{"BlanksInsideQuotesKept", "[s]\r\nk=  \" a \"  \r\n", "s", "k", " a "},
        ReadCase{"OnlyOnePairDropped", "[s]\r\nk=\"\"x\"\"\r\n", "s", "k", "\"x\""},
        ReadCase{"MismatchedQuotesKept", "[s]\r\nk=\"x'\r\n", "s", "k", "\"x'"},
        ReadCase{"LoneQuoteKept", "[s]\r\nk=\"\r\n", "s", "k", "\""},
        ReadCase{"EmptyValueIsNotDefault", "[s]\r\nk=\r\n", "s", "k", ""},
        ReadCase{"ValueHoldsEquals", "[s]\r\nk=a=b\r\n", "s", "k", "a=b"},
        ReadCase{"CutAt2047", "[s]\r\nk=" + kLong + "\r\n", "s", "k", std::string(2047, 'x')},
        ReadCase{"QuotedCutAt2047", "[s]\r\nk=\"" + kLong + "\"\r\n", "s", "k", std::string(2047, 'x')},
        ReadCase{"CutAtNul", std::string("[s]\r\nk=ab\0cd\r\n", 14), "s", "k", "ab"},
        ReadCase{"FirstKeyWins", "[s]\r\nk=1\r\nK=2\r\n", "s", "k", "1"},
        ReadCase{"FirstSectionWins", "[s]\r\nk=1\r\n[S]\r\nk=2\r\n", "s", "k", "1"},
        ReadCase{"KeyOnlyInLaterSameSection", "[s]\r\na=1\r\n[S]\r\nk=2\r\n", "s", "k", "<default>"},
        ReadCase{"LinesBeforeAnySection", "k=1\r\n[s]\r\na=2\r\n", "s", "k", "<default>"},
        ReadCase{"KeyOfOtherSection", "[t]\r\nk=1\r\n[s]\r\n", "s", "k", "<default>"},
        ReadCase{"LineWithoutEquals", "[s]\r\nk\r\n", "s", "k", "<default>"},
        ReadCase{"LfLines", "[s]\nk=v\n", "s", "k", "v"},
        ReadCase{"LastLineWithoutBreak", "[s]\r\nk=v", "s", "k", "v"},
        ReadCase{"GbkBytesUntouched", "[s]\r\nk=\xD6\xD0\xCE\xC4\r\n", "s", "k", "\xD6\xD0\xCE\xC4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, MissingFileGivesDefaults) {
  TempWorkDir dir;
  TIniFile ini(kFile);
  EXPECT_EQ(ini.ReadString("system", "lang", "ch"), "ch");
  EXPECT_EQ(ini.ReadInteger("system", "DayTime", 7), 7);
  EXPECT_TRUE(ini.ReadBool("system", "TestDNS", true));
}

TEST(IniFile, IntegersAndBooleans) {
  TempWorkDir dir;
  dir.WriteFile("velmar.ini",
                "[system]\r\nplain=12\r\nneg=-5\r\nplus=+7\r\nblank= 42 \r\nempty=\r\nword=yes\r\nfrac=1.5\r\n"
                "tail=12abc\r\nhuge=99999999999\r\nsign=-\r\ntwo=2\r\nminus=-1\r\nzero=0\r\n");
  TIniFile ini(kFile);
  const struct {
    const char* key;
    int expected;
  } ints[] = {{"plain", 12}, {"neg", -5},  {"plus", 7},  {"blank", 42}, {"empty", 99}, {"word", 99},
              {"frac", 99},  {"tail", 99}, {"huge", 99}, {"sign", 99},  {"missing", 99}};
  for (const auto& c : ints) EXPECT_EQ(ini.ReadInteger("System", c.key, 99), c.expected) << c.key;

  const struct {
    const char* key;
    bool dflt;
    bool expected;
  } bools[] = {{"two", false, true},  {"minus", false, true}, {"zero", true, false}, {"word", true, true},
               {"word", false, false}, {"missing", true, true}, {"missing", false, false}};
  for (const auto& c : bools) EXPECT_EQ(ini.ReadBool("system", c.key, c.dflt), c.expected) << c.key;
}

struct WriteCase {
  const char* name;
  std::string before;  // "<none>": no file
  const char* key;
  const char* value;
  std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, FileBytes) {
  TempWorkDir dir;
  const WriteCase& c = GetParam();
  if (c.before != "<none>") dir.WriteFile("velmar.ini", c.before);
  TIniFile ini(kFile);
  ini.WriteString("system", c.key, c.value);
  EXPECT_EQ(dir.ReadFile("velmar.ini"), c.after);
  EXPECT_EQ(FolderEntries(dir.Path()), std::set<std::string>{"velmar.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniWrite,
    ::testing::Values(
        WriteCase{"InPlaceKeepsKeySpellingAndRest", "; note\r\n[System]\r\nTESTDNS = 1  \r\nother=x\r\n", "TestDNS",
                  "0", "; note\r\n[System]\r\nTESTDNS =0\r\nother=x\r\n"},
        WriteCase{"InPlaceKeepsLfLines", "[system]\na=1\nb=2", "a", "22", "[system]\na=22\nb=2"},
        WriteCase{"AppendAfterLastKeyOfSection", "[system]\r\na=1\r\n\r\n[other]\r\nb=2\r\n", "c", "3",
                  "[system]\r\na=1\r\nc=3\r\n\r\n[other]\r\nb=2\r\n"},
        WriteCase{"AppendToSectionWithoutKeys", "[system]\r\n[other]\r\nb=2\r\n", "c", "3",
                  "[system]\r\nc=3\r\n[other]\r\nb=2\r\n"},
        WriteCase{"AppendAfterLastLineWithoutBreak", "[system]\r\na=1", "c", "3", "[system]\r\na=1\r\nc=3\r\n"},
        WriteCase{"SameKeyBeforeAnySectionIgnored", "c=0\r\n[system]\r\na=1\r\n", "c", "3",
                  "c=0\r\n[system]\r\na=1\r\nc=3\r\n"},
        WriteCase{"AppendSection", "[other]\r\nb=2\r\n", "c", "3", "[other]\r\nb=2\r\n[system]\r\nc=3\r\n"},
        WriteCase{"AppendSectionAfterMissingBreak", "[other]\r\nb=2", "c", "3",
                  "[other]\r\nb=2\r\n[system]\r\nc=3\r\n"},
        WriteCase{"CreateFile", "<none>", "c", "3", "[system]\r\nc=3\r\n"},
        WriteCase{"EmptyValue", "[system]\r\nc=3\r\n", "c", "", "[system]\r\nc=\r\n"},
        WriteCase{"LineBreakCannotAddLines", "<none>", "c", "x\r\n[evil]\r\nk=v", "[system]\r\nc=x\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, WrittenValuesReadBack) {
  TempWorkDir dir;
  TIniFile ini(kFile);
  ini.WriteInteger("system", "DayTime", 23);
  ini.WriteBool("system", "Enable", false);
  ini.WriteString("system", "serviceid", "\xB7\xFE\xCE\xF1");
  EXPECT_EQ(ini.ReadInteger("SYSTEM", "daytime", 7), 23);
  EXPECT_FALSE(ini.ReadBool("system", "Enable", true));
  EXPECT_EQ(ini.ReadString("system", "serviceid", ""), "\xB7\xFE\xCE\xF1");
  EXPECT_EQ(dir.ReadFile("velmar.ini"), "[system]\r\nDayTime=23\r\nEnable=0\r\nserviceid=\xB7\xFE\xCE\xF1\r\n");
}

// Writing what the file already says leaves the file itself alone.
TEST(IniFile, UnchangedValueDoesNotReplaceTheFile) {
  TempWorkDir dir;
  TIniFile ini(kFile);
  ini.WriteString("system", "s_qq", "6B6A");
  struct stat first {};
  ASSERT_EQ(::stat("velmar.ini", &first), 0);
  ini.WriteString("SYSTEM", "S_QQ", "6B6A");
  struct stat second {};
  ASSERT_EQ(::stat("velmar.ini", &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  ini.WriteString("system", "s_qq", "6B6B");
  EXPECT_EQ(dir.ReadFile("velmar.ini"), "[system]\r\ns_qq=6B6B\r\n");
}

TEST(IniFile, NewFileIsOwnerOnlyAndModeIsKept) {
  TempWorkDir dir;
  TIniFile ini(kFile);
  ini.WriteString("system", "a", "1");
  EXPECT_EQ(ModeOf("velmar.ini"), 0600u);
  ASSERT_EQ(::chmod("velmar.ini", 0640), 0);
  ini.WriteString("system", "a", "2");
  EXPECT_EQ(ModeOf("velmar.ini"), 0640u);
}

// The owner's write bit decides even for root.
TEST(IniFile, ReadOnlyFileOrFolderRefusesTheWrite) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "read-only folder" : "read-only file");
    TempWorkDir dir;
    TIniFile ini(kFile);
    ini.WriteString("system", "a", "1");
    const std::string before = dir.ReadFile("velmar.ini");
    ASSERT_EQ(::chmod(folder ? dir.Path().c_str() : "velmar.ini", folder ? 0555 : 0444), 0);
    try {
      ini.WriteString("system", "b", "2");
      ADD_FAILURE() << "write was not refused";
    } catch (const EIniFileException& e) {
      EXPECT_STREQ(e.what(), "Unable to write to ./velmar.ini");
    }
    EXPECT_EQ(dir.ReadFile("velmar.ini"), before);
    EXPECT_EQ(FolderEntries(dir.Path()), std::set<std::string>{"velmar.ini"});
    EXPECT_EQ(ini.ReadString("system", "a", ""), "1");
  }
}

TEST(IniFile, MissingFolderRefusesTheWrite) {
  TempWorkDir dir;
  TIniFile ini("./nowhere/velmar.ini");
  EXPECT_THROW(ini.WriteString("system", "a", "1"), EIniFileException);
}

// A write the file system cannot complete (here: file size limit) leaves the
// old file as it was and no temporary file behind.
TEST(IniFile, FailedWriteKeepsOldFile) {
  TempWorkDir dir;
  TIniFile ini(kFile);
  ini.WriteString("system", "a", "1");
  const std::string before = dir.ReadFile("velmar.ini");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 1;
    try {
      ini.WriteString("system", "b", std::string(4000, 'y'));
    } catch (const EIniFileException& e) {
      code = std::string(e.what()) == "Unable to write to ./velmar.ini" ? 0 : 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.ReadFile("velmar.ini"), before);
  EXPECT_EQ(FolderEntries(dir.Path()), std::set<std::string>{"velmar.ini"});
}

}  // namespace
