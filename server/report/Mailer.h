#pragma once
// Reports as MIME mail (GMime composes them: RFC 2047 subject, UTF-8 text
// and, when the report has one, its HTML part as an alternative; transcripts
// as text attachments), sent through the outgoing relay with
// libcurl: submission, STARTTLS or implicit TLS required, AUTH, the relay's certificate
// checked against the configured CA.

#include <string>

#include "server/jobs/Workers.h"

namespace server {

struct RelaySettings {
  std::string host;
  int port = 587;
  std::string user, password, caFile;
  std::string sender;
  std::string address;  // when set, connect here instead of resolving host
  bool implicitTls = false;  // TLS from the first byte (port 465) instead of STARTTLS
};

// Plain base64 (RFC 4648), for SASL and encoded words.
std::string Base64(const std::string& in);

// The whole message, CR LF line ends. messageId: its local part (empty: a
// fresh one); a report keeps one, so that a second delivery after a crash
// in mid-send is the same message to the reader's mail program.
std::string ComposeMail(const std::string& from, const std::string& to, const StoredReport& report,
                        const std::string& messageIdDomain, const std::string& messageId = "");

// Sends the report to the service's administrator; returns "sent to ADDRESS"
// or throws std::runtime_error with the relay's complaint.
std::string MailReport(const RelaySettings& relay, const RunContext& ctx, const StoredReport& report);

}  // namespace server
