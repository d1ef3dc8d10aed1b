#pragma once
// Reading the client's daily log files back in tests.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The files of a log folder, in name order.
inline std::vector<std::filesystem::path> LogFiles(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every log file of the folder one after the other, as bytes.
inline std::string LogBytes(const std::string& folder) {
  std::string all;
  for (const auto& file : LogFiles(folder)) all += FileBytes(file);
  return all;
}

// The same, each file headed by its name and "\n".
inline std::string LogBytesWithNames(const std::string& folder) {
  std::string all;
  for (const auto& file : LogFiles(folder)) all += file.filename().string() + "\n" + FileBytes(file);
  return all;
}

// A line's time stamp "YYYY-MM-DD hh:mm:ss:" at pos.
inline bool IsLogStamp(const std::string& text, std::size_t pos) {
  static const std::string shape = "dddd-dd-dd dd:dd:dd:";
  if (text.size() < pos + shape.size()) return false;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const char c = text[pos + k];
    if (shape[k] == 'd' ? (c < '0' || c > '9') : c != shape[k]) return false;
  }
  return true;
}

// The messages with the stamps that open their lines taken off: "msg\r\nmsg\r\n".
inline std::string WithoutStamps(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if ((i == 0 || (i >= 2 && text.compare(i - 2, 2, "\r\n") == 0)) && IsLogStamp(text, i)) i += 20;
    if (i < text.size()) out += text[i++];
  }
  return out;
}
