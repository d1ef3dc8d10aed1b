#pragma once
// One libcurl easy handle aimed at one vetted host. libcurl never resolves a
// name here: the host's vetted addresses are pinned (CURLOPT_RESOLVE) and the
// socket callback refuses any other address. Every perform is bounded in
// time (per reply and as a whole, never past the run's deadline) and in the
// bytes it reads.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checks/Context.h"
#include "checks/HostLimiter.h"
#include "checks/Transcript.h"

namespace checks {

void CurlGlobalInit();

enum class Tls {
  None,         // plain text only
  Opportunistic,  // STARTTLS/STLS when offered, certificate not judged (as mail servers do among themselves)
  Required,     // STARTTLS/STLS must complete with a certificate valid for the host name
};

class Transfer {
 public:
  // scheme "smtp", "pop3" or "https"; path goes after the host (SMTP: the
  // EHLO name). Only that one protocol is allowed, and no redirect is followed.
  Transfer(const Context& ctx, const Target& target, const std::string& scheme,
           const std::string& path, Tls tls);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* Handle() { return h_; }
  void SetUrlPath(const std::string& path);
  void Login(const std::string& user, const std::string& password);
  // A lower ceiling than the settings' on the bytes read.
  void SetCeiling(std::size_t bytes) { ceiling_ = bytes; }
  std::size_t Ceiling() const { return ceiling_; }

  CURLcode Perform();

  // A failed perform in the reason codes of the items.
  std::pair<std::string, std::vector<std::string>> Explain(CURLcode rc) const;

  Transcript& Log() { return log_; }
  const std::string& Body() const { return body_; }
  void ClearBody() { body_.clear(); }
  const std::string& Error() const { return error_; }
  const std::vector<std::string>& ServerLines() const { return serverLines_; }
  long ConnectMs() const;
  // The address the last connection went to ("" before any).
  std::string AddressUsed() const;
  long TotalMs() const;  // of the last perform
  // Fields of the server's certificate ("Subject", "Expire date", ...).
  std::vector<std::pair<std::string, std::string>> Certificate() const { return cert_; }
  long VerifyResult() const;
  int Connects() const { return connects_; }
  // Whether a socket of this transfer reached the peer (the kernel's word).
  bool Connected() const;
  // No connection could be made at all (refused, unreachable, timed out).
  bool NeverConnected(CURLcode rc) const;

 private:
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int OnCloseSocket(void* self, curl_socket_t fd);

  const Context& ctx_;
  Target target_;
  std::string scheme_;
  CURL* h_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string error_;
  Transcript log_;
  std::string body_;
  std::vector<std::string> serverLines_;
  std::vector<std::pair<std::string, std::string>> cert_;
  std::size_t ceiling_;
  bool tooLong_ = false;
  bool refusedAddress_ = false;
  bool limited_ = false;  // no place at the host before the deadline
  int connects_ = 0;
  std::unique_ptr<HostPermit> place_;  // among other runs' connections to the host
  bool connected_ = false;  // a socket of this transfer reached its peer
};

}  // namespace checks
