#include "exchange/HttpClient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/Ascii.h"

namespace {

CURL* Handle(void* p) { return static_cast<CURL*>(p); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw EHttpTransport("curl_global_init failed");
  });
}

// A curl_slist that frees itself.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void Add(const char* line) {
    curl_slist* next = curl_slist_append(list_, line);
    if (!next) throw EHttpTransport("out of memory");
    list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Splits at sep outside double quotes.
std::vector<std::string> SplitOutsideQuotes(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') quoted = !quoted;
    if (c == sep && !quoted) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Host and path of an absolute http(s) URL, for cookie defaults.
void HostAndPath(const std::string& url, std::string& host, std::string& path) {
  host.clear();
  path = "/";
  CURLU* u = curl_url();
  if (!u) return;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = AsciiLowered(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &part, 0) == CURLUE_OK && part) path = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
}

bool DomainMatches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// The cookies of one Set-Cookie2 header value as lines of the cookie engine's
// file format: host, subdomains, path, secure, expiry, name, value.
std::vector<std::string> CookieLinesFromSetCookie2(const std::string& value, const std::string& url) {
  std::string host, requestPath;
  HostAndPath(url, host, requestPath);
  std::vector<std::string> out;
  if (host.empty()) return out;
  std::string defaultPath = requestPath;
  std::size_t slash = defaultPath.rfind('/');
  defaultPath = (slash == std::string::npos || slash == 0) ? "/" : defaultPath.substr(0, slash);

  for (const std::string& cookie : SplitOutsideQuotes(value, ',')) {
    std::vector<std::string> attrs = SplitOutsideQuotes(cookie, ';');
    std::size_t eq = attrs[0].find('=');
    if (eq == std::string::npos) continue;
    std::string name = Strip(attrs[0].substr(0, eq));
    std::string val = Strip(attrs[0].substr(eq + 1));
    if (name.empty() || name[0] == '$') continue;
    if (name.find_first_of("\t\r\n") != std::string::npos || val.find_first_of("\t\r\n") != std::string::npos)
      continue;
    std::string domain = host, path = defaultPath;
    bool subdomains = false, secure = false, bad = false;
    long long expires = 0;  // session cookie
    for (std::size_t i = 1; i < attrs.size(); ++i) {
      std::string a = Strip(attrs[i]);
      std::size_t aeq = a.find('=');
      std::string key = AsciiLowered(Strip(a.substr(0, aeq)));
      std::string av = aeq == std::string::npos ? std::string() : Strip(a.substr(aeq + 1));
      if (av.size() >= 2 && av.front() == '"' && av.back() == '"') av = av.substr(1, av.size() - 2);
      if (key == "domain" && !av.empty()) {
        std::string d = AsciiLowered(av);
        if (d[0] == '.') d.erase(0, 1);
        // A cookie only for the host that sent it or a domain that host belongs to.
        if (d.empty() || !DomainMatches(host, d) || d.find('.') == std::string::npos) {
          bad = true;
        } else {
          domain = d;
          subdomains = true;
        }
      } else if (key == "path" && !av.empty() && av[0] == '/') {
        path = av;
      } else if (key == "max-age") {
        char* end = nullptr;
        long long age = std::strtoll(av.c_str(), &end, 10);
        if (end && *end == '\0' && !av.empty())
          expires = age <= 0 ? 1 : static_cast<long long>(std::time(nullptr)) + age;
      } else if (key == "secure") {
        secure = true;
      }
    }
    if (bad) continue;
    out.push_back(domain + "\t" + (subdomains ? "TRUE" : "FALSE") + "\t" + path + "\t" + (secure ? "TRUE" : "FALSE") +
                  "\t" + std::to_string(expires) + "\t" + name + "\t" + val);
  }
  return out;
}

struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::vector<std::string> setCookie2;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > HttpClient::kMaxReplyBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string line(data, n);
  std::size_t colon = line.find(':');
  if (colon != std::string::npos && SameIgnoringAsciiCase(Strip(line.substr(0, colon)), "set-cookie2"))
    t->setCookie2.push_back(Strip(line.substr(colon + 1)));
  return n;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpClient::HttpClient() {
  GlobalInit();
  curl_ = curl_easy_init();
  if (!curl_) throw EHttpTransport("curl_easy_init failed");
  // The cookie engine lives as long as the handle; nothing is read or written on disk.
  curl_easy_setopt(Handle(curl_), CURLOPT_COOKIEFILE, "");
}

HttpClient::~HttpClient() { curl_easy_cleanup(Handle(curl_)); }

void HttpClient::SetTimeouts(long connectMs, long totalMs) {
  connectMs_ = connectMs;
  totalMs_ = totalMs;
}

void HttpClient::RouteToLoopback(const std::string& hostPort, long loopbackPort) {
  routes_.push_back(hostPort + ":127.0.0.1:" + std::to_string(loopbackPort));
}

int HttpClient::Progress(void* client, long long, long long, long long, long long) {
  return static_cast<HttpClient*>(client)->cancel_ ? 1 : 0;
}

HttpReply HttpClient::Post(const std::string& url, const std::string& body) {
  CURL* h = Handle(curl_);
  cancel_ = false;
  char error[CURL_ERROR_SIZE];
  Transfer transfer;

  HeaderList postHeaders, getHeaders, connectTo;
  for (HeaderList* list : {&postHeaders, &getHeaders}) {
    if (list == &postHeaders) list->Add("Content-Type: application/x-www-form-urlencoded");
    list->Add("Accept: text/html, */*");
    list->Add("Connection: keep-alive");
    list->Add("Accept-Encoding: identity");
    list->Add("Expect:");
  }
  for (const std::string& route : routes_) connectTo.Add(route.c_str());
  // The handle must not keep pointers to this call's locals.
  struct Detach {
    CURL* h;
    ~Detach() {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, static_cast<curl_slist*>(nullptr));
      curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
      curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    }
  } detach{h};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(h, CURLOPT_HTTP09_ALLOWED, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, hop by hop
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs_);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, +[](void* client, curl_off_t a, curl_off_t b, curl_off_t c,
                                                   curl_off_t d) { return Progress(client, a, b, c, d); });
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(this));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(totalMs_);
  std::string current = url;
  bool post = true;
  long redirects = 0;
  HttpReply reply;

  for (;;) {
    transfer.body.clear();
    transfer.tooLarge = false;
    transfer.setCookie2.clear();
    error[0] = '\0';

    long remaining = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining > 0 ? remaining : 1L);
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, postHeaders.get());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, getHeaders.get());
    }

    CURLcode rc = curl_easy_perform(h);

    // Set-Cookie2 lines go to the same store as Set-Cookie, whatever the status.
    for (const std::string& value : transfer.setCookie2)
      for (const std::string& line : CookieLinesFromSetCookie2(value, current))
        curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());

    if (rc == CURLE_ABORTED_BY_CALLBACK && cancel_) throw EHttpCancelled("The exchange was cancelled");
    if (rc != CURLE_OK) {
      std::string message = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
      if (transfer.tooLarge && message.find("size") == std::string::npos)
        message += " (reply larger than " + std::to_string(kMaxReplyBytes) + " bytes)";
      throw EHttpTransport(message);
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (IsRedirect(status) && location && *location) {
      if (redirects >= kMaxRedirects) {
        reply.status = 200;
        reply.body.clear();
        break;
      }
      ++redirects;
      if (status == 302 || status == 303) post = false;
      current = location;
      continue;
    }
    reply.status = status;
    reply.body = std::move(transfer.body);
    break;
  }
  return reply;
}
