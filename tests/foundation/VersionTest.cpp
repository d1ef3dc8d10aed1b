// GetAppVersion on crafted executables, and the reader's behaviour on broken
// or hostile ELF files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>

#include "common/StdComm.h"
#include "platform/VersionResource.h"
#include "tests/foundation/ElfBuilder.h"
#include "tests/support/TempDir.h"

// This test program carries a resource of its own, placed by the compiler
// the same way as the program's.
extern const char kOwnResource[];
// The earlier extern declaration gives this const array external linkage. `used` makes the
// compiler emit it, and aligned(1) asks for no padding in front, so the section can begin with the
// text itself. The literal's closing NUL goes into the section too.
__attribute__((section(".sorvane_verinfo"), used, aligned(1))) const char kOwnResource[] =
    "Translation=080403A8\n"
    "StringFileInfo\\080403A8\\FileVersion=9.8.7.6\n";

namespace {

using elftest::Resource;
using elftest::WithResource;

// AppExeName is a global that GetAppVersion reads, and nothing here puts it back. Each test
// therefore sets it again before it asks for a version. Calling this twice with one folder reuses
// the name "app".
std::string VersionOf(const TempWorkDir& dir, const std::string& bytes) {
  dir.WriteFile("app", bytes);
  AppExeName = dir.Path() + "/app";
  return GetAppVersion();
}

// `name` becomes the test's suffix, so it may hold letters and digits only. `file` is a
// std::string because an executable's bytes include NULs.
struct VersionCase {
  const char* name;
  std::string file;
  std::string version;
};

// gtest finds this by argument-dependent lookup and prints the short name; without it a failure
// would dump the parameter's raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class AppVersionOf : public ::testing::TestWithParam<VersionCase> {};

TEST_P(AppVersionOf, CraftedFile) {
  TempWorkDir dir;
  EXPECT_EQ(VersionOf(dir, GetParam().file), GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AppVersionOf,
    ::testing::Values(
        VersionCase{"FourPartsDropTheBuild", WithResource(Resource("2.1.1.53")).bytes, "2.1.1"},
        VersionCase{"ThreePartsWhole", WithResource(Resource("2.1.1")).bytes, "2.1.1"},
        VersionCase{"FivePartsWhole", WithResource(Resource("2.1.1.53.7")).bytes, "2.1.1.53.7"},
        VersionCase{"TrailingDot", WithResource(Resource("2.1.1.")).bytes, "2.1.1"},
        VersionCase{"OnePartWhole", WithResource(Resource("beta")).bytes, "beta"},
        VersionCase{"Elf32", WithResource(Resource("2.1.1.53"), false).bytes, "2.1.1"},
        VersionCase{"FirstTranslationNamesTheTable",
                    WithResource("Translation=040904B0,080403A8\n"
                                 "StringFileInfo\\080403A8\\FileVersion=2.1.1.53\n"
                                 "StringFileInfo\\040904B0\\FileVersion=3.0.0.1\n")
                        .bytes,
                    "3.0.0"},
        VersionCase{"LowerCaseTranslation", WithResource(Resource("2.1.1.53", "080403a8")).bytes, "2.1.1"},
        VersionCase{"StopsAtNul",
                    WithResource(std::string("Translation=080403A8\n") + '\0' +
                                 "StringFileInfo\\080403A8\\FileVersion=2.1.1.53\n")
                        .bytes,
                    ""},
        VersionCase{"CrLfLines",
                    WithResource("Translation=080403A8\r\nStringFileInfo\\080403A8\\FileVersion=2.1.1.53\r\n").bytes,
                    "2.1.1"},
        VersionCase{"NoTranslation", WithResource(Resource("2.1.1.53", "")).bytes, ""},
        VersionCase{"MalformedTranslation", WithResource(Resource("2.1.1.53", "0804")).bytes, ""},
        VersionCase{"NoFileVersionInNamedTable", WithResource(Resource("2.1.1.53", "080403A8", "040904B0")).bytes,
                    ""},
        VersionCase{"EmptyResource", WithResource(std::string()).bytes, ""},
        VersionCase{"NoSection", elftest::Build(true, {{".text", "code"}, {".data", "x"}}).bytes, ""},
        VersionCase{"NoBitsSection",
                    elftest::Build(true, {{".sorvane_verinfo", Resource("2.1.1.53"), 8}}).bytes, ""},
        VersionCase{"SimilarName",
                    elftest::Build(true, {{".sorvane_verinfo2", Resource("2.1.1.53")}}).bytes, ""},
        VersionCase{"NotElf", "#!/bin/sh\nexit 0\n", ""},
        VersionCase{"EmptyFile", "", ""},
        VersionCase{"BigEndian",
                    [] {
                      std::string b = WithResource(Resource("2.1.1.53")).bytes;
                      // Byte 5 of an ELF file's identification gives its byte order, and 2 means
                      // big endian. The other fields stay little endian; the reader must give up
                      // on this byte alone.
                      b[5] = 2;
                      return b;
                    }(),
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppVersion, MissingFileOrNoNameGivesEmpty) {
  TempWorkDir dir;
  AppExeName = dir.Path() + "/missing";
  EXPECT_EQ(GetAppVersion(), "");
  // With no name at all there is nothing to open; the answer is the same as for a missing file.
  AppExeName.clear();
  EXPECT_EQ(GetAppVersion(), "");
  AppExeName = dir.Path();  // a folder
  EXPECT_EQ(GetAppVersion(), "");
}

TEST(AppVersion, ResourceLinkedByTheCompiler) {
  AppExeName = "/proc/self/exe";
  EXPECT_EQ(GetAppVersion(), "9.8.7");
  // The comparison with a char array ends at its NUL, so the reader must return the text without
  // the terminator that the section holds.
  EXPECT_EQ(VersionResource::ReadResource("/proc/self/exe").value_or(""), kOwnResource);
}

TEST(AppVersion, ResourceAddedToARealProgram) {
  if (std::system("command -v objcopy >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy not installed";
  TempWorkDir dir;
  dir.WriteFile("verinfo", Resource("5.4.3.21"));
  // The names verinfo and app are relative, so the command depends on the temporary folder being
  // the current one. objcopy writes its result to app and leaves /bin/true as it was, which the
  // last check relies on.
  const int rc = std::system(
      "objcopy --add-section .sorvane_verinfo=verinfo --set-section-flags .sorvane_verinfo=readonly "
      "/bin/true app 2>/dev/null");
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
  AppExeName = dir.Path() + "/app";
  EXPECT_EQ(GetAppVersion(), "5.4.3");
  AppExeName = "/bin/true";
  EXPECT_EQ(GetAppVersion(), "");
}

// Every field the reader follows, pointed out of the file or made absurd.
TEST(VersionResourceReader, HostileHeaders) {
  TempWorkDir dir;
  for (bool is64 : {true, false}) {
    const elftest::Elf good = WithResource(Resource("2.1.1.53"), is64);
    ASSERT_EQ(VersionOf(dir, good.bytes), "2.1.1");
    const int word = is64 ? 8 : 4;
    const std::size_t resourceIndex = 2;  // null, .text, .sorvane_verinfo
    const std::size_t stringsIndex = 4;
    // Each row overwrites one little field of a good file: `bytes` wide at offset `at`. The shift
    // by 32 turns the all-ones value into 0xFFFFFFFF for ELF32's four-byte fields. In ELF a
    // section count of 0 or a string index of 0xFFFF sends the reader to section 0 for the real
    // value. The entry size stands two bytes before the count, hence shnumAt - 2. A string table
    // of 8 bytes ends inside the 16 characters of .sorvane_verinfo.
    const struct {
      const char* name;
      std::size_t at;
      std::uint64_t value;
      int bytes;
    } edits[] = {
        {"shoff beyond file", good.shoffAt, good.bytes.size() + 1, word},
        {"shoff huge", good.shoffAt, ~std::uint64_t(0) >> (is64 ? 0 : 32), word},
        {"shnum huge", good.shnumAt, 0xFFFE, 2},
        {"shnum zero, section 0 size huge", good.shnumAt, 0, 2},
        {"shstrndx out of range", good.shstrndxAt, 200, 2},
        {"shstrndx extended, link 0", good.shstrndxAt, 0xFFFF, 2},
        {"shentsize small", good.shnumAt - 2, 8, 2},
        {"name offset huge", good.HeaderField(resourceIndex, "name"), 0xFFFFFFFF, 4},
        {"resource offset huge", good.HeaderField(resourceIndex, "offset"), ~std::uint64_t(0) >> (is64 ? 0 : 32),
         word},
        {"resource size huge", good.HeaderField(resourceIndex, "size"), ~std::uint64_t(0) >> (is64 ? 0 : 32),
         word},
        {"strings offset huge", good.HeaderField(stringsIndex, "offset"), ~std::uint64_t(0) >> (is64 ? 0 : 32),
         word},
        {"strings size huge", good.HeaderField(stringsIndex, "size"), ~std::uint64_t(0) >> (is64 ? 0 : 32), word},
        {"strings size cuts the name", good.HeaderField(stringsIndex, "size"), 8, word},
    };
    for (const auto& e : edits) {
      std::string bytes = good.bytes;
      elftest::Put(bytes, e.at, e.value, e.bytes);
      // A row holds one edit, but this case needs two: the zero count, and the huge size in
      // section 0 that then serves as the count.
      if (std::string(e.name) == "shnum zero, section 0 size huge") {
        elftest::Put(bytes, good.HeaderField(0, "size"), ~std::uint64_t(0) >> (is64 ? 0 : 32), word);
      }
      EXPECT_EQ(VersionOf(dir, bytes), "") << (is64 ? "ELF64: " : "ELF32: ") << e.name;
    }
  }
}

TEST(VersionResourceReader, TruncatedAndDamagedFilesNeverCrash) {
  TempWorkDir dir;
  const std::string good = WithResource(Resource("2.1.1.53")).bytes;
  // A cut may fall behind everything the reader needs, so the full version is as good an answer as
  // none. Half a version is not.
  for (std::size_t len = 0; len < good.size(); ++len) {
    const std::string v = VersionOf(dir, good.substr(0, len));
    EXPECT_TRUE(v.empty() || v == "2.1.1") << len;
  }
  // The fixed seed repeats the same damage in every run, so a crash can be reproduced.
  std::mt19937 random(20091231);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = good;
    // One to eight bytes change in each round. The result is not checked, because a changed digit
    // in the version text is still a readable version.
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<char>(random() & 0xFF);
    (void)VersionOf(dir, bytes);
  }
  SUCCEED();
}

TEST(VersionResourceText, Lookups) {
  const std::string r = "Translation=080403a8,040904B0\nStringFileInfo\\080403A8\\FileVersion=1.2\n"
                        "StringFileInfo\\080403A8\\Empty=\n";
  EXPECT_EQ(VersionResource::FirstTranslation(r).value_or("<none>"), "080403A8");
  EXPECT_EQ(VersionResource::QueryString(r, "080403A8", "FileVersion").value_or("<none>"), "1.2");
  EXPECT_EQ(VersionResource::QueryString(r, "080403A8", "Empty").value_or("<none>"), "");
  EXPECT_EQ(VersionResource::QueryString(r, "080403A8", "ProductName").value_or("<none>"), "<none>");
  EXPECT_EQ(VersionResource::FirstTranslation("Translation=\n").value_or("<none>"), "<none>");
  // Eight characters are not enough: they must be hexadecimal digits.
  EXPECT_EQ(VersionResource::FirstTranslation("Translation=XYZW0000\n").value_or("<none>"), "<none>");
}

}  // namespace
