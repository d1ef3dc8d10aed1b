/*
 * Reads and changes single values in an INI file while leaving the rest of its text as it was.
 * ReadString and WriteString load the file anew on each call, split it into line offsets and let
 * Find locate section and key; the integer and bool methods build on these two. Writing edits the
 * text in memory, saves it to a temporary file in the same folder and renames that over the
 * original, so a reader sees the old file or the new one, not a half-written one. A failure before
 * or at the rename throws EIniFileException, while reads fall back to the default.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Ascii.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the file: [begin, contentEnd) is the text without its line
// break, [contentEnd, end) the break itself (CR LF, LF or nothing at the end).
struct Line {
  std::size_t begin;
  std::size_t contentEnd;
  std::size_t end;
};

// The offsets point into text and go stale once it is edited. "a=1\r\nb" gives {0,3,5} and
// {5,6,6}; contentEnd equals end only on a last line without a break.
std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) {
      lines.push_back({pos, text.size(), text.size()});
      break;
    }
    std::size_t contentEnd = lf;
    // The test against pos keeps an empty line from looking back into the line before it.
    if (contentEnd > pos && text[contentEnd - 1] == '\r') --contentEnd;
    lines.push_back({pos, contentEnd, lf + 1});
    pos = lf + 1;
  }
  return lines;
}

// Section name of a header line, or nothing when the line is no header.
std::optional<std::string_view> SectionOf(std::string_view content) {
  std::string_view t = TrimBlanks(content);
  if (t.empty() || t.front() != '[') return std::nullopt;
  t.remove_prefix(1);
  std::size_t close = t.find(']');
  // Text after "]" is ignored and a missing "]" is tolerated: "[ Main ] x" and "[Main" both give
  // "Main". A bare "[" is still a header, with an empty name.
  if (close != std::string_view::npos) t = t.substr(0, close);
  return TrimBlanks(t);
}

// Where a key stands in the file: its line and the offset just past its "=".
struct KeyHit {
  std::size_t lineIndex;
  std::size_t valueBegin;
};

struct Lookup {
  std::optional<std::size_t> sectionLine;  // header of the first matching section
  std::optional<std::size_t> lastKeyLine;  // last key line of that section
  std::optional<KeyHit> key;               // first matching key in it
};

// Names match without regard to ASCII case. A later section of the same name is not searched, and
// of duplicate keys the first one wins.
Lookup Find(const std::string& text, const std::vector<Line>& lines, std::string_view section,
            std::string_view key) {
  Lookup result;
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view content(text.data() + lines[i].begin, lines[i].contentEnd - lines[i].begin);
    if (auto name = SectionOf(content)) {
      if (inSection) break;  // the first matching section ends here
      if (SameIgnoringAsciiCase(*name, section)) {
        inSection = true;
        result.sectionLine = i;
      }
      continue;
    }
    if (!inSection) continue;
    std::size_t eq = content.find('=');
    if (eq == std::string_view::npos) continue;
    // Any line with "=" counts, whatever its key, so a new key goes in behind the last of them and
    // ahead of trailing blank lines.
    result.lastKeyLine = i;
    if (!result.key && SameIgnoringAsciiCase(TrimBlanks(content.substr(0, eq)), key)) {
      // An offset into the whole text: for "key = v" starting at 10, "=" is at 14 and the value
      // begins at 15.
      result.key = KeyHit{i, lines[i].begin + eq + 1};
    }
  }
  return result;
}

std::optional<std::string> ReadWholeFile(const std::string& name, bool& failed) {
  failed = false;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that does not exist is no failure: the result is empty but failed stays false, which
    // lets WriteString create it.
    if (errno != ENOENT && errno != ENOTDIR) failed = true;
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// "a.ini" gives ".", "/a.ini" gives "/" and "conf/a.ini" gives "conf".
std::string FolderOf(const std::string& name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write() may take only part of the data, so each round goes on from what is done.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  bool failed = false;
  std::optional<std::string> text = ReadWholeFile(fileName_, failed);
  // A missing and an unreadable file both give the default; failed is not consulted here.
  if (!text) return defaultValue;
  std::vector<Line> lines = SplitLines(*text);
  Lookup hit = Find(*text, lines, section, key);
  if (!hit.key) return defaultValue;

  const Line& line = lines[hit.key->lineIndex];
  std::string_view value(text->data() + hit.key->valueBegin, line.contentEnd - hit.key->valueBegin);
  std::size_t nul = value.find('\0');
  if (nul != std::string_view::npos) value = value.substr(0, nul);
  value = TrimBlanks(value);
  // Takes off one matching pair of quotes after trimming, so blanks inside them survive: key=" a "
  // gives " a ". The size test keeps a lone quote as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  // The limit counts bytes, after the quotes are gone.
  if (value.size() > kMaxValueLength) value = value.substr(0, kMaxValueLength);
  return std::string(value);
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int defaultValue) const {
  // An absent key reads as empty text and so ends in the default below, as does a lone sign.
  std::string text = ReadString(section, key, "");
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos == text.size()) return defaultValue;
  long long value = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return defaultValue;
    value = value * 10 + (c - '0');
    // Allows one more than INT_MAX because the sign is applied later: "-2147483648" passes, while
    // "2147483648" is turned down below. Stopping here also keeps long digit strings from
    // overflowing value.
    if (value > static_cast<long long>(INT_MAX) + 1) return defaultValue;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return defaultValue;
  return static_cast<int>(value);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const {
  // Any number other than 0 is true. Words such as "true" are no integer and give the default.
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  const std::string refusal = "Unable to write to " + fileName_;

  // A line break in the value would start a line of its own in the file.
  std::string stored = value.substr(0, value.find_first_of(std::string("\r\n\0", 3)));

  // Root passes every access() test, so the owner's write bits decide.
  struct stat fileStat {};
  bool exists = ::stat(fileName_.c_str(), &fileStat) == 0;
  if (exists && (!S_ISREG(fileStat.st_mode) || !(fileStat.st_mode & S_IWUSR))) throw EIniFileException(refusal);
  // Only a file that is plainly absent may be created; any other stat error refuses the write.
  if (!exists && errno != ENOENT) throw EIniFileException(refusal);
  const std::string folder = FolderOf(fileName_);
  struct stat folderStat {};
  // The folder must be writable even for an existing file, since the temporary file is created in
  // it and renamed there.
  if (::stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode) || !(folderStat.st_mode & S_IWUSR) ||
      ::access(folder.c_str(), W_OK) != 0) {
    throw EIniFileException(refusal);
  }
  if (exists && ::access(fileName_.c_str(), W_OK) != 0) throw EIniFileException(refusal);

  bool failed = false;
  std::string text = ReadWholeFile(fileName_, failed).value_or(std::string());
  // Going on with empty text after a read error would replace the whole file with this one key.
  if (failed) throw EIniFileException(refusal);

  const std::string before = text;
  std::vector<Line> lines = SplitLines(text);
  Lookup hit = Find(text, lines, section, key);
  if (hit.key) {
    const Line& line = lines[hit.key->lineIndex];
    // Replaces everything from just past "=" up to the line break, so "Key = 1" set to 2 becomes
    // "Key =2". The spelling of the key and the break stay.
    text.replace(hit.key->valueBegin, line.contentEnd - hit.key->valueBegin, stored);
  } else if (hit.sectionLine) {
    // A section without keys takes the new line directly under its header.
    const Line& after = lines[hit.lastKeyLine.value_or(*hit.sectionLine)];
    std::string insert = key + "=" + stored + "\r\n";
    // "[A]" with no break at its end thus becomes "[A]\r\nb=1\r\n" rather than "[A]b=1".
    if (after.contentEnd == after.end) insert.insert(0, "\r\n");  // last line had no break
    text.insert(after.end, insert);
  } else {
    if (!text.empty() && text.back() != '\n') text += "\r\n";  // lines end at LF only
    text += "[" + section + "]\r\n" + key + "=" + stored + "\r\n";
  }

  // The file already says this: replacing it would only cost syncs.
  if (exists && text == before) return;

  // For "conf/app.ini" the pattern is "conf/.app.ini.XXXXXX". It has to be in the same folder
  // because rename() does not work across file systems.
  std::string tempName = folder + "/.";
  {
    std::size_t slash = fileName_.rfind('/');
    tempName += (slash == std::string::npos ? fileName_ : fileName_.substr(slash + 1)) + ".XXXXXX";
  }
  // Fills in the X's inside tempName, which then holds the real name for rename and unlink.
  int fd = ::mkostemp(tempName.data(), O_CLOEXEC);
  if (fd < 0) throw EIniFileException(refusal);
  // The renamed file is a new one, so the old permission bits are carried over by hand; a file
  // created here is for its owner only.
  mode_t mode = exists ? (fileStat.st_mode & 07777) : 0600;
  // The data is synced before the rename, so that after a crash the name does not lead to a file
  // whose contents were still unwritten.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  // close() stands first so that it runs even when an earlier step failed; its own error counts
  // too.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tempName.c_str(), fileName_.c_str()) != 0) {
    ::unlink(tempName.c_str());
    throw EIniFileException(refusal);
  }
  // The new file is in place; making its name durable is best effort.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The result does not matter here: the new contents are already in place under the final name.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}
