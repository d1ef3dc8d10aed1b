/*
 * Checks a POP3 login and waits in a mailbox for test messages, over libcurl transfers that
 * require TLS. The helpers in pop3 each send one command on a Transfer and pick words from its
 * last reply; the first command on a new Transfer also connects and logs in, which is why sessions
 * open with STAT. AwaitMessages opens a new session for each poll and carries over the ids already
 * seen, what the server supports and the transcript of the first session. Deletions take effect
 * only when a session ends properly.
 */
#include "checks/Pop3.h"

#include <ctime>
#include <set>
#include <thread>

#include "checks/Transfer.h"

namespace checks {

namespace pop3 {

// Covers a server that offers no TLS, a certificate that does not verify and a failed handshake.
// AwaitMessages does not retry a login that failed this way.
bool IsTlsFailure(CURLcode rc) {
  return rc == CURLE_USE_SSL_FAILED || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR;
}

std::pair<std::string, std::vector<std::string>> LoginFailure(Transfer& x, CURLcode rc) {
  auto [code, args] = x.Explain(rc);
  if (IsTlsFailure(rc)) {
    // The specific TLS reason moves into the arguments as the second one: {a, b} with code c
    // becomes {a, c, b}. This needs at least one argument from Explain, since begin() + 1 is not
    // valid on an empty vector.
    args.insert(args.begin() + 1, code);
    return {"auth.no_tls", args};
  }
  return {code, args};
}

CURLcode Simple(Transfer& x, const std::string& cmd) {
  curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, cmd.c_str());
  // NOBODY tells libcurl that only a status line follows; without it, it would wait for a
  // multi-line reply. The option stays set on the handle, so a command with a body has to set it
  // back to 0.
  curl_easy_setopt(x.Handle(), CURLOPT_NOBODY, 1L);
  return x.Perform();
}

CURLcode Multiline(Transfer& x, const std::string& cmd) {
  x.ClearBody();
  curl_easy_setopt(x.Handle(), CURLOPT_NOBODY, 0L);
  curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, cmd.c_str());
  return x.Perform();
}

