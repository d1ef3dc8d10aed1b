/*
 * Checks what a user typed about a mail domain and brings it into one canonical form. HostName is
 * the base: MailAddress uses it for the part after the '@', and TestAccount builds on both to tie
 * an account to its domain. CheckParticulars reports the first bad field, and Normalised runs the
 * same functions but falls back to the raw input where they refuse, so it is no substitute for the
 * check.
 */
#include "checks/Validate.h"

#include <idn2.h>

#include <cstring>

#include "checks/Targets.h"

namespace checks {

namespace {

// nullopt_t converts to any optional, so one helper serves functions of different result types.
// `code` may be null.
std::nullopt_t Refuse(std::string* code, const char* c) {
  if (code) *code = c;
  return std::nullopt;
}

bool IsLdh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasControl(const std::string& s) {
  // As signed chars, bytes from 0x80 up would be negative and count as controls, which would
  // refuse all UTF-8 names.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// RFC 1035 2.3.1 with RFC 1123's leading digit; the last label is not all
// digits (RFC 3696 2), so "1.2.3.4" is never mistaken for a name.
bool LdhName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0, labels = 0;
  bool allDigits = true;
  // The `<=` gives a name ending in a dot one more, empty label, which is refused. Since allDigits
  // is reset for each label, it ends up describing the last one. "mail.example" passes;
  // "localhost" has too few labels.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    if (name[start] == '-' || name[dot - 1] == '-') return false;
    allDigits = true;
    for (size_t i = start; i < dot; ++i) {
      if (!IsLdh(name[i])) return false;
      allDigits = allDigits && name[i] >= '0' && name[i] <= '9';
    }
    ++labels;
    start = dot + 1;
  }
  return labels >= 2 && !allDigits;
}

// atext of RFC 5322 3.2.3.
bool IsAtext(char c) {
  static const char* specials = "!#$%&'*+-/=?^_`{|}~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr(specials, c) != nullptr);
}

bool LocalPart(const std::string& l) {
  if (l.empty() || l.size() > 64) return false;
  if (l.front() == '"') {
    if (l.size() < 2 || l.back() != '"') return false;
    for (size_t i = 1; i + 1 < l.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(l[i]);
      if (c == '\\') {
        // The escaped character must not be the closing quote: in the four characters "a\" the
        // backslash has nothing left to escape, so the text is refused.
        if (++i + 1 >= l.size()) return false;
        c = static_cast<unsigned char>(l[i]);
        if (c < 0x20 || c > 0x7e) return false;
      } else if (c == '"' || c < 0x20 || c > 0x7e) {
        return false;
      }
    }
    return true;
  }
  if (l.front() == '.' || l.back() == '.' || l.find("..") != std::string::npos) return false;
  for (char c : l) {
    if (c != '.' && !IsAtext(c)) return false;
  }
  return true;
}

// Splits at the '@' that is not inside the quoted local part.
bool Split(const std::string& a, std::string* local, std::string* domain) {
  // The last '@' is the right one because HostName accepts none in a domain: "a@b"@example.org
  // splits after the closing quote. If the only '@' is inside quotes, the local part lacks its end
  // quote and LocalPart refuses it.
  size_t at = a.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size()) return false;
  *local = a.substr(0, at);
  *domain = a.substr(at + 1);
  return true;
}

// Both names must already be normalised, as the comparison is exact. The dot test keeps
// "badexample.org" from passing as part of "example.org", while "mx.example.org" does.
bool SameOrSubdomain(const std::string& name, const std::string& domain) {
  if (name == domain) return true;
  return name.size() > domain.size() + 1 && name.compare(name.size() - domain.size(), domain.size(), domain) == 0 &&
         name[name.size() - domain.size() - 1] == '.';
}

}  // namespace

