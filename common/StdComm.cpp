#include "common/StdComm.h"

#include "common/SettingsKeys.h"
#include "platform/MessageBox.h"
#include "platform/QtTranslations.h"
#include "platform/VersionResource.h"

std::string ServiceEndpoint = SORVANE_SERVICE_URL;

std::string AppExeName;
std::string AppServiceURL;
std::string AppVersion;
std::string AppProductName;
std::string AppServiceID;
std::string AppDomain;
std::string SupportQq;
std::string SupportMsn;
std::string SupportEmail;
std::string SupportPhone;

TIniFile* CfgIni = nullptr;
TIniFile* LangIni = nullptr;

namespace {

constexpr const char* kDefaultLang = "ch";
constexpr const char* kDefaultProductName = "Sorvane Standard";

std::string LangFileName(const std::string& lang) { return "./lang/" + lang + ".ini"; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Without(const std::string& text, const char* drop) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool dropped = false;
    for (const char* d = drop; *d; ++d) dropped = dropped || c == *d;
    if (!dropped) out += c;
  }
  return out;
}

}  // namespace

// ---- Settings and common values ----

void LoadCommon() {
  FreeCommon();
  CfgIni = new TIniFile(kCfgFileName);
  AppServiceURL = ServiceEndpoint;
  const std::string lang = CfgIni->ReadString(kSection, SettingsKey::kLang, kDefaultLang);
  InstallQtTranslations(lang);
  AppServiceID = DecodeStr(CfgIni->ReadString(kSection, SettingsKey::kServiceId, ""));
  AppDomain = DecodeStr(CfgIni->ReadString(kSection, SettingsKey::kDomainName, ""));
  AppVersion = GetAppVersion();
  LangIni = new TIniFile(LangFileName(lang));
  const std::string productName = LangIni->ReadString("PRODUCT", "productname", kDefaultProductName);
  AppProductName = FormatText(productName, AppVersion);
}

void FreeCommon() {
  delete LangIni;
  LangIni = nullptr;
  delete CfgIni;
  CfgIni = nullptr;
}

