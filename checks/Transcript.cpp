/*
 * Turns the raw bytes of a mail dialogue into readable text with its credentials masked. Input is
 * split into lines, masked according to an authentication state that both directions share,
 * scrubbed of known secrets and appended until the ceiling is reached. Commands and replies must
 * be fed in the order they happened, because a sent AUTH decides how the replies after it are
 * shown.
 */
#include "checks/Transcript.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace checks {

// Three bytes become four characters; a single byte left over ends in "==", two end in "=". "Hi"
// (0x48 0x69) gives "SGk=". The uint8_t casts keep bytes from 0x80 up from being sign-extended
// into the bits of their neighbours.
std::string Base64(const std::string& in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = uint8_t(in[i]) << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string FirstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  // A closing line end adds no empty last line, while a last line without one is still returned.
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    std::string line = bytes.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

Transcript::Transcript(std::vector<std::string> secrets, std::size_t ceiling) : ceiling_(ceiling) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    secrets_.push_back(s);
    // The secret inside base64 text at any of the three alignments: encode it
    // behind 0, 1 and 2 filler bytes and keep the part that depends only on it.
    for (int shift = 0; shift < 3; ++shift) {
      std::string enc = Base64(std::string(shift, '\0') + s);
      // One filler byte reaches into the second character, two reach into the third. A 5-byte
      // secret at shift 1 makes 6 bytes or 8 characters, of which the last 6 are kept.
      size_t skip = shift == 0 ? 0 : (shift == 1 ? 2 : 3);
      size_t whole = ((shift + s.size()) / 3) * 4;  // characters not touched by padding
      if (whole > skip + 4) secrets_.push_back(enc.substr(skip, whole - skip));
    }
  }
}

std::string Transcript::Scrub(std::string line) const {
  for (const auto& s : secrets_) {
    for (size_t pos; (pos = line.find(s)) != std::string::npos;) line.replace(pos, s.size(), "***");
  }
  return line;
}

void Transcript::Add(const char* prefix, std::string line) {
  if (cut_) return;
  line = Scrub(std::move(line));
  if (text_.size() + line.size() > ceiling_) {
    text_ += "* (transcript cut)\n";
    // Later lines are dropped even if they would fit, so the text has no silent gaps.
    cut_ = true;
    return;
  }
  text_ += prefix;
  text_ += line;
  text_ += '\n';
}

void Transcript::Sent(const std::string& bytes) {
  for (auto& line : Lines(bytes)) {
    std::string word = Upper(FirstWord(line));
    if (word == "AUTH") {
      authSent_ = true;
      inAuth_ = true;
      size_t sp = line.find(' ');
      size_t sp2 = line.find(' ', sp + 1);
      line = sp2 == std::string::npos ? line : line.substr(0, sp2) + " ***";
    } else if (word == "PASS" || word == "APOP") {
      authSent_ = true;
      line = word == "APOP" ? "APOP ***" : "PASS ***";
    } else if (inAuth_) {
      line = "***";
      // With the word empty, lastCommand_ stays "AUTH" and never takes up a piece of a credential.
      word.clear();
    }
    // The goodbye says nothing about what failed before it.
    if (word == "QUIT") quitting_ = true;
    else if (!word.empty()) lastCommand_ = word;
    Add("C: ", line);
  }
}

void Transcript::Received(const std::string& bytes) {
  for (auto& line : Lines(bytes)) {
    if (inAuth_) {
      // Continuations ("334 ..." in SMTP, "+ ..." in POP3) carry challenges
      // and may echo what was sent: their text is not shown.
      if (line.rfind("334", 0) == 0 || line.rfind("+ ", 0) == 0 || line == "+") {
        line = line.substr(0, line[0] == '+' ? 1 : 3) + " ***";
      } else {
        inAuth_ = false;
      }
    }
    // Scrubbed here as well, because Add cleans only its own copy.
    if (!quitting_) lastReply_ = Scrub(line);
    Add("S: ", line);
  }
}

void Transcript::Note(const std::string& text) {
  for (auto& line : Lines(text)) Add("* ", line);
}

}  // namespace checks
