#include "checks/Smtp.h"

#include <poll.h>

#include <cctype>
#include <ctime>
#include <iterator>
#include <tuple>

#include "checks/Transfer.h"

namespace checks {

namespace {

bool IsTlsFailure(CURLcode rc) {
  return rc == CURLE_USE_SSL_FAILED || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR ||
         rc == CURLE_SSL_CACERT_BADFILE;
}

ItemResult Failure(ItemId id, Transfer& x, CURLcode rc) {
  auto [code, args] = x.Explain(rc);
  // Cut short by the run's deadline: nothing was learnt of the host.
  return Make(id, code == "deadline" ? Verdict::NotRun : Verdict::Fail, code, args);
}

// "Expire date: Mar  5 12:00:00 2027 GMT" as libcurl reports it.
bool ParseCertDate(const std::string& text, std::time_t* out) {
  std::tm tm{};
  const char* s = text.c_str();
  while (*s == ' ') ++s;
  const char* end = strptime(s, "%b %d %H:%M:%S %Y", &tm);
  if (!end) return false;
  *out = timegm(&tm);
  return true;
}

std::string IsoDate(std::time_t t) {
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string CertField(const Transfer& x, const char* name) {
  for (const auto& [k, v] : x.Certificate()) {
    if (k == name) return v;
  }
  return "";
}

void CertFigures(const Transfer& x, ItemResult& r) {
  for (const char* f : {"Subject", "Issuer", "Start date", "Expire date", "X509v3 Subject Alternative Name"}) {
    std::string v = CertField(x, f);
    if (v.empty()) continue;
    std::string name = f;
    if (name == "Expire date") name = "cert_not_after";
    else if (name == "Start date") name = "cert_not_before";
    else if (name == "Subject") name = "cert_subject";
    else if (name == "Issuer") name = "cert_issuer";
    else name = "cert_names";
    AddFigure(r, name, v);
  }
}

std::string HeloPath(const Context& ctx) { return ctx.s.heloName; }

// A reply as one line for a reason: its last line, without the line end.
std::string OneReply(const std::string& reply) {
  std::string r = reply;
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  size_t nl = r.rfind('\n');
  return nl == std::string::npos ? r : r.substr(nl + 1);
}

// One command on a connection libcurl opened (greeting and EHLO done), and
// the server's whole reply: the engine only chooses what to say.
struct Line {
  Transfer& x;
  const Context& ctx;
  std::string Command(const std::string& cmd) {
    x.Log().Sent(cmd + "\r\n");
    std::string out = cmd + "\r\n";
    size_t sent = 0;
    auto until = Clock::now() + ctx.Bound(ctx.s.stepTimeout);
    while (sent < out.size()) {
      size_t n = 0;
      CURLcode rc = curl_easy_send(x.Handle(), out.data() + sent, out.size() - sent, &n);
      if (rc == CURLE_AGAIN) {
        if (!Wait(POLLOUT, until)) return "";
        continue;
      }
      if (rc != CURLE_OK) return "";
      sent += n;
    }
    std::string reply;
    while (!Complete(reply)) {
      char buf[1024];
      size_t n = 0;
      CURLcode rc = curl_easy_recv(x.Handle(), buf, sizeof buf, &n);
      if (rc == CURLE_AGAIN) {
        if (!Wait(POLLIN, until)) return "";
        continue;
      }
      if (rc != CURLE_OK || n == 0) return "";
      reply.append(buf, n);
      if (reply.size() > ctx.s.maxReplyBytes) return "";
    }
    x.Log().Received(reply);
    return reply;
  }
  bool Wait(short ev, Clock::time_point until) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(x.Handle(), CURLINFO_ACTIVESOCKET, &fd);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (fd == CURL_SOCKET_BAD || left <= 0) return false;
    pollfd p{fd, ev, 0};
    return poll(&p, 1, static_cast<int>(left)) > 0;
  }
  // A reply ends with a line whose code is followed by a space.
  static bool Complete(const std::string& r) {
    if (r.size() < 2 || r.compare(r.size() - 2, 2, "\r\n") != 0) return false;
    size_t start = r.rfind("\r\n", r.size() - 3);
    start = start == std::string::npos ? 0 : start + 2;
    return r.size() - start >= 4 && r[start + 3] != '-';
  }
};

std::string DomainOf(const std::string& address) { return address.substr(address.rfind('@') + 1); }
std::string LocalOf(const std::string& address) { return address.substr(0, address.rfind('@')); }

}  // namespace

std::string RelayTestAddress(const Settings& s) {
  if (!s.relayTestAddress.empty()) return s.relayTestAddress;
  if (s.probeAddress.find('@') == std::string::npos) return "";
  return "relay-test@" + DomainOf(s.probeAddress);
}

RelayOutcome RelayProbe(const Context& ctx, const Target& t) {
  RelayOutcome out;
  const std::string outside = RelayTestAddress(ctx.s);
  if (outside.empty()) {
    out.code = "config.missing";
    out.args = {"relay test address"};
    return out;
  }
  // Envelopes that have fooled relays: a plain outside recipient, the
  // %-hack, a quoted local part that hides an @, and a sender that claims
  // to be of the customer's own domain. None goes past RCPT.
  const std::string own = ctx.p.domain;
  const std::string sender = ctx.s.senderAddress;
  struct Envelope {
    std::string from, to;
  } envelopes[] = {
      {sender, outside},
      {sender, LocalOf(outside) + "%" + DomainOf(outside) + "@" + own},
      {sender, "\"" + outside + "\"@" + own},
      {"postmaster@" + own, outside},
  };
  Transfer x(ctx, t, "smtp", HeloPath(ctx), Tls::Opportunistic);
  curl_easy_setopt(x.Handle(), CURLOPT_CONNECT_ONLY, 1L);
  CURLcode rc = x.Perform();
  if (rc != CURLE_OK) {
    std::tie(out.code, out.args) = x.Explain(rc);
    out.transcript = x.Log().Text();
    return out;
  }
  Line line{x, ctx};
  int refused = 0, tried = 0;
  for (const auto& e : envelopes) {
    if (ctx.Expired()) break;
    const std::string label = "MAIL FROM:<" + e.from + "> RCPT TO:<" + e.to + ">";
    std::string mail = line.Command("MAIL FROM:<" + e.from + ">");
    if (mail.empty()) break;
    ++tried;
    if (mail[0] != '2') {
      // No verdict on relaying from a sender that was not let in.
      if (out.envelope.empty()) {
        out.envelope = label;
        out.reply = OneReply(mail);
      }
      if (mail.rfind("421", 0) == 0) break;
      line.Command("RSET");
      continue;
    }
    std::string rcpt = line.Command("RCPT TO:<" + e.to + ">");
    if (rcpt.empty()) break;
    if (rcpt[0] == '2') {
      out.state = "open";
      out.envelope = label;
      break;
    }
    if (rcpt[0] == '5') {
      ++refused;
    } else if (out.envelope.empty()) {
      out.envelope = label;
      out.reply = OneReply(rcpt);
    }
    if (rcpt.rfind("421", 0) == 0) break;
    line.Command("RSET");
  }
  if (out.state != "open") {
    if (refused == static_cast<int>(std::size(envelopes))) {
      out.state = "refused";
    } else {
      out.state = "inconclusive";
      if (out.envelope.empty()) {
        out.envelope = tried ? "RCPT TO:<" + outside + ">" : "MAIL FROM:<" + sender + ">";
        out.reply = x.Log().LastReply().empty() ? "(no reply)" : x.Log().LastReply();
      }
    }
  }
  line.Command("QUIT");
  out.transcript = x.Log().Text();
  return out;
}

namespace {

const char* TlsMode(const Target& t) { return t.implicitTls ? "implicit TLS" : "STARTTLS"; }

// Greeting and EHLO on one port; `starttls` tells whether EHLO offered it.
ItemResult Greet(const Context& ctx, const Target& t, bool* never) {
  Transfer x(ctx, t, "smtp", HeloPath(ctx), t.implicitTls ? Tls::Opportunistic : Tls::None);
  curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, "NOOP");
  CURLcode rc = x.Perform();
  *never = rc != CURLE_OK && x.NeverConnected(rc);
  ItemResult r = rc == CURLE_OK ? Make(ItemId::SmtpConnect, Verdict::Pass, "smtp.connect.ok",
                                       {t.host, std::to_string(x.TotalMs()), std::to_string(t.port), TlsMode(t)})
                                : Failure(ItemId::SmtpConnect, x, rc);
  AddFigure(r, "port", std::to_string(t.port));
  AddFigure(r, "tls_mode", t.implicitTls ? "implicit" : "starttls");
  if (!x.AddressUsed().empty()) AddFigure(r, "address_used", x.AddressUsed());
  AddFigure(r, "connect_ms", std::to_string(x.ConnectMs()));
  AddFigure(r, "session_ms", std::to_string(x.TotalMs()));
  if (!x.ServerLines().empty()) {
    std::string greeting = x.ServerLines().front();
    while (!greeting.empty() && (greeting.back() == '\n' || greeting.back() == '\r')) greeting.pop_back();
    AddFigure(r, "greeting", greeting);
  }
  if (!t.implicitTls) {
    bool starttls = false;
    for (const auto& l : x.ServerLines()) starttls = starttls || l.find("STARTTLS") != std::string::npos;
    AddFigure(r, "starttls", starttls ? "yes" : "no");
  }
  r.transcript = x.Log().Text();
  return r;
}

}  // namespace