std::string SecondWord(const std::string& reply) {
  size_t a = reply.find(' ');
  if (a == std::string::npos) return "";
  size_t b = reply.find(' ', a + 1);
  // In "+OK 3 1200" the spaces are at 3 and 5, so one character is taken from 4: "3". With no
  // second space the rest of the reply is the word.
  return reply.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::string ThirdWord(const std::string& reply) {
  size_t a = reply.find(' ');
  if (a == std::string::npos) return "";
  a = reply.find(' ', a + 1);
  if (a == std::string::npos) return "";
  size_t b = reply.find(' ', a + 1);
  return reply.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::string TokenOf(const std::string& message) {
  static const std::string kHeader = "X-Sorvane-Check: ";
  size_t at = message.find(kHeader);
  if (at == std::string::npos) return "";
  at += kHeader.size();
  size_t end = message.find_first_of("\r\n", at);
  return message.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool Late(const std::string& token) {
  std::time_t made = TokenTime(token);
  // The test for 0 protects other people's mail: text that is no token has time 0, which would
  // count as very old and get the message deleted. With kLate at 3600 seconds and the clock at
  // 10000, a token made at 6399 is late and one made at 6400 is not.
  return made != 0 && made < std::time(nullptr) - std::chrono::seconds(kLate).count();
}

}  // namespace pop3

using pop3::LoginFailure;
using pop3::SecondWord;
using pop3::Simple;
using pop3::ThirdWord;

ItemResult Pop3Login(const Context& ctx, const Target& t, const std::string& user, const std::string& password,
                     ItemId id, bool* never) {
  Transfer x(ctx, t, "pop3", "", Tls::Required);
  x.Login(user, password);
  CURLcode rc = Simple(x, "STAT");
  ItemResult r;
  // Lets FirstAnswering tell a port that takes no connection from one that answered and then
  // failed; only the former is a reason to try the next port.
  if (never) *never = rc != CURLE_OK && x.NeverConnected(rc);
  if (rc == CURLE_OK) {
    r = Make(id, Verdict::Pass, "pop3.ok",
             {t.host, user, std::to_string(t.port), t.implicitTls ? "implicit TLS" : "STLS"});
    AddFigure(r, "messages", SecondWord(x.Log().LastReply()));
    // The certificate's end ("Mar  5 12:00:00 2027 GMT" from libcurl), for
    // the reports' table of certificates.
    for (const auto& [name, value] : x.Certificate()) {
      std::tm tm{};
      const char* text = value.c_str();
      while (*text == ' ') ++text;
      char date[16];
      // "Mar  5 12:00:00 2027 GMT" becomes "2027-03-05"; strptime stops before the zone, which is
      // not needed for the day. A date in another form adds no figure and does not affect the
      // verdict.
      if (name == "Expire date" && strptime(text, "%b %d %H:%M:%S %Y", &tm) &&
          std::strftime(date, sizeof date, "%Y-%m-%d", &tm))
        AddFigure(r, "cert_end", t.host + " " + date);
    }
  } else {
    auto [code, args] = LoginFailure(x, rc);
    r = Make(id, Verdict::Fail, code, args);
  }
  AddFigure(r, "connect_ms", std::to_string(x.ConnectMs()));
  if (!x.AddressUsed().empty()) AddFigure(r, "address_used", x.AddressUsed());
  r.transcript = x.Log().Text();
  return r;
}

ItemResult Pop3Connect(const Context& ctx, Target& t, const std::string& user, const std::string& password,
                       ItemId id) {
  ItemResult r = FirstAnswering(ctx, t, ctx.s.pop3Port, {110, 995}, [&](const Target& c, bool* never) {
    return Pop3Login(ctx, c, user, password, id, never);
  });
  // Read from `t` only after the call, because FirstAnswering writes the port and TLS mode of the
  // last try into it.
  AddFigure(r, "port", std::to_string(t.port));
  AddFigure(r, "tls_mode", t.implicitTls ? "implicit" : "stls");
  return r;
}

PollOutcome AwaitMessages(const Context& ctx, const Mailbox& box, std::vector<Awaited>& awaited,
                          Clock::time_point until) {
  PollOutcome out;
  until = std::min(until, ctx.deadline);
  std::set<std::string> seen;  // unique ids already looked at
  bool uidl = true, top = true;  // what the server turned out to offer
  bool retried = false;          // a failed login is tried once more
  bool firstKept = false;
  std::string first;             // the first session read to the end
  // Pauses grow from the poll interval: most messages come at once, a
  // slow one is not worth a login a second.
  auto pause = std::chrono::duration_cast<Clock::duration>(ctx.s.pollInterval);
  // An interval above 10 s becomes its own ceiling, so pauses never shrink below it. Starting from
  // 2 s they run 2, 3, 4.5, 6.75 and then 10.
  const auto longest = std::max<Clock::duration>(pause, std::chrono::seconds(10));
  for (;;) {
    Transfer x(ctx, box.target, "pop3", "", Tls::Required);
    x.Login(box.user, box.password);
    CURLcode rc = Simple(x, "STAT");
    if (rc != CURLE_OK) {
      auto [code, args] = LoginFailure(x, rc);
      // There is one retry for the whole wait, not one per poll, and only if the pause still ends
      // before `until`. The failed session's log goes into `first`, so the final transcript shows
      // both attempts.
      if (!retried && code != "auth.no_tls" && !ctx.Expired() && Clock::now() + pause < until) {
        retried = true;
        first += x.Log().Text() + "* (the login is tried once more)\n";
        std::this_thread::sleep_for(pause);
        continue;
      }
      out.code = code;
      out.args = args;
      out.transcript = first + x.Log().Text();
      return out;
    }
    long count = 0;
    try {
      // stol throws on an empty or non-numeric word; the mailbox then counts as empty for this
      // session and the next poll asks again.
      count = std::stol(SecondWord(x.Log().LastReply()));
    } catch (...) {
      count = 0;
    }
    // Newest first; everything older than a message already seen was seen too.
    // UIDL and TOP are optional in POP3: without them every message is read
    // again (RETR), still within the reply ceiling.
    for (long i = count; i > 0 && i > count - pop3::kNewest && !ctx.Expired(); --i) {
      const std::string n = std::to_string(i);
      std::string uid;
      if (uidl && Simple(x, "UIDL " + n) == CURLE_OK) {
        uid = ThirdWord(x.Log().LastReply());
      } else {
        uidl = false;
      }
      if (!uid.empty() && !seen.insert(uid).second) break;
      x.ClearBody();
      curl_easy_setopt(x.Handle(), CURLOPT_NOBODY, 0L);
      curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, top ? ("TOP " + n + " 0").c_str() : ("RETR " + n).c_str());
      CURLcode rc = x.Perform();
      // Only a refusal by the server (-ERR) means that TOP is not supported; a dropped connection
      // or a timeout must not switch it off. Once cleared, the flag holds for the later sessions
      // too.
      if (rc != CURLE_OK && top && x.Log().LastReply().rfind("-ERR", 0) == 0) {
        top = false;
        x.ClearBody();
        curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, ("RETR " + n).c_str());
        rc = x.Perform();
      }
      if (rc != CURLE_OK) break;
      bool ours = false;
      for (auto& a : awaited) {
        // A token already found is skipped, so a second copy does not overwrite its time. foundAt
        // is taken before the full message is fetched, which keeps that download out of the
        // measured delivery time.
        if (!a.found && x.Body().find(a.token) != std::string::npos) {
          a.found = true;
          a.foundAt = Clock::now();
          ours = true;
          if (a.keep) {
            x.ClearBody();
            curl_easy_setopt(x.Handle(), CURLOPT_CUSTOMREQUEST, ("RETR " + n).c_str());
            if (x.Perform() == CURLE_OK) a.message = x.Body();
          }
        }
      }
      // One of ours that came after its run stopped waiting.
      bool late = pop3::Late(pop3::TokenOf(x.Body()));
      if (ours || late) Simple(x, "DELE " + n);
    }
    // Stays true for an empty list, so a call with nothing to wait for returns after one session.
    bool all = true;
    for (const auto& a : awaited) all = all && a.found;
    const bool isFirst = !firstKept;
    if (isFirst) first += x.Log().Text();
    firstKept = true;
    auto now = Clock::now();
    if (all || now >= until || ctx.Expired()) {
      // The first session's log is already in `first`, so it is not appended again when the wait
      // ends with that session.
      out.transcript = isFirst ? first : first + "* ...\n" + x.Log().Text();
      // The session ends (QUIT, deletions take effect) as `x` goes.
      return out;
    }
    // The sleep is cut to end at `until`, which leaves one last session at that moment; the time
    // test above then ends the loop.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    pause = std::min<Clock::duration>(pause * 3 / 2, longest);
  }
}

}  // namespace checks
