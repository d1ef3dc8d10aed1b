/*
 * Turns a Set-Cookie2 value into tab-separated lines for libcurl's cookie store. The value is cut
 * at commas into cookies and each cookie at semicolons into its name=value pair and attributes,
 * ignoring separators inside double quotes. The request URL supplies the default host and path and
 * decides which domains are accepted. A cookie that fails a check is skipped and the rest go on.
 */
#include "exchange/SetCookie2.h"

#include <curl/curl.h>

#include <cstdlib>
#include <ctime>

#include "platform/Ascii.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits at sep outside double quotes.
std::vector<std::string> SplitOutsideQuotes(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    // Quotes stay in the part: a="1,2",b=3 split at the comma gives a="1,2" and b=3.
    if (c == '"') quoted = !quoted;
    if (c == sep && !quoted) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Added even when empty, so the result has at least one element and attrs[0] below exists.
  parts.push_back(cur);
  return parts;
}

// Host and path of an absolute http(s) URL, for cookie defaults.
void HostAndPath(const std::string& url, std::string& host, std::string& path) {
  // The host stays empty when the URL cannot be parsed, which the caller takes as no cookies.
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

}  // namespace

std::string StripHeaderBlanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> CookieLinesFromSetCookie2(const std::string& value, const std::string& url) {
  std::string host, requestPath;
  HostAndPath(url, host, requestPath);
  std::vector<std::string> out;
  if (host.empty()) return out;
  std::string defaultPath = requestPath;
  std::size_t slash = defaultPath.rfind('/');
  // Drops the last segment: "/shop/cart" gives "/shop", and "/cart" gives "/".
  defaultPath = (slash == std::string::npos || slash == 0) ? "/" : defaultPath.substr(0, slash);

  for (const std::string& cookie : SplitOutsideQuotes(value, ',')) {
    std::vector<std::string> attrs = SplitOutsideQuotes(cookie, ';');
    std::size_t eq = attrs[0].find('=');
    if (eq == std::string::npos) continue;
    std::string name = StripHeaderBlanks(attrs[0].substr(0, eq));
    std::string val = StripHeaderBlanks(attrs[0].substr(eq + 1));
    if (name.empty() || name[0] == '$') continue;
    // A tab or line end inside would shift the fields of the line built below.
    if (name.find_first_of("\t\r\n") != std::string::npos || val.find_first_of("\t\r\n") != std::string::npos)
      continue;
    std::string domain = host, path = defaultPath;
    bool subdomains = false, secure = false, bad = false;
    long long expires = 0;  // session cookie
    for (std::size_t i = 1; i < attrs.size(); ++i) {
      std::string a = StripHeaderBlanks(attrs[i]);
      std::size_t aeq = a.find('=');
      // Without "=" aeq is npos and substr takes the whole text, so a bare "Secure" is recognised.
      std::string key = AsciiLowered(StripHeaderBlanks(a.substr(0, aeq)));
      std::string av = aeq == std::string::npos ? std::string() : StripHeaderBlanks(a.substr(aeq + 1));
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
        // A value that is not wholly a number leaves a session cookie. Zero or less becomes 1, a
        // moment long past, since 0 would mean a session cookie; 3600 becomes now plus 3600.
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

