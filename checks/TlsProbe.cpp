#include "checks/TlsProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace checks {

namespace {

// A connected socket to the target's first address, or -1.
int Connect(const Context& ctx, const Target& t) {
  const Address& a = t.addresses.front();
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(t.port);
    std::memcpy(&sin->sin_addr, a.bytes, 4);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(t.port);
    std::memcpy(&sin6->sin6_addr, a.bytes, 16);
    len = sizeof *sin6;
  }
  int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t elen = sizeof err;
  if (poll(&p, 1, static_cast<int>(ctx.Bound(ctx.s.connectTimeout).count())) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
    close(fd);
    return -1;
  }
  // Blocking from here, each read and write bounded by the step's time-out.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto ms = ctx.Bound(ctx.s.stepTimeout).count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// One whole SMTP reply (its last line has a space after the code).
std::string Reply(int fd, size_t ceiling) {
  std::string r;
  char c;
  while (r.size() < ceiling && recv(fd, &c, 1, 0) == 1) {
    r += c;
    if (c != '\n') continue;
    size_t start = r.rfind('\n', r.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    if (r.size() - start >= 4 && r[start + 3] == ' ') return r;
  }
  return "";
}

bool Say(int fd, const std::string& line) {
  return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

const char* VersionName(int v) {
  switch (v) {
    case TLS1_VERSION: return "TLSv1";
    case TLS1_1_VERSION: return "TLSv1.1";
    case TLS1_2_VERSION: return "TLSv1.2";
    case TLS1_3_VERSION: return "TLSv1.3";
  }
  return "?";
}

// TLS 1.2 suites by the NCSC's categories, as OpenSSL cipher lists. "Good":
// ECDHE with AES-GCM or ChaCha20; "sufficient": ECDHE with AES-CBC, DHE
// with any of those; "phase out": RSA key exchange and 3DES; the rest is
// insufficient.
struct Category {
  const char* name;
  const char* ciphers;
};
const Category kCategories[] = {
    {"insufficient", "aNULL:eNULL:RC4:DES:EXP:MD5:SEED:IDEA:CAMELLIA:ARIA:PSK:SRP"},
    {"phase out", "3DES:kRSA+AES"},
    {"sufficient", "ECDHE+AES+SHA384:ECDHE+AES+SHA256:ECDHE+AES+SHA1:DHE+AESGCM:DHE+CHACHA20:DHE+AES+SHA256:DHE+AES+SHA1"},
    {"good", "ECDHE+AESGCM:ECDHE+CHACHA20"},
};

// A connection that is ready for the TLS handshake: SMTP up to STARTTLS
// unless the port speaks TLS from the first byte; -1 when it is not.
int OpenForTls(const Context& ctx, const Target& t) {
  int fd = Connect(ctx, t);
  if (fd < 0 || t.implicitTls) return fd;
  std::string greeting = Reply(fd, 64 * 1024);
  if (greeting.rfind("220", 0) != 0 || !Say(fd, "EHLO " + ctx.s.heloName + "\r\n")) {
    close(fd);
    return -1;
  }
  std::string ehlo = Reply(fd, 64 * 1024);
  if (ehlo.rfind("250", 0) != 0 || ehlo.find("STARTTLS") == std::string::npos || !Say(fd, "STARTTLS\r\n") ||
      Reply(fd, 4096).rfind("220", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TlsHandshake ProbeTls(const Context& ctx, const Target& t, int version, const std::string& ciphers) {
  TlsHandshake h;
  if (t.addresses.empty() || ctx.Expired()) return h;
  HostPermit place(ctx.s.hostLimiter.get(), t.addresses[0].text, ctx.deadline);
  if (!place) return h;
  int fd = OpenForTls(ctx, t);
  if (fd < 0) return h;
  h.connected = true;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // This handshake alone may use what the system's settings forbid.
  SSL_CTX_set_security_level(sctx.get(), 0);
  SSL_CTX_set_min_proto_version(sctx.get(), version);
  SSL_CTX_set_max_proto_version(sctx.get(), version);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  if (version < TLS1_3_VERSION) {
    std::string list = (ciphers.empty() ? "ALL:COMPLEMENTOFALL" : ciphers) + ":@SECLEVEL=0";
    if (SSL_CTX_set_cipher_list(sctx.get(), list.c_str()) != 1) {
      h.error = "no such suites in this OpenSSL";
      ERR_clear_error();
      close(fd);
      return h;
    }
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (!t.host.empty() && !Address::Parse(t.host)) SSL_set_tlsext_host_name(ssl.get(), t.host.c_str());
  if (SSL_connect(ssl.get()) == 1) {
    h.done = true;
    h.version = SSL_get_version(ssl.get());
    h.cipher = SSL_get_cipher_name(ssl.get());
    SSL_shutdown(ssl.get());
  } else {
    unsigned long e = ERR_get_error();
    char buf[256] = {};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    h.error = buf;
  }
  ERR_clear_error();
  close(fd);
  return h;
}

TlsQuality JudgeTlsQuality(const Context& ctx, const Target& t) {
  TlsQuality q;
  bool tls12 = false;
  for (int v : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsHandshake h = ProbeTls(ctx, t, v);
    q.reachable = q.reachable || h.connected;
    if (h.done) q.versions.push_back(VersionName(v));
    tls12 = tls12 || (h.done && v == TLS1_2_VERSION);
  }
  if (!tls12) return q;
  for (const auto& c : kCategories) {
    TlsHandshake h = ProbeTls(ctx, t, TLS1_2_VERSION, c.ciphers);
    if (h.done) {
      q.worstCategory = c.name;
      q.worstCipher = h.cipher;
      break;
    }
  }
  return q;
}

DaneOutcome DaneHandshake(const Context& ctx, const Target& t, const std::vector<Tlsa>& records) {
  DaneOutcome o;
  if (t.addresses.empty() || ctx.Expired()) return o;
  HostPermit place(ctx.s.hostLimiter.get(), t.addresses[0].text, ctx.deadline);
  if (!place) return o;
  int fd = OpenForTls(ctx, t);
  if (fd < 0) return o;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (sctx && SSL_CTX_dane_enable(sctx.get()) > 0) ssl.reset(SSL_new(sctx.get()));
  // No PKIX trust store: with usages 2 and 3 the records are the only anchors.
  // The session goes on after a mismatch so that the reason can be read.
  if (!ssl || SSL_dane_enable(ssl.get(), t.host.c_str()) <= 0) {
    o.detail = "OpenSSL's DANE support could not be set up";
    ERR_clear_error();
    close(fd);
    return o;
  }
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  SSL_set_tlsext_host_name(ssl.get(), t.host.c_str());
  int added = 0;
  for (const auto& r : records) {
    if (SSL_dane_tlsa_add(ssl.get(), r.usage, r.selector, r.matching,
                          reinterpret_cast<const unsigned char*>(r.data.data()), r.data.size()) > 0) {
      ++added;
    }
  }
  ERR_clear_error();
  if (added == 0) {
    o.detail = "no record OpenSSL can use (selector or matching type unknown)";
    close(fd);
    return o;
  }
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    unsigned long e = ERR_get_error();
    char buf[256] = {};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    o.detail = *buf ? buf : "handshake failed";
    ERR_clear_error();
    close(fd);
    return o;
  }
  o.connected = true;
  long verify = SSL_get_verify_result(ssl.get());
  uint8_t usage = 0, selector = 0, matching = 0;
  int depth = SSL_get0_dane_authority(ssl.get(), nullptr, nullptr);
  if (verify == X509_V_OK && depth >= 0 &&
      SSL_get0_dane_tlsa(ssl.get(), &usage, &selector, &matching, nullptr, nullptr) >= 0) {
    o.matched = true;
    o.detail = "matched " + std::to_string(usage) + " " + std::to_string(selector) + " " + std::to_string(matching) +
               " at depth " + std::to_string(depth);
  } else {
    o.detail = X509_verify_cert_error_string(verify);
  }
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  close(fd);
  return o;
}

ItemResult SmtpTlsItem(const Context& ctx, const Target& submission, const MxInfo& mx) {
  ItemResult r = Make(ItemId::SmtpTls, Verdict::Pass, "");
  Finding f;
  std::vector<Target> targets;
  for (const auto& a : submission.addresses) {
    Target one = submission;
    one.addresses = {a};
    targets.push_back(one);
  }
  for (const auto& [host, addrs] : mx.hosts) {
    for (const auto& a : addrs) {
      if (Vet({a}, ctx.allowed, ctx.own)) continue;  // the security check names it
      targets.push_back(Target{host, ctx.s.mxPort, {a}});
    }
  }
  std::vector<std::string> judged;
  for (const auto& t : targets) {
    if (ctx.Expired()) break;
    TlsQuality q = JudgeTlsQuality(ctx, t);
    const std::string where = t.host + " " + t.addresses.front().text + ":" + std::to_string(t.port);
    if (!q.reachable) continue;  // the connection and security checks say why
    std::string versions;
    for (const auto& x : q.versions) versions += (versions.empty() ? "" : " ") + x;
    AddFigure(r, "tls_quality", where + ": " + (versions.empty() ? "no handshake" : versions) +
                                    (q.worstCategory.empty() ? "" : ", TLS 1.2 suites down to " + q.worstCategory +
                                                                        " (" + q.worstCipher + ")"));
    judged.push_back(t.host + ":" + std::to_string(t.port));
    bool modern = false, old = false;
    for (const auto& x : q.versions) {
      modern = modern || x == "TLSv1.2" || x == "TLSv1.3";
      old = old || x == "TLSv1" || x == "TLSv1.1";
    }
    if (!modern) f.Keep(Verdict::Fail, "tls.no_modern", {where});
    if (q.worstCategory == "insufficient") f.Keep(Verdict::Fail, "tls.cipher_insufficient", {where, q.worstCipher});
    if (old) f.Keep(Verdict::Warning, "tls.old_versions", {where, versions});
    if (q.worstCategory == "phase out") f.Keep(Verdict::Warning, "tls.cipher_phase_out", {where, q.worstCipher});
  }
  if (judged.empty()) {
    // No host spoke TLS at all: the security check says so.
    return Make(ItemId::SmtpTls, Verdict::NotRun, "dependency", {ItemKey(ItemId::SmtpSecurity)});
  }
  f.Onto(r, "tls.quality_ok", {Join(judged)});
  return r;
}

}  // namespace checks