// Returns the name in lower-case ASCII without a closing dot, or the address text if literals are
// allowed. A literal may stand in brackets or bare, and addresses are tried before names.
std::optional<std::string> HostName(const std::string& in, bool allowLiteral, std::string* code) {
  if (in.empty()) return Refuse(code, "input.empty");
  if (HasControl(in) || in.find_first_of(" <>@[]\\\"") != std::string::npos) {
    if (allowLiteral && in.size() > 2 && in.front() == '[' && in.back() == ']') {
      if (auto a = Address::Parse(in.substr(1, in.size() - 2))) return a->text;
    }
    return Refuse(code, "input.name");
  }
  if (auto a = Address::Parse(in)) {
    if (allowLiteral) return a->text;
    return Refuse(code, "input.name");
  }
  std::string name = in;
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  if (!IsAscii(name)) {
    char* ascii = nullptr;
    // Control characters were refused above, so no zero byte can cut the name short here. The
    // result belongs to libidn2 and is freed on both paths; the length and label rules then apply
    // to the converted form.
    int rc = idn2_to_ascii_8z(name.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !ascii) {
      if (ascii) idn2_free(ascii);
      return Refuse(code, "input.name");
    }
    name = ascii;
    idn2_free(ascii);
  }
  for (char& c : name) c = Lower(c);
  if (!LdhName(name)) return Refuse(code, "input.name");
  return name;
}

std::optional<std::string> MailAddress(const std::string& in, std::string* code) {
  if (in.empty()) return Refuse(code, "input.empty");
  std::string local, domain;
  if (HasControl(in) || !Split(in, &local, &domain) || !LocalPart(local)) {
    return Refuse(code, "input.address");
  }
  // No code is passed, so a bad domain is reported as a bad address. The local part keeps its
  // case, since only the receiving server may interpret it.
  auto host = HostName(domain, false);
  if (!host) return Refuse(code, "input.address");
  return local + "@" + *host;
}

std::optional<std::string> TestAccount(const std::string& user, const std::string& domain, std::string* code) {
  if (user.empty()) return Refuse(code, "input.empty");
  auto home = HostName(domain, false);
  if (!home) return Refuse(code, "input.foreign_account");
  std::string whole = user.find('@') == std::string::npos && user.find('"') == std::string::npos
                          ? user + "@" + *home
                          : user;
  auto address = MailAddress(whole, code);
  if (!address) return std::nullopt;
  std::string local, at;
  Split(*address, &local, &at);
  if (!SameOrSubdomain(at, *home)) return Refuse(code, "input.foreign_account");
  return address;
}

// Checks in a fixed order and stops at the first error. Only the domain is required; the hosts,
// the user and the password may be empty.
std::optional<InputError> CheckParticulars(const Particulars& p) {
  std::string code;
  if (!HostName(p.domain, false, &code)) return InputError{"domain", code};
  if (!p.smtpHost.empty() && !HostName(p.smtpHost, true, &code)) return InputError{"smtp_host", code};
  if (!p.pop3Host.empty() && !HostName(p.pop3Host, true, &code)) return InputError{"pop3_host", code};
  if (!p.testUser.empty() && !TestAccount(p.testUser, p.domain, &code)) return InputError{"test_user", code};
  // The password travels in POP3's PASS line as it is.
  if (HasControl(p.testPassword)) return InputError{"test_password", "input.control"};
  return std::nullopt;
}

Particulars Normalised(const Particulars& p) {
  Particulars n = p;
  n.domain = HostName(p.domain, false).value_or(p.domain);
  if (!p.smtpHost.empty()) n.smtpHost = HostName(p.smtpHost, true).value_or(p.smtpHost);
  if (!p.pop3Host.empty()) n.pop3Host = HostName(p.pop3Host, true).value_or(p.pop3Host);
  // A bare user name stays as typed, because the server may expect exactly that as the login.
  if (!p.testUser.empty() && p.testUser.find('@') != std::string::npos) {
    n.testUser = TestAccount(p.testUser, p.domain).value_or(p.testUser);
  }
  return n;
}

}  // namespace checks
