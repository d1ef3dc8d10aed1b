#include "platform/VersionResource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace VersionResource {
namespace {

// More than any resource of ours; a larger section is read up to this size.
constexpr std::uint64_t kMaxResourceSize = 1 << 20;
// More sections than any real program has; guards the header table reads.
constexpr std::uint64_t kMaxSections = 1 << 16;

class FileReader {
 public:
  explicit FileReader(const std::string& name) {
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::uint64_t Size() const { return size_; }

  // Reads exactly len bytes at offset; false when they are not all in the file.
  bool Read(std::uint64_t offset, std::uint64_t len, void* out) const {
    if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
    char* dst = static_cast<char*>(out);
    while (len > 0) {
      ssize_t n = ::pread(fd_, dst, static_cast<std::size_t>(len), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      dst += n;
      offset += static_cast<std::uint64_t>(n);
      len -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

std::uint64_t Le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct Section {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint64_t kShnXindex = 0xFFFF;

struct Layout {
  bool is64;
  std::uint64_t shoff;
  std::uint64_t shentsize;
  std::uint64_t shnum;
  std::uint64_t shstrndx;
};

bool ReadSection(const FileReader& file, const Layout& l, std::uint64_t index, Section& s) {
  if (index >= l.shnum) return false;
  unsigned char raw[64];
  const std::uint64_t need = l.is64 ? 64 : 40;
  if (!file.Read(l.shoff + index * l.shentsize, need, raw)) return false;
  s.name = static_cast<std::uint32_t>(Le(raw, 4));
  s.type = static_cast<std::uint32_t>(Le(raw + 4, 4));
  if (l.is64) {
    s.offset = Le(raw + 24, 8);
    s.size = Le(raw + 32, 8);
    s.link = static_cast<std::uint32_t>(Le(raw + 40, 4));
  } else {
    s.offset = Le(raw + 16, 4);
    s.size = Le(raw + 20, 4);
    s.link = static_cast<std::uint32_t>(Le(raw + 24, 4));
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadResource(const std::string& fileName) {
  FileReader file(fileName);
  unsigned char ident[64];
  if (!file.Read(0, 16, ident)) return std::nullopt;
  if (std::memcmp(ident, "\x7F" "ELF", 4) != 0) return std::nullopt;
  const bool is64 = ident[4] == 2;
  if (!is64 && ident[4] != 1) return std::nullopt;
  if (ident[5] != 1) return std::nullopt;  // little-endian only

  const std::uint64_t ehsize = is64 ? 64 : 52;
  if (!file.Read(0, ehsize, ident)) return std::nullopt;
  Layout l{};
  l.is64 = is64;
  if (is64) {
    l.shoff = Le(ident + 40, 8);
    l.shentsize = Le(ident + 58, 2);
    l.shnum = Le(ident + 60, 2);
    l.shstrndx = Le(ident + 62, 2);
  } else {
    l.shoff = Le(ident + 32, 4);
    l.shentsize = Le(ident + 46, 2);
    l.shnum = Le(ident + 48, 2);
    l.shstrndx = Le(ident + 50, 2);
  }
  if (l.shoff == 0 || l.shentsize < (is64 ? 64u : 40u)) return std::nullopt;

  // Extended numbering keeps the real counts in section 0.
  if (l.shnum == 0 || l.shstrndx == kShnXindex) {
    Section zero;
    Layout probe = l;
    probe.shnum = 1;
    if (!ReadSection(file, probe, 0, zero)) return std::nullopt;
    if (l.shnum == 0) l.shnum = zero.size;
    if (l.shstrndx == kShnXindex) l.shstrndx = zero.link;
  }
  if (l.shnum == 0 || l.shnum > kMaxSections) return std::nullopt;
  if (l.shoff > file.Size() || l.shnum > (file.Size() - l.shoff) / l.shentsize) return std::nullopt;

  Section names;
  if (!ReadSection(file, l, l.shstrndx, names) || names.type == kShtNobits) return std::nullopt;
  if (names.offset > file.Size() || names.size > file.Size() - names.offset) return std::nullopt;

  const std::string_view wanted(kSectionName);
  std::vector<char> nameBuf(wanted.size() + 1);
  for (std::uint64_t i = 0; i < l.shnum; ++i) {
    Section s;
    if (!ReadSection(file, l, i, s)) return std::nullopt;
    // The name plus its terminating NUL must lie inside the string table.
    if (s.name >= names.size || names.size - s.name < nameBuf.size()) continue;
    if (!file.Read(names.offset + s.name, nameBuf.size(), nameBuf.data())) continue;
    if (std::string_view(nameBuf.data(), wanted.size()) != wanted || nameBuf.back() != '\0') continue;

    if (s.type == kShtNobits) return std::nullopt;
    if (s.offset > file.Size() || s.size > file.Size() - s.offset) return std::nullopt;
    std::uint64_t len = s.size < kMaxResourceSize ? s.size : kMaxResourceSize;
    std::string data(static_cast<std::size_t>(len), '\0');
    if (!file.Read(s.offset, len, data.data())) return std::nullopt;
    std::size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    return data;
  }
  return std::nullopt;
}

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (Upper(c) >= 'A' && Upper(c) <= 'F'); }

}  // namespace

std::optional<std::string> FirstTranslation(const std::string& resource) {
  constexpr std::string_view kKey = "Translation=";
  for (std::string_view line : Lines(resource)) {
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view first = line.substr(kKey.size());
    first = first.substr(0, first.find(','));
    if (first.size() != 8) return std::nullopt;
    std::string id;
    for (char c : first) {
      if (!IsHex(c)) return std::nullopt;
      id += Upper(c);
    }
    return id;
  }
  return std::nullopt;
}

std::optional<std::string> QueryString(const std::string& resource, const std::string& table,
                                       const std::string& name) {
  const std::string path = "StringFileInfo\\" + table + "\\" + name;
  for (std::string_view line : Lines(resource)) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (SameText(line.substr(0, eq), path)) return std::string(line.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace VersionResource