std::string EncodeStr(const std::string& text) {
  bool onlyBlanks = true;
  for (unsigned char c : text) onlyBlanks = onlyBlanks && c <= 32;
  if (onlyBlanks) return std::string();
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    const unsigned char b = c ^ kScrambleKey;
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string DecodeStr(const std::string& scrambled) {
  if (scrambled.size() % 2 != 0) return std::string();
  std::string out;
  out.reserve(scrambled.size() / 2);
  for (std::size_t i = 0; i < scrambled.size(); i += 2) {
    const int hi = HexValue(scrambled[i]);
    const int lo = HexValue(scrambled[i + 1]);
    // A hand-edited value cannot be trusted in part: it reads as empty.
    if (hi < 0 || lo < 0) return std::string();
    out += static_cast<char>(static_cast<unsigned char>((hi << 4) | lo) ^ kScrambleKey);
  }
  return out;
}

std::string GetAppVersion() {
  const std::optional<std::string> resource = VersionResource::ReadResource(AppExeName);
  if (!resource) return std::string();
  const std::optional<std::string> table = VersionResource::FirstTranslation(*resource);
  if (!table) return std::string();
  const std::optional<std::string> fileVersion = VersionResource::QueryString(*resource, *table, "FileVersion");
  if (!fileVersion) return std::string();
  const TStringList parts = SplitStr(*fileVersion, '.');
  if (parts.size() != 4) return *fileVersion;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

TStringList SplitStr(const std::string& text, char delimiter) {
  TStringList items;
  if (text.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(delimiter, start);
    if (pos == std::string::npos) break;
    items.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  items.push_back(text.substr(start));
  return items;
}

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

std::string FormatText(const std::string& pattern, const std::string& arg) {
  std::string out;
  out.reserve(pattern.size() + arg.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += arg;
      ++i;
    } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

namespace {

// Digits at pattern[i...]; -1 when there are none. Stops short of numbers no
// text needs, so a hostile file cannot ask for gigabytes of padding.
int ReadNumber(const std::string& pattern, std::size_t& i) {
  constexpr int kLargest = 99999;
  if (i >= pattern.size() || pattern[i] < '0' || pattern[i] > '9') return -1;
  int value = 0;
  while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
    value = value * 10 + (pattern[i] - '0');
    if (value > kLargest) return -2;
    ++i;
  }
  return value;
}

// Cut to at most n bytes without splitting a GBK double-byte character.
std::string CutGbk(const std::string& text, std::size_t n) {
  std::size_t end = 0;
  while (end < text.size()) {
    const bool lead = static_cast<unsigned char>(text[end]) >= 0x81 && end + 1 < text.size();
    const std::size_t step = lead ? 2 : 1;
    if (end + step > n) break;
    end += step;
  }
  return text.substr(0, end);
}

}  // namespace

std::string FormatOneText(const std::string& pattern, const std::string& arg) {
  const auto invalid = [&pattern]() {
    return EFormatError("Format '" + pattern + "' invalid or incompatible with argument");
  };
  std::string out;
  std::size_t next = 0;  // the argument the next placeholder takes
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    ++i;
    if (i < pattern.size() && pattern[i] == '%') {
      out += '%';
      continue;
    }
    // [index ":"]: a number followed by ":" chooses the argument.
    std::size_t at = i;
    int number = ReadNumber(pattern, at);
    if (number == -2) throw invalid();
    if (number >= 0 && at < pattern.size() && pattern[at] == ':') {
      next = static_cast<std::size_t>(number);
      i = at + 1;
    }
    bool left = false;
    if (i < pattern.size() && pattern[i] == '-') {
      left = true;
      ++i;
    }
    if (i < pattern.size() && pattern[i] == '*') throw invalid();  // would take an integer argument
    const int width = ReadNumber(pattern, i);
    if (width == -2) throw invalid();
    int precision = -1;
    if (i < pattern.size() && pattern[i] == '.') {
      ++i;
      if (i < pattern.size() && pattern[i] == '*') throw invalid();
      precision = ReadNumber(pattern, i);
      if (precision < 0) throw invalid();
    }
    if (i >= pattern.size() || (pattern[i] != 's' && pattern[i] != 'S')) throw invalid();
    if (next != 0) throw invalid();  // only one argument
    ++next;
    std::string value = precision >= 0 ? CutGbk(arg, static_cast<std::size_t>(precision)) : arg;
    if (width > 0 && value.size() < static_cast<std::size_t>(width)) {
      const std::string pad(static_cast<std::size_t>(width) - value.size(), ' ');
      value = left ? value + pad : pad + value;
    }
    out += value;
  }
  return out;
}

// ---- Language texts and message boxes ----

std::string LangText(const std::string& section, const std::string& key) {
  if (key.empty()) return std::string();
  if (!LangIni) return key;
  return LangIni->ReadString(section, key, key);
}

std::string HintText(const std::string& key) { return LangText("HINT", key); }

std::string GuiText(const std::string& key) { return LangText("GUI", key); }

void HintBox(QWidget* owner, const std::string& key) {
  MessageBox::Show(owner, MessageBox::Kind::Information, HintText(key), HintText("hint"));
}

std::string LanguageSetting() {
  TIniFile cfg(kCfgFileName);
  return cfg.ReadString(kSection, SettingsKey::kLang, kDefaultLang);
}

std::string StartHint(const std::string& key) {
  TIniFile langFile(LangFileName(LanguageSetting()));
  return langFile.ReadString("hint", key, key);
}

// ---- Reply lookup ----

std::string GetValueByKey(const std::string& key, const TStringList& lines) {
  if (key.empty() || lines.empty()) return std::string();
  const std::string prefix = key + "=";
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return std::string();
}

std::string GetErrorKey(const std::string& value) {
  const TStringList parts = SplitStr(value, '#');
  return parts.empty() ? std::string() : parts.front();
}

TStringList SplitReply(const std::string& body) {
  const std::string text = Trim(body);
  TStringList lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// ---- Validators ----

bool IsAlnumStr(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool IsDigitStr(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsDomainName(const std::string& text) {
  if (text.find('.') == std::string::npos) return false;
  return IsAlnumStr(Without(text, ".-"));
}

bool IsEmailAddr(const std::string& text) {
  if (text.find('@') == std::string::npos || text.find('.') == std::string::npos) return false;
  return IsAlnumStr(Without(text, "@._-"));
}

bool IsPhoneNo(const std::string& text) { return IsDigitStr(Without(text, "-")); }
