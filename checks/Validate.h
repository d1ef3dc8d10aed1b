#pragma once
// Names and addresses as a customer types them, checked before any of them
// reaches DNS or a protocol line. One set of rules for the engine, the CLI
// and the service's front: a refused input names its field and never gets
// as far as the network.

#include <optional>
#include <string>

#include "checks/Engine.h"

namespace checks {

struct InputError {
  std::string field;  // "domain", "smtp_host", "pop3_host", "test_user", "test_password", "admin_email"
  std::string code;   // "input.empty", "input.name", "input.address", "input.foreign_account", "input.control"
};

// A domain or host name as LDH labels (a Unicode name becomes its A-labels),
// lower case, without a final dot. With `allowLiteral` an IPv4 or IPv6
// address (bare or in brackets) is accepted too and returned as written by
// inet_ntop. nullopt, with `code` set, when the text is no such name.
std::optional<std::string> HostName(const std::string& in, bool allowLiteral, std::string* code = nullptr);

// local@domain: a dot-atom or quoted local part of printable ASCII, a domain
// that HostName accepts. No control characters, angle brackets or spaces
// outside the quotes. Returns the address with its domain normalised.
std::optional<std::string> MailAddress(const std::string& in, std::string* code = nullptr);

// The test account's address: a bare local part belongs to `domain`; a
// whole address must be in `domain` or one of its subdomains.
std::optional<std::string> TestAccount(const std::string& user, const std::string& domain,
                                       std::string* code = nullptr);

// Every particular the engine uses; the first one refused. Empty host names
// are left to the items that need them.
std::optional<InputError> CheckParticulars(const Particulars& p);

// The particulars in the forms the engine sends (A-labels, lower case).
// Call only after CheckParticulars found nothing.
Particulars Normalised(const Particulars& p);

}  // namespace checks
