#pragma once
// Common unit: settings and scrambling, common values, version, splitting,
// language texts and message boxes, reply lookup, validators.
// Every text is GBK bytes in a std::string.

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/IniFile.h"

class QWidget;

using TStringList = std::vector<std::string>;

inline constexpr const char* kCfgFileName = "./velmar.ini";
inline constexpr const char* kSection = "system";
// Byte every scrambled value is combined with.
inline constexpr unsigned char kScrambleKey = 0x5A;

// Service endpoint built into the program; tests may point it elsewhere
// before LoadCommon runs.
extern std::string ServiceEndpoint;

// The ten common values.
extern std::string AppExeName;
extern std::string AppServiceURL;
extern std::string AppVersion;
extern std::string AppProductName;
extern std::string AppServiceID;
extern std::string AppDomain;
extern std::string SupportQq;
extern std::string SupportMsn;
extern std::string SupportEmail;
extern std::string SupportPhone;

extern TIniFile* CfgIni;
extern TIniFile* LangIni;

void LoadCommon();
void FreeCommon();

std::string EncodeStr(const std::string& text);
std::string DecodeStr(const std::string& scrambled);
std::string GetAppVersion();
TStringList SplitStr(const std::string& text, char delimiter);

// Leading and trailing bytes 0..32 removed.
std::string Trim(const std::string& text);
// Replace "%s" by arg and "%%" by "%"; nothing else of the pattern is interpreted.
std::string FormatText(const std::string& pattern, const std::string& arg);

// A placeholder in a format text that does not fit its one text argument.
class EFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict formatting with one text argument, by the rules of the original
// platform's Format: "%%" is a percent sign; "%" [index ":"] ["-"] [width]
// ["." precision] "s" (any case) places the argument, left-justified with
// "-", padded with blanks to width, cut to precision bytes (never inside a
// double-byte character). Any other conversion, a placeholder that would
// need a second argument, "*" (an integer argument) or a malformed one
// throws EFormatError. Nothing of the pattern reaches printf.
std::string FormatOneText(const std::string& pattern, const std::string& arg);

std::string LangText(const std::string& section, const std::string& key);
std::string HintText(const std::string& key);
std::string GuiText(const std::string& key);
void HintBox(QWidget* owner, const std::string& key);
std::string StartHint(const std::string& key);
// The "lang" setting read straight from the settings file ("ch" when missing).
std::string LanguageSetting();

// Reply lookup.
std::string GetValueByKey(const std::string& key, const TStringList& lines);
std::string GetErrorKey(const std::string& value);
// Trim the reply text and split it at CR LF, lone CR and lone LF.
TStringList SplitReply(const std::string& body);

// Validators, byte-wise.
bool IsAlnumStr(const std::string& text);
bool IsDigitStr(const std::string& text);
bool IsDomainName(const std::string& text);
bool IsEmailAddr(const std::string& text);
bool IsPhoneNo(const std::string& text);
