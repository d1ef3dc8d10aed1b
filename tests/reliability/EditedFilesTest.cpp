// Settings and language files as people leave them after editing by hand:
// binary bytes, NULs, a 10 MB line, no headers, repeated keys and sections.
// They read without a crash by the profile rules (the first match wins), and
// a write changes only the line it writes. Also the file's access mode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/StdComm.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "tests/support/TempDir.h"

namespace {

// Relative on purpose: the tests write through TempWorkDir and open this path, so the temporary
// folder has to be the current directory while TIniFile is in use.
const char* const kFile = "./velmar.ini";
// Stands in no case's content, so getting it back proves that the key was not found, which an
// empty default could not tell from an empty value.
const char* const kDefault = "<default>";

struct ReadCase {
  const char* name;
  // A std::string and not a char pointer, because several cases hold NUL bytes that would end a C
  // string early.
  std::string content;
  const char* section;
  const char* key;
  std::string expected;
};

class EditedFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EditedFileRead, ReadsByTheProfileRules) {
  TempWorkDir dir;
  dir.WriteFile("velmar.ini", GetParam().content);
  TIniFile ini(kFile);
  const std::string value = ini.ReadString(GetParam().section, GetParam().key, kDefault);
  // The two calls after this check drop their results: they only have to return, whatever bytes
  // the value holds.
  EXPECT_EQ(value, GetParam().expected);
  (void)GbkToQString(value);
  (void)ini.ReadInteger(GetParam().section, GetParam().key, 7);
}

using namespace std::string_literals;

// Contents with NULs need the s suffix to keep their full length. The literal "12\0" "34" is split
// because \034 would be read as a single octal escape. Lookup stops at the first section that
// matches, ignoring case, so a key found only in a repeated section gives the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditedFileRead,
    ::testing::Values(
        ReadCase{"NoSectionHeaders", "lang=en\r\nserviceid=41\r\n", "system", "lang", kDefault},
        ReadCase{"RepeatedKeyFirstWins", "[system]\r\nlang=first\r\nLANG=second\r\nlang=third\r\n", "system", "Lang",
                 "first"},
        ReadCase{"RepeatedSectionFirstWins", "[system]\r\na=1\r\n[SYSTEM]\r\nlang=second\r\na=2\r\n", "system", "a",
                 "1"},
        ReadCase{"KeyOnlyInRepeatedSection", "[system]\r\na=1\r\n[System]\r\nlang=second\r\n", "system", "lang",
                 kDefault},
        ReadCase{"NulEndsTheValue", "[system]\r\nqq=12\0" "34\r\nmsn=m\r\n"s, "system", "qq", "12"},
        ReadCase{"NulLineDoesNotHideLaterKeys", "[system]\r\n\0\0\0\r\nmsn=m\0\r\n"s, "system", "msn", "m"},
        ReadCase{"NulInHeader", "[sys\0tem]\r\nk=v\r\n"s, "system", "k", kDefault},
        ReadCase{"BinaryValueKeptByteForByte", "[system]\r\nk=\x80\xff\x01\x7f\xfe\r\n", "system", "k",
                 "\x80\xff\x01\x7f\xfe"},
        ReadCase{"BinaryLinesAround", "\xff\xfe\x00\x01\r\n[system]\r\n\x81\x40=\x01\r\nk=v\r\n\xff"s, "system", "k", "v"},
        ReadCase{"BlanksTabsQuotesDropped", "[system]\r\n=x\r\nno equals sign\r\n\t k \t=\t 'v' \r\n", "system", "k",
                 "v"},
        ReadCase{"UnmatchedQuotesStay", "[system]\r\nk='v\"\r\n", "system", "k", "'v\""},
        ReadCase{"LfOnlyAndMissingLastBreak", "[other]\nk=o\n[system]\nk=s", "system", "k", "s"},
        ReadCase{"EmptyFile", "", "system", "k", kDefault},
        ReadCase{"OnlyNuls", "\0\0\0\0"s, "system", "k", kDefault}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EditedFile, TenMegabyteLinesReadCutAndSurviveAWrite) {
  TempWorkDir dir;
  const std::string huge(10 * 1024 * 1024, 'x');
  // The long text stands once as a line without an equals sign and once as a value, so both paths
  // through the reader meet it.
  const std::string head = "[system]\r\n" + huge + "\r\nbig=" + huge + "\r\nbin=\x01\x00\xff\r\n"s;
  const std::string rest = "[system]\r\ndup=second\r\n";
  dir.WriteFile("velmar.ini", head + rest);
  TIniFile ini(kFile);
  // The cut applies to the value returned, not to the file: the comparison after the next write
  // still finds all of the long line.
  EXPECT_EQ(ini.ReadString("system", "big", ""), std::string(TIniFile::kMaxValueLength, 'x'));
  EXPECT_EQ(ini.ReadString("system", "bin", ""), "\x01");
  EXPECT_EQ(ini.ReadString("system", "dup", kDefault), kDefault);

  // A new key goes to the end of the first [system] section, before the repeated header that opens
  // rest.
  ini.WriteString("system", "new", "1");
  EXPECT_EQ(dir.ReadFile("velmar.ini"), head + "new=1\r\n" + rest);
  // BIG matches the stored big: the value is replaced in place and the key keeps the spelling it
  // has in the file.
  ini.WriteString("system", "BIG", "small");
  EXPECT_EQ(dir.ReadFile("velmar.ini"),
            "[system]\r\n" + huge + "\r\nbig=small\r\nbin=\x01\x00\xff\r\nnew=1\r\n"s + rest);
}

