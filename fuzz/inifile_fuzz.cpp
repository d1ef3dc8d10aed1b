// Profile file reader and writer on arbitrary file contents.
// The input is the whole file. Sections and keys named in it are read; then a
// key is written and must read back, and no other key may change.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"

namespace {

// Default of every read, told apart from what a file holds.
const std::string kAbsent = "\x01" "absent";

// Set once at start-up; every input reuses the same folder and file.
std::string g_dir;
std::string g_file;

// Runs at normal exit and empties the folder first, since rmdir refuses a full one. A failed
// FUZZ_CHECK aborts, which skips exit handlers, so the folder then stays.
void RemoveDir() {
  if (g_dir.empty()) return;
  if (DIR* d = ::opendir(g_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        ::unlink((g_dir + "/" + e->d_name).c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(g_dir.c_str());
}

std::vector<std::string> FolderEntries() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(g_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

// O_TRUNC drops the previous input. write may take fewer bytes than asked, hence the loop; an
// empty input just leaves an empty file.
void WriteRaw(const uint8_t* data, size_t size) {
  int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot create the fuzz file");
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0, "cannot write the fuzz file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Folds ASCII only, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Names that differ only in ASCII case count as the same key, matching the read with changed case
// in the test below.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && IsBlank(s.front())) s.erase(s.begin());
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}

// A name that can stand in a header or before "=" and be found again.
bool CleanName(const std::string& s) {
  if (s.empty() || IsBlank(s.front()) || IsBlank(s.back()) || s.front() == '[') return false;
  // The explicit length 6 keeps the NUL in the set; without it the literal would end there.
  return s.find_first_of(std::string("[]=\r\n\0", 6)) == std::string::npos;
}

template <typename T>
void AddUnique(std::vector<T>& list, T item, size_t limit) {
  // The limit is on the list's length, so a later call with a higher limit can still add an item.
  if (list.size() >= limit) return;
  for (const T& x : list) {
    if (x == item) return;
  }
  list.push_back(std::move(item));
}

struct Names {
  std::vector<std::string> sections;
  std::vector<std::string> keys;
};

// Section and key names as the file spells them, raw and trimmed.
Names NamesIn(const std::string& text) {
  Names names;
  size_t pos = 0;
  // The last line needs no line feed: end becomes text.size(), pos moves one past it and the loop
  // stops. An empty file yields one empty line.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = Trimmed(line);
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      // For "[ab]" close is 3, so two characters are taken from position 1. Without a closing
      // bracket the rest of the line is the name.
      std::string name = t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      AddUnique(names.sections, name, 6);
      AddUnique(names.sections, Trimmed(name), 6);
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
      // Cut from the untrimmed line, so a key with blanks around it is tried in both spellings.
      AddUnique(names.keys, line.substr(0, eq), 8);
      AddUnique(names.keys, Trimmed(line.substr(0, eq)), 8);
    }
    pos = end + 1;
  }
  // The limits are higher than those above, so these two always find room. Neither list is then
  // empty, which the front() and back() calls on the keys need.
  AddUnique(names.sections, std::string("system"), 8);
  AddUnique(names.keys, std::string("lang"), 10);
  return names;
}

std::string CheckedRead(const TIniFile& ini, const std::string& section, const std::string& key) {
  std::string value = ini.ReadString(section, key, kAbsent);
  // An absent key gives back the default, which the checks below do not apply to.
  if (value == kAbsent) return value;
  FUZZ_CHECK(value.size() <= TIniFile::kMaxValueLength, "value longer than the cut: " + fuzz::Show(value));
  FUZZ_CHECK(value.find_first_of(std::string("\n\0", 2)) == std::string::npos,
             "value holds a line break or NUL: " + fuzz::Show(value));
  (void)GbkToUtf8(value);  // what a widget would show
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sorvane-fuzz-ini-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) std::abort();
  g_dir = pattern;
  g_file = g_dir + "/velmar.ini";
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The shift binds first, so the limit is 1048576 bytes. Returning -1 tells libFuzzer not to keep
  // the input in its corpus.
  if (size > 1 << 20) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);
  WriteRaw(data, size);
  TIniFile ini(g_file);

  const Names names = NamesIn(text);
  struct Read {
    std::string section, key, value;
  };
  // What each section and key pair reads before any write, at most 7 sections times 9 keys, to be
  // compared at the end.
  std::vector<Read> before;
  for (const std::string& s : names.sections) {
    for (const std::string& k : names.keys) before.push_back({s, k, CheckedRead(ini, s, k)});
    (void)ini.ReadInteger(s, names.keys.front(), 7);
    (void)ini.ReadBool(s, names.keys.back(), true);
  }

  // The key to write: a clean name from the file when there is one.
  std::string section = "system";
  for (const std::string& s : names.sections) {
    if (CleanName(s)) {
      section = s;
      break;
    }
  }
  std::string key = "k";
  for (const std::string& k : names.keys) {
    if (CleanName(k)) {
      key = k;
      break;
    }
  }
  // The value: the input's tail, without line breaks, NULs, and without
  // blanks or quotes at its ends (those the reader drops by design).
  std::string value;
  // Inputs over 3000 bytes give their last 3000, shorter ones their second half: 100 bytes give
  // positions 50 to 99.
  for (size_t i = size > 3000 ? size - 3000 : size / 2; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c != '\r' && c != '\n' && c != '\0') value += c;
  }
  auto dropped = [](char c) { return IsBlank(c) || c == '"' || c == '\''; };
  while (!value.empty() && dropped(value.front())) value.erase(value.begin());
  while (!value.empty() && dropped(value.back())) value.pop_back();
  // The whole value is written, but a read returns no more than the maximum length.
  const std::string expected = value.substr(0, TIniFile::kMaxValueLength);

