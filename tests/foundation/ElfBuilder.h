#pragma once
// Writes small little-endian ELF files with chosen sections, for the
// version resource reader.
#include <cstdint>
#include <string>
#include <vector>

namespace elftest {

struct Section {
  std::string name;
  std::string data;
  std::uint32_t type = 1;  // SHT_PROGBITS
};

struct Elf {
  std::string bytes;
  bool is64 = true;
  std::uint64_t shoff = 0;      // offset of the section header table
  std::uint64_t shentsize = 0;  // 64 or 40
  // Header offsets of e_shoff, e_shnum, e_shstrndx.
  std::size_t shoffAt = 0, shnumAt = 0, shstrndxAt = 0;

  // Offset of a field inside section header i.
  std::size_t HeaderField(std::size_t i, const char* field) const {
    const std::string f(field);
    std::size_t at = 0;
    if (f == "name") at = 0;
    else if (f == "type") at = 4;
    else if (f == "offset") at = is64 ? 24 : 16;
    else if (f == "size") at = is64 ? 32 : 20;
    return static_cast<std::size_t>(shoff + i * shentsize + at);
  }
};

inline void Put(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  if (out.size() < at + static_cast<std::size_t>(bytes)) out.resize(at + static_cast<std::size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Section 0 is the null section, then the given sections, then ".shstrtab".
inline Elf Build(bool is64, const std::vector<Section>& sections) {
  Elf e;
  e.is64 = is64;
  const std::size_t ehsize = is64 ? 64 : 52;
  e.shentsize = is64 ? 64 : 40;
  std::string& out = e.bytes;
  out.assign(ehsize, '\0');
  out[0] = 0x7F;
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  out[4] = is64 ? 2 : 1;  // class
  out[5] = 1;             // little-endian
  out[6] = 1;             // version
  Put(out, 16, 2, 2);                 // ET_EXEC
  Put(out, 18, is64 ? 62 : 3, 2);     // x86-64 / i386
  Put(out, 20, 1, 4);

  std::string names(1, '\0');
  std::vector<std::uint64_t> nameAt, dataAt, dataSize;
  std::vector<std::uint32_t> types;
  for (const Section& s : sections) {
    nameAt.push_back(names.size());
    names += s.name + '\0';
    dataAt.push_back(out.size());
    dataSize.push_back(s.data.size());
    types.push_back(s.type);
    if (s.type != 8) out += s.data;  // SHT_NOBITS has no bytes in the file
  }
  nameAt.push_back(names.size());
  names += std::string(".shstrtab") + '\0';
  dataAt.push_back(out.size());
  dataSize.push_back(names.size());
  types.push_back(3);  // SHT_STRTAB
  out += names;
  while (out.size() % 8) out += '\0';

  e.shoff = out.size();
  const std::size_t count = sections.size() + 2;
  out.resize(out.size() + count * e.shentsize, '\0');
  for (std::size_t i = 1; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(e.shoff + i * e.shentsize);
    Put(out, at, nameAt[i - 1], 4);
    Put(out, at + 4, types[i - 1], 4);
    Put(out, e.HeaderField(i, "offset"), dataAt[i - 1], is64 ? 8 : 4);
    Put(out, e.HeaderField(i, "size"), dataSize[i - 1], is64 ? 8 : 4);
  }
  e.shoffAt = is64 ? 40 : 32;
  const std::size_t shentsizeAt = is64 ? 58 : 46;
  e.shnumAt = shentsizeAt + 2;
  e.shstrndxAt = shentsizeAt + 4;
  Put(out, e.shoffAt, e.shoff, is64 ? 8 : 4);
  Put(out, is64 ? 52 : 40, ehsize, 2);
  Put(out, shentsizeAt, e.shentsize, 2);
  Put(out, e.shnumAt, count, 2);
  Put(out, e.shstrndxAt, count - 1, 2);
  return e;
}

// The resource text as the build writes it.
inline std::string Resource(const std::string& fileVersion, const std::string& translation = "080403A8",
                            const std::string& table = "080403A8") {
  std::string r;
  if (!translation.empty()) r += "Translation=" + translation + "\n";
  r += "StringFileInfo\\" + table + "\\FileVersion=" + fileVersion + "\n";
  r += "StringFileInfo\\" + table + "\\ProductName=Sorvane\n";
  return r + '\0';
}

inline Elf WithResource(const std::string& resource, bool is64 = true) {
  return Build(is64, {{".text", std::string(32, '\x90')}, {".sorvane_verinfo", resource}, {".data", "data"}});
}

}  // namespace elftest