ItemResult SmtpConnect(const Context& ctx, Target& t) {
  // Submission belongs on 587 or 465 (RFC 8314 3.3); 25 is the MX's port.
  ItemResult r = FirstAnswering(ctx, t, ctx.s.smtpPort, {587, 465, 25},
                                [&](const Target& c, bool* never) { return Greet(ctx, c, never); });
  if (r.verdict == Verdict::Pass && !ctx.s.smtpPort && t.port == 25) {
    ItemResult w = Make(ItemId::SmtpConnect, Verdict::Warning, "submission.port25", {t.host});
    w.figures = r.figures;
    w.transcript = r.transcript;
    r = w;
  }
  return r;
}

ItemResult SmtpAuth(const Context& ctx, const Target& t, std::shared_ptr<Transfer>* keep) {
  auto session = std::make_shared<Transfer>(ctx, t, "smtp", HeloPath(ctx), Tls::Required);
  Transfer& x = *session;
  x.Login(ctx.p.testUser, ctx.p.testPassword);
  curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, "NOOP");
  CURLcode rc = x.Perform();
  ItemResult r;
  if (rc == CURLE_OK) {
    r = x.Log().AuthSent() ? Make(ItemId::SmtpAuth, Verdict::Pass, "auth.ok",
                                  {ctx.p.testUser, t.host, std::to_string(t.port), TlsMode(t)})
                           : Make(ItemId::SmtpAuth, Verdict::Fail, "auth.not_offered", {t.host});
    if (keep && r.verdict == Verdict::Pass) *keep = session;
  } else if (IsTlsFailure(rc)) {
    auto [code, args] = x.Explain(rc);
    args.insert(args.begin() + 1, code);
    r = Make(ItemId::SmtpAuth, Verdict::Fail, "auth.no_tls", args);
  } else {
    r = Failure(ItemId::SmtpAuth, x, rc);
  }
  r.transcript = x.Log().Text();
  return r;
}

