#pragma once
// The protocol exchange as a person reads it: "C: " lines the engine sent,
// "S: " lines the server sent, "* " notes of libcurl. Authentication is
// never shown: an AUTH, PASS or APOP line keeps its command word only, and
// everything exchanged after AUTH until the server's verdict becomes "***".

#include <cstddef>
#include <string>
#include <vector>

namespace checks {

class Transcript {
 public:
  explicit Transcript(std::vector<std::string> secrets, std::size_t ceiling = 64 * 1024);

  void Sent(const std::string& bytes);      // one or more CRLF-ended lines
  void Received(const std::string& bytes);
  void Note(const std::string& text);

  const std::string& Text() const { return text_; }
  // The last command before any QUIT (its first word), and the reply to it.
  const std::string& LastCommand() const { return lastCommand_; }
  const std::string& LastReply() const { return lastReply_; }
  bool AuthSent() const { return authSent_; }

 private:
  void Add(const char* prefix, std::string line);
  std::string Scrub(std::string line) const;

  std::vector<std::string> secrets_;  // the secrets and their base64 forms
  std::size_t ceiling_;
  bool inAuth_ = false;
  bool authSent_ = false;
  bool cut_ = false;
  bool quitting_ = false;
  std::string text_, lastCommand_, lastReply_;
};

std::string Base64(const std::string& in);

}  // namespace checks
