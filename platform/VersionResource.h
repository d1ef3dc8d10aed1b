#pragma once
// The version resource that the build embeds in its own ELF section
// (".sorvane_verinfo") and its reader.
//
// Resource text, one entry a line:
//   Translation=080403A8[,<more>]     language id then code page, 4+4 hex digits
//   StringFileInfo\080403A8\FileVersion=2.1.1.53
#include <optional>
#include <string>

namespace VersionResource {
inline constexpr const char* kSectionName = ".sorvane_verinfo";

// Whole resource of an ELF file, or nothing when the file has none
// (or is no readable ELF file).
std::optional<std::string> ReadResource(const std::string& fileName);

// First entry of the translation list ("080403A8"), nothing when absent.
std::optional<std::string> FirstTranslation(const std::string& resource);

// Value of a string-table entry, nothing when absent.
std::optional<std::string> QueryString(const std::string& resource, const std::string& table,
                                       const std::string& name);
}  // namespace VersionResource