// The file's last line ends in a lone CR (an editor that writes old Mac line
// ends): a new section must still start on a line of its own.
TEST(EditedFile, WriteAfterALastLineEndingInCarriageReturn) {
  for (const char* content : {"[other]\r\nx=1\r", "x=1\r", "\r"}) {
    SCOPED_TRACE(content);
    TempWorkDir dir;
    dir.WriteFile("velmar.ini", content);
    TIniFile ini(kFile);
    ini.WriteString("system", "k", "v");
    EXPECT_EQ(ini.ReadString("system", "k", kDefault), "v");
    // Only the first content has this section. One character is compared, so the check holds
    // whether or not the lone CR stays in the value.
    if (std::string(content).find("[other]") == 0) {
      EXPECT_EQ(ini.ReadString("other", "x", "").substr(0, 1), "1");
    }
  }
}

TEST(EditedFile, FolderInPlaceOfTheFile) {
  TempWorkDir dir;
  dir.MakeDir("velmar.ini");
  TIniFile ini(kFile);
  // A folder that cannot be read as a file counts as having no keys, so the caller's default comes
  // back.
  EXPECT_EQ(ini.ReadString("system", "lang", "ch"), "ch");
  try {
    ini.WriteString("system", "a", "1");
    ADD_FAILURE() << "write was not refused";
  } catch (const EIniFileException& e) {
    EXPECT_STREQ(e.what(), "Unable to write to ./velmar.ini");
  }
}

// The start of the program over an edited settings file and language file.
TEST(EditedFile, StartWithEditedSettingsAndLanguageFiles) {
  TempWorkDir dir;
  // AppExeName is shared by the whole program, so it is put back at the end for the tests that
  // follow.
  const std::string savedExe = AppExeName;
  AppExeName = dir.Path() + "/no-such-program";  // no version: AppVersion is empty
  // The NUL cuts lang to "en", which selects lang/en.ini; the later lang=ch loses to the first
  // match.
  dir.WriteFile("velmar.ini", "\xff\xfe\r\n[system]\r\nlang=en\0zz\r\nserviceid=4G\r\ndomainname=3B3\r\nlang=ch\r\n"s);
  dir.WriteFile("lang/en.ini",
                "\0\xff[PRODUCT]\r\n[PRODUCT]\r\nproductname=%n%s%x%%%\r\n"
                "[HINT]\r\nhint=\xff\xfe\0tail\r\nhint=second\r\n[GUI]\r\n"s + std::string(1 << 20, '\x81') + "\r\n"s);
  LoadCommon();
  EXPECT_EQ(AppDomain, "");
  // %s is replaced by the empty version, %n and %x stay as text, and the three percent signs at
  // the end come out as two.
  EXPECT_EQ(AppProductName, "%n%x%%");
  EXPECT_EQ(HintText("hint"), "\xff\xfe");
  EXPECT_FALSE(GbkToQString(HintText("hint")).isEmpty());
  // A text that the language file lacks comes back as its own key.
  EXPECT_EQ(GuiText("missing"), "missing");
  FreeCommon();
  AppExeName = savedExe;
}

struct ModeCase {
  const char* name;
  mode_t umask;
  mode_t existing;  // 0: no file yet
  mode_t expected;
};

class SettingsFileMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SettingsFileMode, NewFileIsOwnerOnlyAndExistingModeStays) {
  TempWorkDir dir;
  const ModeCase& c = GetParam();
  if (c.existing != 0) {
    dir.WriteFile("velmar.ini", "[system]\r\na=0\r\n");
    // chmod sets the exact mode, whatever umask the test process started with.
    ASSERT_EQ(::chmod("velmar.ini", c.existing), 0);
  }
  // The umask belongs to the whole process, so it is changed only around the two writes and
  // restored before any assertion can leave the test.
  const mode_t saved = ::umask(c.umask);
  TIniFile ini(kFile);
  ini.WriteString("system", "a", "1");
  // The second write meets the file the first one left, so the mode has to survive a rewrite as
  // well as the creation.
  ini.WriteString("system", "b", "2");
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat("velmar.ini", &st), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, c.expected);
  EXPECT_EQ(ini.ReadString("system", "b", ""), "2");
}

// The umask must not show in the result. For Existing0666, a file created anew under 022 would end
// up as 0644, so the old mode has to be carried over explicitly.
INSTANTIATE_TEST_SUITE_P(Modes, SettingsFileMode,
                         ::testing::Values(ModeCase{"NewUmask022", 022, 0, 0600}, ModeCase{"NewUmask000", 0, 0, 0600},
                                           ModeCase{"NewUmask077", 077, 0, 0600},
                                           ModeCase{"Existing0644", 022, 0644, 0644},
                                           ModeCase{"Existing0640", 077, 0640, 0640},
                                           ModeCase{"Existing0666", 022, 0666, 0666},
                                           ModeCase{"Existing0600", 0, 0600, 0600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