namespace {

// TLS on one endpoint (STARTTLS, or implicit on 465) with a certificate
// valid for the host's name. Returns the certificate's end ("" if none).
std::string JudgeTls(const Context& ctx, const Target& t, Finding& f, ItemResult& r, bool* never) {
  Transfer x(ctx, t, "smtp", HeloPath(ctx), Tls::Required);
  curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, "NOOP");
  CURLcode rc = x.Perform();
  r.transcript += x.Log().Text();
  *never = rc != CURLE_OK && x.NeverConnected(rc);
  if (rc != CURLE_OK) {
    if (*never) return "";
    auto [code, args] = x.Explain(rc);
    f.Keep(Verdict::Fail, code, args);
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      // The certificate's particulars for the report, without trusting it.
      Transfer y(ctx, t, "smtp", HeloPath(ctx), Tls::Opportunistic);
      curl_easy_setopt(y.Handle(), CURLOPT_CUSTOMREQUEST, "NOOP");
      if (y.Perform() == CURLE_OK) CertFigures(y, r);
    }
    return "";
  }
  CertFigures(x, r);
  std::time_t end = 0;
  if (!ParseCertDate(CertField(x, "Expire date"), &end)) return "";
  long days = static_cast<long>((end - std::time(nullptr)) / 86400);
  if (days < ctx.s.certWarnDays) f.Keep(Verdict::Warning, "tls.expiring", {t.host, IsoDate(end), std::to_string(days)});
  AddFigure(r, "cert_end", t.host + " " + IsoDate(end));  // for the reports' table of certificates
  return IsoDate(end);
}

std::string Where(const Target& t) {
  const Address& a = t.addresses.front();
  return t.host + " " + (a.family == AF_INET6 ? "[" + a.text + "]" : a.text) + ":" + std::to_string(t.port);
}

}  // namespace

