#pragma once
// Set-Cookie2 (RFC 2965) values, which libcurl's cookie engine does not read.

#include <string>
#include <vector>

// The cookies of one Set-Cookie2 header value, received for url, as lines of
// libcurl's cookie file format (host, subdomains, path, secure, expiry, name,
// value) ready for CURLOPT_COOKIELIST. Cookies for another host's domain are
// dropped.
std::vector<std::string> CookieLinesFromSetCookie2(const std::string& value, const std::string& url);

// Strip of blanks and line ends on both sides, as header values need.
std::string StripHeaderBlanks(const std::string& s);
