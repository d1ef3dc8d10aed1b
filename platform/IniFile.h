#pragma once
// Profile (ini) file with the rules of the system's profile functions:
// section and key names compared without regard to ASCII case, blanks around a
// value and one pair of enclosing quotes dropped, values cut at 2047 bytes,
// the first matching section and the first matching key within it win.
// Every read goes to the file as it is now; every write replaces the file
// atomically (temporary file in the same folder, fsync, rename).
// Bytes are kept as they are: no encoding change.

#include <stdexcept>
#include <string>

// Raised when the system refuses a write: "Unable to write to <name as opened>".
class EIniFileException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  static constexpr std::size_t kMaxValueLength = 2047;

  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return fileName_; }

  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
  // Missing key, empty value or a value that is not a whole decimal number
  // gives the default.
  int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;
  // Read as an integer (default 1 / 0); true when not 0.
  bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

  // Throw EIniFileException when the file or folder refuses the write.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int value);
  void WriteBool(const std::string& section, const std::string& key, bool value);

 private:
  std::string fileName_;
};