ItemResult SmtpSecurity(const Context& ctx, const Target& submission, const MxInfo& mx) {
  ItemResult r = Make(ItemId::SmtpSecurity, Verdict::Pass, "");
  Finding f;
  // The submission host, as customers' programs reach it.
  bool never = false;
  std::string until = JudgeTls(ctx, submission, f, r, &never);
  AddFigure(r, "submission", submission.host + ":" + std::to_string(submission.port) + " " +
                                  (submission.implicitTls ? "implicit TLS" : "STARTTLS") +
                                  (until.empty() ? "" : ", certificate until " + until));
  if (never) f.Keep(Verdict::Fail, "connect.failed", {submission.host, std::to_string(submission.port), ""});

  // Every MX host at every address, as other mail servers reach them.
  std::vector<std::string> mxNames, deadHosts, liveHosts;
  for (const auto& [host, addrs] : mx.hosts) {
    mxNames.push_back(host);
    bool anyAlive = false;
    for (const auto& a : addrs) {
      if (ctx.Expired()) break;
      Target t{host, ctx.s.mxPort, {a}};
      // An exchanger's address is a stranger's word like any other.
      if (auto refusal = Vet({a}, ctx.allowed, ctx.own)) {
        AddFigure(r, "mx_check", Where(t) + ": not connected (" + refusal->code + ")");
        f.Keep(Verdict::Fail, refusal->code, {host, a.text});
        anyAlive = true;  // not dead: not looked at
        continue;
      }
      r.transcript += "* --- " + Where(t) + "\n";
      Finding one;
      bool dead = false;
      std::string end = JudgeTls(ctx, t, one, r, &dead);
      if (dead) {
        AddFigure(r, "mx_check", Where(t) + ": no connection");
        continue;
      }
      anyAlive = true;
      RelayOutcome relay = RelayProbe(ctx, t);
      r.transcript += relay.transcript;
      if (relay.state == "open") {
        one.Keep(Verdict::Fail, "relay.open", {Where(t), relay.envelope});
      } else if (relay.state == "inconclusive") {
        one.Keep(Verdict::Warning, "relay.inconclusive", {Where(t), relay.envelope, relay.reply});
      }
      std::string tls = !end.empty() ? "STARTTLS, certificate until " + end : one.code.empty() ? "STARTTLS" : one.code;
      AddFigure(r, "mx_check", Where(t) + ": " + tls + ", relay " + (relay.state.empty() ? relay.code : relay.state));
      f.Keep(one.v, one.code, one.args);
    }
    (anyAlive ? liveHosts : deadHosts).push_back(host);
  }
  if (!mx.hosts.empty() && liveHosts.empty()) {
    f.Keep(Verdict::Fail, "mx.all_dead", {Join(deadHosts), std::to_string(ctx.s.mxPort)});
  } else if (!deadHosts.empty() && deadHosts.front() == mx.hosts.front().first) {
    f.Keep(Verdict::Warning, "mx.dead_primary", {deadHosts.front(), Join(liveHosts)});
  } else if (!deadHosts.empty()) {
    f.Keep(Verdict::Warning, "mx.dead_backup", {Join(deadHosts), std::to_string(ctx.s.mxPort)});
  }
  f.Onto(r, "security.ok", {submission.host, until, mxNames.empty() ? "-" : Join(mxNames)});
  return r;
}

ItemResult SendMessage(const Context& ctx, const Target& t, const Message& m, bool authenticate, ItemId id,
                       Transfer* session) {
  std::unique_ptr<Transfer> own;
  if (!session) {
    own = std::make_unique<Transfer>(ctx, t, "smtp", HeloPath(ctx), authenticate ? Tls::Required : Tls::Opportunistic);
    if (authenticate) own->Login(ctx.p.testUser, ctx.p.testPassword);
  }
  Transfer& x = session ? *session : *own;
  const size_t mark = x.Log().Text().size();
  if (session) x.Log().Note("on the session logged in by the authentication check");
  CURL* h = x.Handle();
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + m.from + ">").c_str());
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);

  char date[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "Date: %a, %d %b %Y %H:%M:%S +0000", &tm);
  curl_slist* headers = nullptr;
  for (const std::string& hdr : {std::string(date), "From: <" + m.from + ">", "To: <" + m.to + ">",
                                 "Subject: Sorvane check " + m.kind + " " + m.token,
                                 "Message-ID: <" + m.token + "." + m.kind + "@" + ctx.s.heloName + ">",
                                 "X-Sorvane-Check: " + m.token}) {
    headers = curl_slist_append(headers, hdr.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_mime* mime = curl_mime_init(h);
  curl_mimepart* part = curl_mime_addpart(mime);
  std::string body = "This message tests the mail system of " + ctx.p.domain +
                     ". It is deleted automatically once it has been found.\r\n";
  curl_mime_data(part, body.c_str(), CURL_ZERO_TERMINATED);
  curl_mime_type(part, "text/plain; charset=us-ascii");
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);

  CURLcode rc = x.Perform();
  ItemResult r;
  if (rc == CURLE_OK && authenticate && !session && !x.Log().AuthSent()) {
    r = Make(id, Verdict::Fail, "auth.not_offered", {t.host});
  } else if (rc == CURLE_OK) {
    r = Make(id, Verdict::Pass, "send.ok", {m.to, t.host});
  } else if (authenticate && IsTlsFailure(rc)) {
    auto [code, args] = x.Explain(rc);
    args.insert(args.begin() + 1, code);
    r = Make(id, Verdict::Fail, "auth.no_tls", args);
  } else {
    r = Failure(id, x, rc);
  }
  AddFigure(r, "token", m.token);
  if (!x.AddressUsed().empty()) AddFigure(r, "address_used", x.AddressUsed() + ":" + std::to_string(t.port));
  r.transcript = x.Log().Text().substr(mark);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_slist_free_all(rcpt);
  return r;
}

}  // namespace checks