  std::string upperSection, lowerKey;
  for (char c : section) upperSection += Upper(c);
  for (char c : key) lowerKey += Lower(c);
  // A second key in the same section, so that one write can be seen to leave the other alone.
  const std::string numberKey = key + "#n";
  int number = 0;
  // An input shorter than an int leaves the remaining bytes zero.
  std::memcpy(&number, data, size < sizeof number ? size : sizeof number);

  try {
    ini.WriteString(section, key, value);
    // Reads under other letter case than was written, so the lookup must ignore case.
    std::string back = ini.ReadString(upperSection, lowerKey, kAbsent);
    FUZZ_CHECK(back == expected, "[" + section + "] " + key + " wrote " + fuzz::Show(value) + " read " +
                                     fuzz::Show(back) + " in file " + fuzz::Show(text));
    ini.WriteInteger(section, numberKey, number);
    // The default differs from number in its lowest bit, so a key that was not found cannot pass.
    FUZZ_CHECK(ini.ReadInteger(section, numberKey, number ^ 1) == number,
               "integer " + std::to_string(number) + " did not read back in file " + fuzz::Show(text));
    back = ini.ReadString(section, key, kAbsent);
    FUZZ_CHECK(back == expected, "second write changed " + key + ": " + fuzz::Show(back));
  } catch (const EIniFileException& e) {
    // An exception from either write counts as a failure, whatever the file held before.
    FUZZ_CHECK(false, std::string("write refused: ") + e.what());
  }

  for (const Read& r : before) {
    // Skips the two written keys in any spelling, as their values were meant to change.
    if (SameName(r.section, section) && (SameName(r.key, key) || SameName(r.key, numberKey))) continue;
    const std::string now = ini.ReadString(r.section, r.key, kAbsent);
    FUZZ_CHECK(now == r.value, "writing [" + section + "] " + key + " changed [" + r.section + "] " + r.key +
                                   " from " + fuzz::Show(r.value) + " to " + fuzz::Show(now) + " in file " +
                                   fuzz::Show(text));
  }
  const std::vector<std::string> entries = FolderEntries();
  // Writing must leave the profile file as the folder's only entry.
  FUZZ_CHECK(entries.size() == 1 && entries.front() == "velmar.ini", "temporary files left behind");
  return 0;
}
