/*
 * Runs one bounded libcurl session against a vetted host and turns its outcome into a reason code.
 * The constructor fixes the options, Perform sets the time limits and runs the exchange, and
 * libcurl calls back into the object to open and close sockets, log the dialogue, store the body
 * and stop at a limit. Those callbacks leave flags behind that Explain reads before it looks at
 * libcurl's own result code. Explain therefore belongs after the Perform whose code it is given.
 */
#include "checks/Transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace checks {

namespace {
std::once_flag g_curlInit;

// Rounds up, so 1500 ms gives 2 and 1 ms gives 1. Cutting down would turn a short positive limit
// into 0, which libcurl does not take as "at once".
long Seconds(std::chrono::milliseconds ms) { return static_cast<long>((ms.count() + 999) / 1000); }

// An IPv6 literal needs brackets in a URL, or its colons would run into the one before the port.
std::string UrlHost(const std::string& host) {
  auto a = Address::Parse(host);
  return a && a->family == AF_INET6 ? "[" + host + "]" : host;
}
}  // namespace

void CurlGlobalInit() {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps a reference to ctx, which must outlive the transfer, but a copy of the target. libcurl is
// given `this` and the address of errbuf_, so the object must stay where it was built.
Transfer::Transfer(const Context& ctx, const Target& target, const std::string& scheme,
                   const std::string& path, Tls tls)
    : ctx_(ctx),
      target_(target),
      scheme_(target.implicitTls ? scheme + "s" : scheme),
      log_(ctx.Secrets()),
      ceiling_(ctx.s.maxReplyBytes) {
  CurlGlobalInit();
  h_ = curl_easy_init();
  SetUrlPath(path);
  if (!Address::Parse(target.host)) {
    std::string entry = target.host + ":" + std::to_string(target.port) + ":";
    for (size_t i = 0; i < target.addresses.size(); ++i) {
      const auto& a = target.addresses[i];
      entry += (i ? "," : "") + (a.family == AF_INET6 ? "[" + a.text + "]" : a.text);
    }
    resolve_ = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(h_, CURLOPT_RESOLVE, resolve_);
  }
  curl_easy_setopt(h_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(h_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::OnCloseSocket);
  curl_easy_setopt(h_, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(h_, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
  curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which does not go together with threads.
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
  // libcurl calls the debug function, the transcript's source, only while verbose is on.
  curl_easy_setopt(h_, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h_, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
  curl_easy_setopt(h_, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
  // The progress callback, which enforces the ceiling and the deadline, runs only with this set to
  // 0.
  curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
  switch (tls) {
    case Tls::None:
      curl_easy_setopt(h_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
      break;
    case Tls::Opportunistic:
      curl_easy_setopt(h_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h_, CURLOPT_CERTINFO, 1L);
      break;
    case Tls::Required:
      curl_easy_setopt(h_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
      // 2 demands that the certificate names the host; VERIFYPEER alone checks just the chain.
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(h_, CURLOPT_CERTINFO, 1L);
      break;
  }
  // An extra anchor beside the system's directory of trusted certificates.
  if (!ctx.s.caFile.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ctx.s.caFile.c_str());
}

Transfer::~Transfer() {
  if (h_) {
    // libcurl ends a live session with QUIT and waits for the reply: that
    // wait too stays inside the run's deadline (whole seconds only here).
    long seconds = std::min<long>(2, static_cast<long>(ctx_.Remaining().count() / 1000));
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(h_, CURLINFO_ACTIVESOCKET, &fd);
    // With less than a whole second left, the socket is shut down first, so that cleanup finds a
    // dead connection and does not wait for a reply to QUIT. With 5 s left the wait is at most 2
    // s.
    if (seconds < 1 && fd != CURL_SOCKET_BAD) shutdown(fd, SHUT_RDWR);
    // Never below 1, because libcurl reads 0 as its default or as no limit.
    curl_easy_setopt(h_, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max<long>(seconds, 1));
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, std::max<long>(seconds, 1) * 1000);
    // Cleanup still calls the callbacks, so it has to run while the members are alive. The pinned
    // list is freed after it because the handle refers to that list, and place_ goes only after
    // this body, once the session has ended.
    curl_easy_cleanup(h_);
  }
  curl_slist_free_all(resolve_);
}

void Transfer::SetUrlPath(const std::string& path) {
  std::string url = scheme_ + "://" + UrlHost(target_.host) + ":" + std::to_string(target_.port) + "/" + path;
  curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
}

void Transfer::Login(const std::string& user, const std::string& password) {
  curl_easy_setopt(h_, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(h_, CURLOPT_PASSWORD, password.c_str());
}

// May be called again on the same handle: the place is taken once and the time limits are worked
// out anew. The body, the server lines and the transcript carry on from one call to the next, and
// an old body counts towards the ceiling until ClearBody.
CURLcode Transfer::Perform() {
  using std::chrono::milliseconds;
  const auto& s = ctx_.s;
  // A place among other runs' connections to this host, held until the
  // session ends; waiting for it is not the host's time to answer.
  if (s.hostLimiter && !place_) {
    place_ = std::make_unique<HostPermit>(s.hostLimiter.get(),
                                          target_.addresses.empty() ? target_.host : target_.addresses[0].text,
                                          ctx_.deadline);
    if (!*place_) {
      limited_ = true;
      error_ = "no place for a connection to " + target_.host + " before the run's deadline";
      return CURLE_OPERATION_TIMEDOUT;
    }
  }
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ctx_.Bound(s.connectTimeout).count()));
  // Room for connecting and three full waits: with 10 s to connect and 30 s a step, 100 s at most,
  // or less when the deadline is nearer.
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(ctx_.Bound(s.connectTimeout + 3 * s.stepTimeout).count()));
  curl_easy_setopt(h_, CURLOPT_SERVER_RESPONSE_TIMEOUT, Seconds(ctx_.Bound(s.stepTimeout)));
  curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, Seconds(s.stepTimeout));
  // Emptied so that a message from an earlier perform cannot be taken for this one's.
  errbuf_[0] = 0;
  tooLong_ = false;
  CURLcode rc = curl_easy_perform(h_);
  error_ = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);

  curl_certinfo* ci = nullptr;
  if (curl_easy_getinfo(h_, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci && ci->num_of_certs > 0) {
    cert_.clear();
    // Entry 0 is the server's own certificate; the rest of the chain is not kept. Fields split at
    // the first colon only, since a value such as an expiry time contains colons itself.
    for (curl_slist* f = ci->certinfo[0]; f; f = f->next) {
      std::string field = f->data;
      auto colon = field.find(':');
      if (colon != std::string::npos) cert_.emplace_back(field.substr(0, colon), field.substr(colon + 1));
    }
  }
  return rc;
}

long Transfer::ConnectMs() const {
  curl_off_t us = 0;
  curl_easy_getinfo(h_, CURLINFO_CONNECT_TIME_T, &us);
  return static_cast<long>(us / 1000);
}

std::string Transfer::AddressUsed() const {
  char* ip = nullptr;
  curl_easy_getinfo(h_, CURLINFO_PRIMARY_IP, &ip);
  return ip && *ip ? ip : "";
}

long Transfer::TotalMs() const {
  curl_off_t us = 0;
  curl_easy_getinfo(h_, CURLINFO_TOTAL_TIME_T, &us);
  return static_cast<long>(us / 1000);
}

long Transfer::VerifyResult() const {
  long v = 0;
  curl_easy_getinfo(h_, CURLINFO_SSL_VERIFYRESULT, &v);
  return v;
}

// Returns a reason code and the values for its text. The order matters: the flags come first,
// because a refused address, a missing place or an exceeded ceiling reaches libcurl only as a
// general failure.
std::pair<std::string, std::vector<std::string>> Transfer::Explain(CURLcode rc) const {
  const std::string& host = target_.host;
  const std::string& reply = log_.LastReply();
  // SMTP refuses with a reply starting with 4 or 5, POP3 with "-ERR".
  auto rejected = [&]() -> bool {
    return !reply.empty() && (reply[0] == '4' || reply[0] == '5' || reply.rfind("-ERR", 0) == 0);
  };
  if (refusedAddress_) return {"target.unvetted", {host}};
  // The run's time ran out waiting for a place among other runs' connections.
  if (limited_) return {"deadline", {}};
  if (tooLong_ || (rc == CURLE_RECV_ERROR && error_.find("Too large") != std::string::npos)) {
    return {"reply.too_long", {host, std::to_string(ceiling_)}};
  }
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      // Time-outs are cut to the deadline, and libcurl may end a moment before it.
      if (ctx_.Remaining() < std::chrono::milliseconds(200)) return {"deadline", {}};
      // A reply proves that there was a connection, even if no socket is left to ask.
      bool connected = Connected() || !reply.empty();
      if (!connected) return {"connect.timeout", {host, std::to_string(Seconds(ctx_.s.connectTimeout))}};
      std::string waiting = log_.LastCommand().empty() ? "greeting" : log_.LastCommand();
      return {"reply.timeout", {host, std::to_string(Seconds(ctx_.s.stepTimeout)), waiting}};
    }
    case CURLE_COULDNT_CONNECT:
      return {"connect.failed", {host, std::to_string(target_.port), error_}};
    case CURLE_USE_SSL_FAILED:
      return {"tls.not_offered", {host}};
    case CURLE_PEER_FAILED_VERIFICATION: {
      long v = VerifyResult();
      if (v == 10) return {"tls.expired", {host}};             // X509_V_ERR_CERT_HAS_EXPIRED
      if (v == 9) return {"tls.not_yet_valid", {host}};        // X509_V_ERR_CERT_NOT_YET_VALID
      // A result of 0 means the chain itself verified, so what failed is the comparison with the
      // host name.
      if (v == 0 || error_.find("subject name") != std::string::npos) return {"tls.name_mismatch", {host}};
      if (v == 2 || (v >= 18 && v <= 21)) return {"tls.untrusted", {host, error_}};
      return {"tls.invalid", {host, error_}};
    }
    case CURLE_SSL_CONNECT_ERROR:
      return {"tls.failed", {host, error_}};
    case CURLE_LOGIN_DENIED:
      return {"auth.denied", {host, reply}};
    case CURLE_ABORTED_BY_CALLBACK:
      if (ctx_.Expired()) return {"deadline", {}};
      break;
    case CURLE_GOT_NOTHING:
      return {"connect.closed", {host}};
    default:
      break;
  }
  // Tested before the closed connection, so a server that answers "554 ..." and then hangs up is
  // reported with its reply and not as a mere disconnect.
  if (rejected()) return {"server.rejected", {host, log_.LastCommand(), reply}};
  if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) return {"connect.closed", {host}};
  return {"transfer.error", {host, error_}};
}

bool Transfer::NeverConnected(CURLcode rc) const {
  return rc == CURLE_COULDNT_CONNECT || (rc == CURLE_OPERATION_TIMEDOUT && !Connected() && log_.LastReply().empty());
}

// getpeername succeeds only on a connected socket. The flag covers sockets already closed, the
// query covers one that is still open.
bool Transfer::Connected() const {
  if (connected_) return true;
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(h_, CURLINFO_ACTIVESOCKET, &fd);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return fd != CURL_SOCKET_BAD && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

int Transfer::OnCloseSocket(void* self, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(self);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // The last chance to ask: after a failure libcurl may have closed the socket before Explain
  // runs.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) t->connected_ = true;
  return close(fd);
}

int Transfer::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string text(data, size);
  switch (type) {
    case CURLINFO_HEADER_OUT: t->log_.Sent(text); break;
    case CURLINFO_HEADER_IN:
      t->log_.Received(text);
      // Bounds the number of stored pieces; the transcript has its own ceiling.
      if (t->serverLines_.size() < 1000) t->serverLines_.push_back(text);
      break;
    case CURLINFO_TEXT:
      // libcurl's own bookkeeping and the TLS record trace say nothing to an administrator.
      if (text.rfind("TLSv", 0) == 0 || text.rfind("SSLv", 0) == 0 || text.rfind("reached ", 0) == 0 ||
          text.rfind("Found bundle", 0) == 0 || text.rfind("old SSL session", 0) == 0) {
        break;
      }
      t->log_.Note(text);
      break;
    default: break;  // message bodies and TLS records stay out of the transcript
  }
  return 0;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->body_.size() + len > t->ceiling_) {
    t->tooLong_ = true;
    // Returning fewer bytes than were offered makes libcurl fail the transfer. The piece is
    // dropped whole: with a ceiling of 100 and 90 bytes stored, 20 more are refused and the body
    // stays at 90.
    return 0;
  }
  t->body_.append(data, len);
  return len;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; tooLong_ lets Explain tell
// the ceiling from the deadline.
int Transfer::OnProgress(void* self, curl_off_t down, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  // Reply lines count as headers in libcurl: a line without end counts there too.
  long headers = 0;
  curl_easy_getinfo(t->h_, CURLINFO_HEADER_SIZE, &headers);
  if (static_cast<size_t>(headers) + static_cast<size_t>(down) > t->ceiling_) {
    t->tooLong_ = true;
    return 1;
  }
  return t->ctx_.Expired() ? 1 : 0;
}

// Compares the address libcurl is about to use with the vetted ones, so an empty list refuses
// every connection. CURL_SOCKET_BAD surfaces only as a failed connect, which is why the flag
// records the true reason.
curl_socket_t Transfer::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* sa) {
  auto* t = static_cast<Transfer*>(self);
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sa->addr)->sin_addr, buf, sizeof buf);
  } else if (sa->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&sa->addr)->sin6_addr, buf, sizeof buf);
  }
  auto a = Address::Parse(buf);
  bool vetted = false;
  for (const auto& v : t->target_.addresses) vetted = vetted || (a && v == *a);
  if (!vetted) {
    t->refusedAddress_ = true;
    return CURL_SOCKET_BAD;
  }
  ++t->connects_;
  return socket(sa->family, sa->socktype, sa->protocol);
}

}  // namespace checks
