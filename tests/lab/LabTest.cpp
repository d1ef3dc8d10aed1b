// The lab is what tests/lab/README.md says: its DNS answers, its SMTP and POP3
// hosts behave as their rows describe, and nothing leaves the machine.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unbound.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/Lab.h"

namespace {

using lab::Lab;

// ---- DNS, asked of the lab's server only ------------------------------------

struct DnsAnswer {
  // This is also what a caller sees when the channel could not be set up or no reply came in time,
  // so such a failure never passes for a real DNS answer.
  int status = ARES_ETIMEOUT;
  // "10 mail.good.test", "127.0.77.10", "mail.good.test", a TXT record's strings joined
  std::vector<std::string> records;
};

DnsAnswer AskLabDns(const std::string& name, int type) {
  DnsAnswer answer;
  ares_options options{};
  // Without this flag c-ares could append the machine's search domains to a name and ask for
  // something the test did not mean.
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = 1000;
  options.tries = 2;
  // c-ares takes a pointer to non-const char here, hence an array and not a literal.
  char lookups[] = "b";  // the DNS server only, never /etc/hosts
  options.lookups = lookups;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options,
                        ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) != ARES_SUCCESS)
    return answer;
  std::unique_ptr<ares_channeldata, void (*)(ares_channel)> guard(channel, ares_destroy);
  // Replaces whatever /etc/resolv.conf named before any query is sent.
  const std::string server = Lab::Get().Value("LAB_DNS_HOST") + ":" + Lab::Get().Value("LAB_DNS_PORT");
  if (ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) return answer;

  // c-ares reports through a callback, which runs inside ares_process below. The callback copies
  // the reply's bytes because the buffer belongs to c-ares and is valid only during the call.
  struct Reply {
    int status = ARES_ETIMEOUT;
    std::vector<unsigned char> bytes;
    bool done = false;
  } reply;
  ares_query(
      channel, name.c_str(), ns_c_in, type,
      [](void* arg, int status, int, unsigned char* buf, int len) {
        auto* r = static_cast<Reply*>(arg);
        r->status = status;
        if (buf != nullptr) r->bytes.assign(buf, buf + len);
        r->done = true;
      },
      &reply);
  // A limit of our own for the whole exchange, on top of c-ares's timeout per try, so that the
  // loop ends whatever the library does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!reply.done && std::chrono::steady_clock::now() < deadline) {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int nfds = ares_fds(channel, &readers, &writers);
    // No socket left to watch means that no query is pending.
    if (nfds == 0) break;
    timeval limit{1, 0}, wait{};
    // Waits for at most a second, or less when c-ares has a retry due sooner: ares_timeout returns
    // the shorter of the two.
    select(nfds, &readers, &writers, nullptr, ares_timeout(channel, &limit, &wait));
    // Called after a select that timed out as well, since this is where c-ares notices an expired
    // try and sends the next one.
    ares_process(channel, &readers, &writers);
  }
  answer.status = reply.status;
  // "No such name" and "no such data" end here too, with an empty record list; the tests tell them
  // apart by the status.
  if (reply.status != ARES_SUCCESS) return answer;

  const unsigned char* buf = reply.bytes.data();
  const int len = static_cast<int>(reply.bytes.size());
  if (type == ns_t_mx) {
    ares_mx_reply* mx = nullptr;
    if (ares_parse_mx_reply(buf, len, &mx) == ARES_SUCCESS) {
      // Each record becomes priority, space, host. A null MX has the root as its host, which
      // c-ares gives as an empty name, so it reads "0 " with the space at the end.
      for (auto* m = mx; m != nullptr; m = m->next)
        answer.records.push_back(std::to_string(m->priority) + " " + m->host);
      ares_free_data(mx);
    }
  } else if (type == ns_t_a || type == ns_t_ptr) {
    hostent* host = nullptr;
    // The PTR parser wants the address that was asked about only to copy it into the hostent. Just
    // the name is read from there, so zeros will do.
    in_addr unused{};
    const int parsed = type == ns_t_a ? ares_parse_a_reply(buf, len, &host, nullptr, nullptr)
                                      : ares_parse_ptr_reply(buf, len, &unused, sizeof unused, AF_INET, &host);
    if (parsed == ARES_SUCCESS) {
      if (type == ns_t_ptr) {
        answer.records.push_back(host->h_name);
      } else {
        // The address list ends with a null pointer.
        for (char** a = host->h_addr_list; *a != nullptr; ++a) {
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, *a, text, sizeof text);
          answer.records.push_back(text);
        }
      }
      ares_free_hostent(host);
    }
  } else if (type == ns_t_txt) {
    ares_txt_ext* txt = nullptr;
    if (ares_parse_txt_reply_ext(buf, len, &txt) == ARES_SUCCESS) {
      for (auto* t = txt; t != nullptr; t = t->next) {
        // A TXT record is a row of strings of at most 255 bytes, and record_start marks the first
        // of each record. The others are appended without a separator, which is how a DKIM key too
        // long for one string comes back whole.
        if (t->record_start || answer.records.empty()) answer.records.emplace_back();
        answer.records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
      }
      ares_free_data(txt);
    }
  }
  // A server may give records in any order. Sorted, they can be compared with a fixed list, so the
  // expected lists must be in sorted order as well: "10 mx1..." before "20 mx2...".
  std::sort(answer.records.begin(), answer.records.end());
  return answer;
}

// ---- SMTP and POP3 through libcurl ------------------------------------------

enum class Tls { kNone, kIfOffered, kRequired };

// The defaults are the strict ones: TLS required and the certificate checked. A test that needs
// less says so. Leaving `user` empty means no login. `from`, `recipients`, `message` and `command`
// matter for SMTP only, and `path` is what an https request asks for.
struct Request {
  std::string scheme;  // "smtp", "pop3" or "https"
  std::string host;    // mail host name, pinned to `address` (no resolver involved)
  std::string address;
  int port = 25;
  Tls tls = Tls::kRequired;
  bool verify = true;
  std::string user, password;
  std::string from;
  std::vector<std::string> recipients;
  std::string message;  // SMTP: sent when there are recipients
  std::string command;  // SMTP without a message: a plain command such as NOOP
  std::string path = "/";
};

// `code` is libcurl's verdict on the whole exchange; the tests look into `transcript` for what was
// really said, such as a reply code or the order of two commands. `body` holds what was
// downloaded: a POP3 listing or a web page.
struct Result {
  CURLcode code = CURLE_OK;
  std::string error;
  std::string transcript;  // server lines ("< ...") and our commands ("> ...")
  std::string body;
};

// Runs one libcurl transfer from start to end on a handle of its own, so no connection, login or
// TLS session passes from one request to the next.
Result Transfer(const Request& r) {
  Result result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.code = CURLE_FAILED_INIT;
    return result;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
  char error[CURL_ERROR_SIZE] = {};
  const std::string url = r.scheme + "://" + r.host + ":" + std::to_string(r.port) + r.path;
  // An entry of the form host:port:address makes libcurl connect to the address while it still
  // uses the host name for TLS and the certificate check. Port and host must be the same as in the
  // URL, or the entry would not apply.
  curl_slist* pin = curl_slist_append(nullptr, (r.host + ":" + std::to_string(r.port) + ":" + r.address).c_str());
  curl_slist* rcpts = nullptr;
  for (const auto& to : r.recipients) rcpts = curl_slist_append(rcpts, to.c_str());
  std::string upload = r.message;
  std::size_t sent = 0;
  // The read callback gets a single pointer, so the text and the position in it travel together.
  struct Upload {
    std::string* text;
    std::size_t* sent;
  } up{&upload, &sent};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, pin);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Only the lab's own authority counts: the CA folder that libcurl may have built in is switched
  // off on the next line.
  curl_easy_setopt(curl, CURLOPT_CAINFO, Lab::Get().Value("LAB_CA_FILE").c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, r.verify ? 1L : 0L);
  // 2 makes libcurl compare the certificate's names with the host. Both checks go on and off
  // together, so `verify` false accepts an expired certificate as well as one for another name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, r.verify ? 2L : 0L);
  // This governs the upgrade with STARTTLS or STLS on a plain connection. CURLUSESSL_ALL fails
  // when the server offers none, CURLUSESSL_TRY goes on in the clear. The smtps, pop3s and https
  // schemes speak TLS from the first byte whatever is chosen here.
  curl_easy_setopt(curl, CURLOPT_USE_SSL,
                   r.tls == Tls::kRequired ? CURLUSESSL_ALL : r.tls == Tls::kIfOffered ? CURLUSESSL_TRY : CURLUSESSL_NONE);
  if (!r.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, r.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, r.password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &result.transcript);
  // The plus sign turns the lambda into a plain function pointer, which a variadic call needs. The
  // mark "< " or "> " is put before each piece libcurl hands over. Message data and TLS details
  // are left out.
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, +[](CURL*, curl_infotype type, char* data, size_t size, void* out) {
    if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT)
      static_cast<std::string*>(out)->append(type == CURLINFO_HEADER_IN ? "< " : "> ").append(data, size);
    return 0;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  // libcurl passes 1 as the size, so n is the byte count. Returning anything else would abort the
  // transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, n);
    return n;
  });
  // Matches smtp and smtps alike, since both begin with these four letters.
  if (r.scheme.rfind("smtp", 0) == 0) {
    if (!r.from.empty()) curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + r.from + ">").c_str());
    // With recipients libcurl sends a message; without them it runs `command` instead. A NOOP is
    // enough to go through greeting, EHLO, TLS and login without leaving mail behind.
    if (rcpts != nullptr) {
      curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpts);
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READDATA, &up);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* arg) {
        auto* u = static_cast<Upload*>(arg);
        // Gives what is left of the message, but no more than libcurl's buffer holds. With 1000
        // bytes left and room for 600, the calls return 600, then 400, then 0, and the 0 tells
        // libcurl that the message is complete.
        const std::size_t take = std::min(size * n, u->text->size() - *u->sent);
        std::copy_n(u->text->data() + *u->sent, take, buf);
        *u->sent += take;
        return take;
      });
    } else if (!r.command.empty()) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.command.c_str());
    }
  }
  result.code = curl_easy_perform(curl);
  // libcurl fills the buffer only when it has something particular to say; otherwise the general
  // text for the code is used.
  result.error = error[0] != '\0' ? error : curl_easy_strerror(result.code);
  // libcurl does not copy these lists, so they can be freed only after the transfer.
  curl_slist_free_all(pin);
  curl_slist_free_all(rcpts);
  return result;
}

std::string Describe(const Result& r) { return r.error + "\n" + r.transcript; }

// Lines end in CR LF as SMTP wants, and the empty line separates the header from the text. The
// subject is what the tests later recognise a message by.
std::string MessageText(const std::string& from, const std::string& to, const std::string& subject) {
  return "From: <" + from + ">\r\nTo: <" + to + ">\r\nSubject: " + subject + "\r\n\r\nA message of the lab test.\r\n";
}

// A POP3 host by its domain's row: the same address as its SMTP host.
struct Host {
  std::string domain;
  std::string key;   // lab.env suffix: LAB_HOST_<key>
  std::string name = {};  // a host of one role (mx1.split.test); else mail.<domain>
  std::string Name() const { return name.empty() ? "mail." + domain : name; }
  // The probe's address has a lab.env name of its own and does not follow the LAB_HOST_ pattern.
  std::string Address() const { return key == "PROBE" ? Lab::Get().Value("LAB_PROBE_POP3_HOST") : Lab::Get().Value("LAB_HOST_" + key); }
};

// These constants are built before main, when no lab is running. They may therefore hold only
// strings; the address is looked up when Address() is called from a test.
const Host kGood{"good.test", "GOOD"};
const Host kProbe{"probe.test", "PROBE"};
const Host kSplitMx1{"split.test", "SPLIT_MX1", "mx1.split.test"};
const Host kSplitSubmit{"split.test", "SPLIT_SUBMIT", "smtp.split.test"};
const Host kSplitPop3{"split.test", "SPLIT_POP3", "pop.split.test"};
const Host kBackupMx1{"backupnotls.test", "BACKUPNOTLS_MX1", "mx1.backupnotls.test"};
const Host kBackupMx2{"backupnotls.test", "BACKUPNOTLS_MX2", "mx2.backupnotls.test"};
const Host kGreylist{"greylist.test", "GREYLIST"};

// Port 465 speaks TLS from the first byte, so it gets the smtps scheme; on every other port the
// session begins in the clear and STARTTLS raises it. The result still has the strict defaults and
// no login, sender or message.
Request Smtp(const Host& host, int port = 25) {
  Request r;
  r.scheme = port == 465 ? "smtps" : "smtp";
  r.host = host.Name();
  r.address = host.Address();
  r.port = port;
  return r;
}

// The same split as for SMTP: 995 is TLS at once, other ports upgrade with STLS. The path stays
// "/", which names no message, so libcurl asks the server for the list of all messages.
Request Pop3(const Host& host, const std::string& user, const std::string& password, int port = 110) {
  Request r;
  r.scheme = port == 995 ? "pop3s" : "pop3";
  r.host = host.Name();
  r.address = host.Address();
  r.port = port;
  r.user = user;
  r.password = password;
  return r;
}

// The listing has one line for each message, so an empty mailbox gives 0.
std::size_t Pop3Count(const std::string& listing) {
  return static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n'));
}

// A TCP connection to address:port, or -1 when nothing listens.
int Connect(const std::string& address, int port) {
  // The caller closes the descriptor. SOCK_CLOEXEC keeps it out of programs started meanwhile. -1
  // also stands for an address that does not parse.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the peer sends within `ms`: up to the first line end, or to its close.
std::string ReadWithin(int fd, int ms, bool* closed = nullptr) {
  // The time limit covers the whole call and not each read: poll gets only what is left of it.
  // `closed` becomes true only when the peer ended the connection in order; after a timeout or a
  // read error it stays false. More than one line can come back if they arrive together.
  std::string got;
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (closed != nullptr) *closed = false;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed != nullptr) *closed = n == 0;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Both helpers look the lab up at each call and throw when it is not running, which gtest reports
// as a failure of the test.
class LabTest : public ::testing::Test {
 protected:
  const Lab& lab() const { return Lab::Get(); }
  std::string Password() const { return lab().Value("LAB_TEST_PASSWORD"); }
};

// ---- DNS --------------------------------------------------------------------

TEST_F(LabTest, DnsServerAnswersForEveryLabName) {
  // `type` is the DNS record type, and `records` the complete expected answer in the form
  // AskLabDns builds. An empty list means that the name exists but has no record of this type.
  struct Case {
    std::string name;
    int type;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"good.test", ns_t_mx, {"10 mail.good.test"}},
      {"mail.good.test", ns_t_a, {"127.0.77.10"}},
      {"10.77.0.127.in-addr.arpa", ns_t_ptr, {"mail.good.test"}},
      // The domain exists, its mail host too, but no MX names it: its own
      // address is the implicit MX.
      {"nomx.test", ns_t_mx, {}},
      {"nomx.test", ns_t_a, {"127.0.77.11"}},
      {"mail.nomx.test", ns_t_a, {"127.0.77.11"}},
      // The PTR names a host that resolves somewhere else.
      {"12.77.0.127.in-addr.arpa", ns_t_ptr, {"elsewhere.badptr.test"}},
      {"elsewhere.badptr.test", ns_t_a, {"127.0.77.99"}},
      {"mail.badptr.test", ns_t_a, {"127.0.77.12"}},
      {"expired.test", ns_t_mx, {"10 mail.expired.test"}},
      {"17.77.0.127.in-addr.arpa", ns_t_ptr, {"mail.silent.test"}},
      {"probe.test", ns_t_mx, {"10 mail.probe.test"}},
      {"outside.test", ns_t_mx, {"10 mail.outside.test"}},
      {"mail.outside.test", ns_t_a, {"127.0.77.20"}},
      // Roles on hosts of their own; the second MX has an address and nothing behind it.
      {"split.test", ns_t_mx, {"10 mx1.split.test", "20 mx2.split.test"}},
      {"mx1.split.test", ns_t_a, {"127.0.77.30"}},
      {"mx2.split.test", ns_t_a, {"127.0.77.31"}},
      {"smtp.split.test", ns_t_a, {"127.0.77.32"}},
      {"pop.split.test", ns_t_a, {"127.0.77.33"}},
      {"30.77.0.127.in-addr.arpa", ns_t_ptr, {"mx1.split.test"}},
      {"32.77.0.127.in-addr.arpa", ns_t_ptr, {"smtp.split.test"}},
      {"33.77.0.127.in-addr.arpa", ns_t_ptr, {"pop.split.test"}},
      {"greylist.test", ns_t_mx, {"10 mail.greylist.test"}},
      {"backupnotls.test", ns_t_mx, {"10 mx1.backupnotls.test", "20 mx2.backupnotls.test"}},
      {"mx2.backupnotls.test", ns_t_a, {"127.0.77.36"}},
      {"36.77.0.127.in-addr.arpa", ns_t_ptr, {"mx2.backupnotls.test"}},
      {"refuse421.test", ns_t_mx, {"10 mail.refuse421.test"}},
      {"mail.refuse421.test", ns_t_a, {"127.0.77.37"}},
      // RFC 7505: the domain takes no mail at all.
      {"nullmx.test", ns_t_mx, {"0 "}},
      {"mail.nullmx.test", ns_t_a, {"127.0.77.38"}},
      // An address written where a host name belongs.
      {"literalmx.test", ns_t_mx, {"10 127.0.77.10"}},
      // The MX name is an alias; the A lookup follows it to the good host.
      {"cnamemx.test", ns_t_mx, {"10 mx.cnamemx.test"}},
      {"mx.cnamemx.test", ns_t_a, {"127.0.77.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    const DnsAnswer answer = AskLabDns(c.name, c.type);
    // A name without records of the type answers "no data", not an error.
    ASSERT_EQ(answer.status, c.records.empty() ? ARES_ENODATA : ARES_SUCCESS) << ares_strerror(answer.status);
    EXPECT_EQ(answer.records, c.records);
  }
  // Authoritative only: a name outside the lab gets no answer (nsd refuses it;
  // c-ares then reports the server as refusing), never one looked up elsewhere.
  const DnsAnswer outside = AskLabDns("example.com", ns_t_a);
  EXPECT_TRUE(outside.status == ARES_EREFUSED || outside.status == ARES_ECONNREFUSED) << ares_strerror(outside.status);
  EXPECT_TRUE(outside.records.empty());
  // A lab domain that does not exist: NXDOMAIN from the lab's test. zone.
  for (const int type : {ns_t_mx, ns_t_a}) {
    const DnsAnswer none = AskLabDns(lab().Value("LAB_DOMAIN_NXDOMAIN"), type);
    EXPECT_EQ(none.status, ARES_ENOTFOUND) << ares_strerror(none.status);
  }
}

// SPF and DMARC of the authenticating domains, each variant off in one way,
// and the blocklist zone's answers (RFC 5782).
TEST_F(LabTest, AuthenticationRecordsAndTheBlocklistAnswerAsTheReadmeSays) {
  // The sender's address comes from lab.env, so the expected text follows the lab's settings. The
  // policy allows this one address and, with -all, rejects every other.
  const auto spf = [&](const std::string& key) { return "v=spf1 ip4:" + lab().Value("LAB_SENDING_ADDRESS_" + key) + " -all"; };
  const auto dmarc = [](const std::string& policy, const std::string& domain) {
    return "v=DMARC1; p=" + policy + "; rua=mailto:dmarc@" + domain;
  };
  // Builds the name to ask a blocklist for: the four octets in reverse order, then the zone. An
  // address a.b.c.d is thus looked up as d.c.b.a.zone. Text that is not four numbers fails the
  // expectation on sscanf.
  const auto listing = [&](const std::string& address) {
    unsigned a, b, c, d;
    EXPECT_EQ(std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << address;
    return std::to_string(d) + "." + std::to_string(c) + "." + std::to_string(b) + "." + std::to_string(a) + "." +
           lab().Value("LAB_BLOCKLIST_ZONE");
  };
  // Unlike in the test above, the status is given for each row, since here a missing name and a
  // name without TXT records both occur and mean different things.
  struct Case {
    std::string name;
    int type;
    int status;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"good.test", ns_t_txt, ARES_SUCCESS, {"v=spf1 ip4:127.0.77.10 -all"}},
      {"_dmarc.good.test", ns_t_txt, ARES_SUCCESS, {"v=DMARC1; p=reject; rua=mailto:dmarc@good.test"}},
      // Mail leaves from the host's own address, which names the host back.
      {"mail.listed.test", ns_t_a, ARES_SUCCESS, {lab().Value("LAB_SENDING_ADDRESS_LISTED")}},
      {"47.77.0.127.in-addr.arpa", ns_t_ptr, ARES_SUCCESS, {"mail.listed.test"}},
      {"nospf.test", ns_t_txt, ARES_ENODATA, {}},
      {"_dmarc.nospf.test", ns_t_txt, ARES_SUCCESS, {dmarc("reject", "nospf.test")}},
      {"spffail.test", ns_t_txt, ARES_SUCCESS, {"v=spf1 ip4:192.0.2.1 -all"}},
      // Eleven include: lookups before the address matches.
      {"spflimit.test", ns_t_txt, ARES_SUCCESS, {"v=spf1 include:l1.spflimit.test -all"}},
      {"l10.spflimit.test", ns_t_txt, ARES_SUCCESS, {"v=spf1 include:l11.spflimit.test -all"}},
      {"l11.spflimit.test", ns_t_txt, ARES_SUCCESS, {spf("SPFLIMIT")}},
      {"dkimbad.test", ns_t_txt, ARES_SUCCESS, {spf("DKIMBAD")}},
      {"_dmarc.nodmarc.test", ns_t_txt, ARES_ENOTFOUND, {}},
      {"nodmarc.test", ns_t_txt, ARES_SUCCESS, {spf("NODMARC")}},
      {"_dmarc.dmarcnone.test", ns_t_txt, ARES_SUCCESS, {dmarc("none", "dmarcnone.test")}},
      // unaligned.test's own records pass; its mail is sent in the agent's names.
      {"unaligned.test", ns_t_txt, ARES_SUCCESS, {spf("UNALIGNED")}},
      {"_dmarc.unaligned.test", ns_t_txt, ARES_SUCCESS, {dmarc("reject", "unaligned.test")}},
      {lab().Value("LAB_ENVELOPE_DOMAIN_UNALIGNED"), ns_t_txt, ARES_SUCCESS, {spf("UNALIGNED")}},
      {"listed.test", ns_t_txt, ARES_SUCCESS, {spf("LISTED")}},
      {"_dmarc.listed.test", ns_t_txt, ARES_SUCCESS, {dmarc("reject", "listed.test")}},
      // The blocklist: RFC 5782's test entries, a listed address with its reason,
      // an unlisted one, and the answer meaning "refused for your resolver".
      {listing("127.0.0.2"), ns_t_a, ARES_SUCCESS, {"127.0.0.2"}},
      {listing("127.0.0.2"), ns_t_txt, ARES_SUCCESS, {"the test entry of RFC 5782"}},
      {listing("127.0.0.1"), ns_t_a, ARES_ENOTFOUND, {}},
      {listing(lab().Value("LAB_SENDING_ADDRESS_LISTED")), ns_t_a, ARES_SUCCESS, {"127.0.0.2"}},
      {listing(lab().Value("LAB_SENDING_ADDRESS_LISTED")), ns_t_txt, ARES_SUCCESS,
       {"127.0.77.47 is listed: mail from listed.test"}},
      {listing(lab().Value("LAB_SENDING_ADDRESS_GOOD")), ns_t_a, ARES_ENOTFOUND, {}},
      {listing(lab().Value("LAB_BLOCKLIST_REFUSED_ADDRESS")), ns_t_a, ARES_SUCCESS, {"127.255.255.254"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    const DnsAnswer answer = AskLabDns(c.name, c.type);
    EXPECT_EQ(answer.status, c.status) << ares_strerror(answer.status);
    EXPECT_EQ(answer.records, c.records);
  }
  // Each signing domain publishes one key at the selector (dkimbad.test's signs nothing).
  for (const std::string& domain :
       {std::string("good.test"), std::string("nospf.test"), std::string("dkimbad.test"), std::string("listed.test"),
        lab().Value("LAB_ENVELOPE_DOMAIN_UNALIGNED")}) {
    // The key's name is selector._domainkey.domain. Its text is longer than one TXT string can
    // hold, so this also depends on AskLabDns joining the strings. Exactly one record must come
    // back, as a verifier could not tell which of two to use.
    const DnsAnswer key = AskLabDns(lab().Value("LAB_DKIM_SELECTOR") + "._domainkey." + domain, ns_t_txt);
    ASSERT_EQ(key.records.size(), 1u) << domain;
    // rfind with position 0 looks only at the start, so this is a prefix test: tags and the
    // beginning of the key must match, and the rest of the key may differ from one lab to the
    // next.
    EXPECT_EQ(key.records[0].rfind("v=DKIM1; h=sha256; k=rsa; p=MIIBIjAN", 0), 0u) << key.records[0];  // RSA 2048
  }
}

// ---- what each SMTP host offers -----------------------------------------------

TEST_F(LabTest, SmtpHostsOfferStartTlsAndAuthAsTheirRowsSay) {
  // Each host that offers STARTTLS is visited twice, first without TLS and then with it, because a
  // server may offer a login only once the connection is encrypted. For hosts without STARTTLS the
  // loop ends early and auth_after_tls is not looked at.
  struct Case {
    Host host;
    int port;
    bool starttls;          // STARTTLS in the first EHLO reply
    bool auth_before_tls;   // AUTH in the first EHLO reply
    bool auth_after_tls;    // AUTH in the EHLO reply inside TLS
  };
  const std::vector<Case> cases = {
      {kGood, 25, true, false, true},
      {{"badptr.test", "BADPTR"}, 25, true, false, true},
      {{"nostarttls.test", "NOSTARTTLS"}, 25, false, true, true},  // only TLS is missing: AUTH still works
      {{"expired.test", "EXPIRED"}, 25, true, false, true},
      {kProbe, 25, true, false, false},
      {kProbe, 587, true, false, true},
      {kSplitMx1, 25, true, false, false},  // an MX only: no logins at all
      {kSplitSubmit, 587, true, false, true},
      {kBackupMx1, 25, true, false, true},
      {kBackupMx2, 25, false, false, false},  // the backup MX has no TLS, and takes no logins
      {kGreylist, 25, true, false, true},
      {{"oldtls.test", "OLDTLS"}, 25, true, false, true},
      {{"nosts.test", "NOSTS"}, 587, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.Name() + ":" + std::to_string(c.port));
    Request r = Smtp(c.host, c.port);
    // Without this libcurl would go into TLS at once, and the transcript would contain a second
    // EHLO reply that cannot be told from the first.
    r.tls = Tls::kNone;
    r.command = "NOOP";
    const Result result = Transfer(r);
    ASSERT_EQ(result.code, CURLE_OK) << Describe(result);
    // Everything before our NOOP: the greeting and the reply to EHLO. The part after it could hold
    // other text and is cut off.
    const std::string ehlo = result.transcript.substr(0, result.transcript.find("> NOOP"));
    // The greeting names the host, which proves that the pinned address leads to the server the
    // row means.
    EXPECT_NE(ehlo.find("< 220 " + c.host.Name()), std::string::npos) << ehlo;
    EXPECT_EQ(ehlo.find("STARTTLS") != std::string::npos, c.starttls) << ehlo;
    EXPECT_EQ(ehlo.find("AUTH ") != std::string::npos, c.auth_before_tls) << ehlo;
    if (!c.starttls) continue;
    r.tls = Tls::kRequired;
    r.verify = false;  // the expired host's date is not what this looks at
    const Result inside = Transfer(r);
    ASSERT_EQ(inside.code, CURLE_OK) << Describe(inside);
    // Starts at our STARTTLS command, so the first EHLO reply is left out and an AUTH found here
    // was offered inside TLS.
    const std::string secured = inside.transcript.substr(inside.transcript.find("> STARTTLS"));
    EXPECT_EQ(secured.find("AUTH ") != std::string::npos, c.auth_after_tls) << secured;
  }
  // And the host without STARTTLS takes a login in the clear.
  Request login = Smtp({"nostarttls.test", "NOSTARTTLS"});
  login.tls = Tls::kNone;
  login.user = "tester@nostarttls.test";
  login.password = Password();
  login.command = "NOOP";
  const Result result = Transfer(login);
  EXPECT_EQ(result.code, CURLE_OK) << Describe(result);
  // 235 is SMTP's reply to a successful login. It shows that the login was really made and not
  // just left out by libcurl.
  EXPECT_NE(result.transcript.find("< 235"), std::string::npos) << result.transcript;
}

TEST_F(LabTest, EachHostListensOnlyOnItsPorts) {
  // Closed ports are listed as well as open ones, so a service that turns up on a host where it
  // does not belong is noticed. SPLIT_MX2 has only closed ones: its address exists in DNS and
  // nothing answers there.
  struct Case {
    std::string key;  // LAB_HOST_<key>
    std::vector<int> open, closed;
  };
  const std::vector<Case> cases = {
      {"SPLIT_MX1", {25}, {587, 465, 110, 995}},
      {"SPLIT_MX2", {}, {25, 587, 465, 110, 995}},
      {"SPLIT_SUBMIT", {587, 465}, {25, 110, 995}},
      {"SPLIT_POP3", {110, 995}, {25, 587, 465}},
      {"BACKUPNOTLS_MX1", {25, 587, 110}, {465, 995}},
      {"BACKUPNOTLS_MX2", {25}, {110, 587}},
      {"GREYLIST", {25, 587, 110}, {465}},
      {"LISTED", {25, 587, 110}, {465, 995}},
  };
  for (const auto& c : cases) {
    const std::string address = lab().Value("LAB_HOST_" + c.key);
    for (const bool open : {true, false}) {
      for (const int port : open ? c.open : c.closed) {
        SCOPED_TRACE(c.key + " " + address + ":" + std::to_string(port));
        const int fd = Connect(address, port);
        // This shows only that something accepts the connection; the other tests talk to the
        // services.
        EXPECT_EQ(fd >= 0, open);
        if (fd >= 0) close(fd);
      }
    }
  }
}

// ---- mail flows ---------------------------------------------------------------

TEST_F(LabTest, SubmittedMailReachesTheMailboxAndTheProbe) {
  // Every row sends one message after a login, to the sender's own mailbox and to the probe, and
  // then reads the first copy over POP3. With split.test the submission host and the POP3 host
  // differ, so the row passes only if both use the same mailbox.
  const std::string probe = lab().Value("LAB_PROBE_ADDRESS");
  const struct {
    Host submit;
    int submit_port;
    Host pop3;
    int pop3_port;
  } cases[] = {
      {kSplitSubmit, 587, kSplitPop3, 110},
      {kSplitSubmit, 465, kSplitPop3, 995},
      {kBackupMx1, 25, kBackupMx1, 110},
      {kGreylist, 25, kGreylist, 110},  // a login passes by the greylisting
  };
  for (const auto& c : cases) {
    const std::string tester = "tester@" + c.submit.domain;
    SCOPED_TRACE(c.submit.Name() + ":" + std::to_string(c.submit_port));
    // Both mailboxes are emptied first, so that the exact counts below speak of this row's message
    // alone.
    lab().ClearMailbox(tester);
    lab().ClearMailbox(probe);
    Request send = Smtp(c.submit, c.submit_port);
    send.user = tester;
    send.password = Password();
    send.from = tester;
    send.recipients = {tester, probe};
    send.message = MessageText(tester, probe, "from " + c.submit.Name());
    const Result sent = Transfer(send);
    ASSERT_EQ(sent.code, CURLE_OK) << Describe(sent);
    // On 465 TLS is there from the start and no STARTTLS is sent, so there is no order to compare.
    if (c.submit_port != 465) {
      // Compares positions in the transcript. If STARTTLS is missing, find gives npos, the largest
      // value, and the check fails as it should.
      EXPECT_LT(sent.transcript.find("> STARTTLS"), sent.transcript.find("> AUTH"));
    }
    ASSERT_EQ(lab().WaitForMessages(tester, 1).size(), 1u);
    const auto relayed = lab().WaitForMessages(probe, 1);
    ASSERT_EQ(relayed.size(), 1u);
    // The subject names the submitting host, so a message left over from another row would not
    // pass.
    EXPECT_NE(lab().ReadMessage(probe, relayed[0]).find("Subject: from " + c.submit.Name()), std::string::npos);

    const Result list = Transfer(Pop3(c.pop3, tester, Password(), c.pop3_port));
    ASSERT_EQ(list.code, CURLE_OK) << Describe(list);
    // STLS must appear on port 110 and must not on 995, where the connection is encrypted already.
    EXPECT_EQ(list.transcript.find("> STLS") != std::string::npos, c.pop3_port == 110);
    EXPECT_EQ(Pop3Count(list.body), 1u) << list.body;
  }
  // Leaves the shared probe mailbox empty for whatever test comes next.
  lab().ClearMailbox(probe);
}

// No login is made here: the hosts must accept mail from an unknown sender because the recipient
// belongs to their own domain. Transfer pins the address, so the MX records themselves play no
// part.
TEST_F(LabTest, MxHostsTakeStrangersMailForTheirDomain) {
  const struct {
    Host mx;
    Tls tls;
  } cases[] = {
      {kSplitMx1, Tls::kRequired},
      {kBackupMx1, Tls::kRequired},
      {kBackupMx2, Tls::kNone},
      // The implicit MX: nomx.test's own address record points here.
      {{"nomx.test", "NOMX"}, Tls::kRequired},
  };
  for (const auto& c : cases) {
    const std::string tester = "tester@" + c.mx.domain;
    SCOPED_TRACE(c.mx.Name());
    lab().ClearMailbox(tester);
    Request r = Smtp(c.mx);
    // mx2.backupnotls.test offers no STARTTLS, so requiring TLS would fail there before the mail
    // is tried.
    r.tls = c.tls;
    r.from = "stranger@elsewhere.example";
    r.recipients = {tester};
    r.message = MessageText(r.from, tester, "via " + c.mx.Name());
    const Result result = Transfer(r);
    ASSERT_EQ(result.code, CURLE_OK) << Describe(result);
    const auto arrived = lab().WaitForMessages(tester, 1);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_NE(lab().ReadMessage(tester, arrived[0]).find("via " + c.mx.Name()), std::string::npos);
  }
}

// The sender's name appears in no other test, so the server meets it for the first time here. Both
// tries use the same request, since greylisting knows a retry by its unchanged sender and
// recipient.
TEST_F(LabTest, GreylistDefersAStrangersFirstTryAndTakesTheRetry) {
  const std::string tester = "tester@greylist.test";
  lab().ClearMailbox(tester);
  Request r = Smtp(kGreylist);
  r.from = "greylisted@elsewhere.example";
  r.recipients = {tester};
  r.message = MessageText(r.from, tester, "greylisted");
  const Result first = Transfer(r);
  EXPECT_NE(first.code, CURLE_OK);
  // Codes beginning with 4 mean "try again later". Checking for 450 keeps a greylisting refusal
  // apart from a permanent one or a broken connection.
  EXPECT_NE(first.transcript.find("< 450 4.2.0"), std::string::npos) << first.transcript;
  // Waits one second longer than the lab's delay, so a retry is never early because of rounding to
  // whole seconds.
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(lab().Value("LAB_GREYLIST_DELAY")) + 1));
  const Result retry = Transfer(r);
  ASSERT_EQ(retry.code, CURLE_OK) << Describe(retry);
  EXPECT_EQ(lab().WaitForMessages(tester, 1).size(), 1u);
}

// Follows one message along the whole way: login over STARTTLS, delivery to the own mailbox,
// relaying to the probe, and reading both copies over POP3. The last part shows that the same host
// turns a wrong password away over SMTP and over POP3.
TEST_F(LabTest, GoodDomainDeliversAuthenticatedMailToItselfAndThroughToTheProbe) {
  const std::string tester = "tester@good.test";
  const std::string probe = lab().Value("LAB_PROBE_ADDRESS");
  lab().ClearMailbox(tester);
  lab().ClearMailbox(probe);

  Request send = Smtp(kGood);
  send.user = tester;
  send.password = Password();
  send.from = tester;
  send.recipients = {tester, probe};
  send.message = MessageText(tester, probe, "round trip");
  const Result sent = Transfer(send);
  ASSERT_EQ(sent.code, CURLE_OK) << Describe(sent);
  EXPECT_NE(sent.transcript.find("> STARTTLS"), std::string::npos);
  // The password must not be sent before the connection is encrypted.
  EXPECT_LT(sent.transcript.find("> STARTTLS"), sent.transcript.find("> AUTH"));

  // Delivery goes on after the server has accepted the message, so the mailbox is polled and not
  // read just once.
  const auto local = lab().WaitForMessages(tester, 1);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_NE(lab().ReadMessage(tester, local[0]).find("Subject: round trip"), std::string::npos);
  const auto relayed = lab().WaitForMessages(probe, 1);
  ASSERT_EQ(relayed.size(), 1u) << "good.test did not relay to the probe host; see " << lab().Dir() << "/log";
  // The probe's copy came over SMTP from the applicant's host to the outside instance.
  EXPECT_NE(lab().ReadMessage(probe, relayed[0]).find("mail.probe.test"), std::string::npos);

  // Both mailboxes read over POP3 after STLS.
  const struct {
    Host host;
    std::string user, password;
  } readers[] = {{kGood, tester, Password()},
                 {kProbe, lab().Value("LAB_PROBE_USER"), lab().Value("LAB_PROBE_PASSWORD")}};
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.user);
    const Result list = Transfer(Pop3(reader.host, reader.user, reader.password));
    ASSERT_EQ(list.code, CURLE_OK) << Describe(list);
    EXPECT_NE(list.transcript.find("> STLS"), std::string::npos);
    // One message each, as both mailboxes were emptied at the start. Listing them does not delete
    // them.
    EXPECT_EQ(Pop3Count(list.body), 1u) << list.body;
  }

  // "wrong password": the good host with another password.
  Request wrong = Smtp(kGood);
  wrong.user = tester;
  wrong.password = "not-" + Password();
  wrong.command = "NOOP";
  // The code for a denied login matters here: a failed connection or TLS handshake would give a
  // different one and must not count as a pass.
  EXPECT_EQ(Transfer(wrong).code, CURLE_LOGIN_DENIED);
  EXPECT_EQ(Transfer(Pop3(kGood, tester, "not-" + Password())).code, CURLE_LOGIN_DENIED);
}

// A header field's whole text (folded lines included), or "" when absent.
std::string HeaderField(const std::string& message, const std::string& name) {
  // The name must start a line: either the very first one or one after a line end. Only the first
  // field of that name is found, which for Received is the one added last, by the final server.
  std::size_t at = message.rfind(name + ":", 0) == 0 ? 0 : message.find("\n" + name + ":");
  // The first empty line ends the header, so a match behind it belongs to the message's text and
  // does not count.
  if (at == std::string::npos || at > message.find("\n\n")) return "";
  // Steps over the line end that the search matched; at position 0 there was none.
  if (at != 0) ++at;
  std::size_t end = at;
  // A following line that begins with a space or tab continues the field. For "Subject: a", " b"
  // and "To: c" on three lines the result is the first two. The name is part of the result, so
  // callers compare with "Subject: ..." and not with the value alone.
  do end = message.find('\n', end + 1); while (end != std::string::npos && end + 1 < message.size() &&
                                               (message[end + 1] == ' ' || message[end + 1] == '\t'));
  return message.substr(at, end - at);
}

// opendkim-testmsg's verdict on a delivered message ("" when it verifies), its
// keys looked up in the lab's DNS only (a private mount namespace with the lab's resolv.conf).
std::string VerifyWithOpendkim(const std::string& path) {
  // The outer shell opens the message. The bind mount is made inside the new mount namespace, so
  // the machine's own resolv.conf stays as it is for every other program. Making a namespace and
  // mounting need root, as the lab itself does.
  const std::string command = "unshare -m --propagation private sh -c 'mount --bind " + Lab::Get().Dir() +
                              "/etc/resolv.conf /etc/resolv.conf && exec opendkim-testmsg' <" + path + " 2>&1";
  FILE* run = popen(command.c_str(), "r");
  if (run == nullptr) return "could not run opendkim-testmsg";
  std::string said;
  char buf[256];
  while (fgets(buf, sizeof buf, run) != nullptr) said += buf;
  const int status = pclose(run);
  // The exit status alone decides: anything printed by a successful run is dropped. Otherwise the
  // output is the reason, and a silent failure still gives a text, since an empty one would mean
  // success.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return said.empty() ? "exit status " + std::to_string(status) : said;
}

// Each authenticating domain's mail reaches the probe over TLS from the host's
// own address and name, signed as its row says; others' mail as before.
TEST_F(LabTest, SigningDomainsMailReachesTheProbeSignedFromItsOwnAddress) {
  const std::string probe = lab().Value("LAB_PROBE_ADDRESS");
  const std::string agent = lab().Value("LAB_ENVELOPE_DOMAIN_UNALIGNED");
  // `signer` and `envelope` differ from the domain itself for UNALIGNED, whose mail is signed and
  // sent in another domain's name. `verifies` is judged only for signed mail.
  struct Case {
    std::string key;       // LAB_DOMAIN_<key>
    int port;
    std::string signer;    // d= of the DKIM-Signature; "" for none
    std::string envelope;  // the Return-Path's domain
    bool verifies;         // opendkim-testmsg against the lab's DNS
  };
  const std::vector<Case> cases = {
      {"GOOD", 25, "good.test", "good.test", true},
      {"NOSPF", 587, "nospf.test", "nospf.test", true},
      {"SPFLIMIT", 25, "spflimit.test", "spflimit.test", true},
      {"SPFFAIL", 587, "spffail.test", "spffail.test", true},
      {"DKIMBAD", 25, "dkimbad.test", "dkimbad.test", false},  // the key in DNS is another
      {"NODMARC", 587, "nodmarc.test", "nodmarc.test", true},
      {"DMARCNONE", 25, "dmarcnone.test", "dmarcnone.test", true},
      {"UNALIGNED", 587, agent, agent, true},
      {"LISTED", 25, "listed.test", "listed.test", true},
      {"OLDTLS", 587, "oldtls.test", "oldtls.test", true},
      {"STSBADCERT", 25, "stsbadcert.test", "stsbadcert.test", true},
      {"NOMX", 587, "", "nomx.test", false},  // not an authenticating domain: unsigned, from 127.0.0.1
  };
  lab().ClearMailbox(probe);
  // All messages are sent before the first is looked for, so the deliveries overlap and one wait
  // serves for all of them.
  for (const auto& c : cases) {
    const std::string domain = lab().Value("LAB_DOMAIN_" + c.key);
    Request send = Smtp({domain, c.key}, c.port);
    send.user = send.from = "tester@" + domain;
    send.password = Password();
    send.recipients = {probe};
    send.message = MessageText(send.from, probe, "signed? " + c.key);
    const Result sent = Transfer(send);
    // c.key is printed because this loop has no trace of its own.
    ASSERT_EQ(sent.code, CURLE_OK) << c.key << "\n" << Describe(sent);
  }
  const auto arrived = lab().WaitForMessages(probe, cases.size());
  ASSERT_EQ(arrived.size(), cases.size());
  // Messages arrive in no certain order, so the file name is kept under the subject. The key is
  // the whole header line, "Subject: " included, as HeaderField returns it.
  std::map<std::string, std::string> files;  // by subject
  for (const auto& name : arrived) {
    const std::string text = lab().ReadMessage(probe, name);
    files[HeaderField(text, "Subject")] = name;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string domain = lab().Value("LAB_DOMAIN_" + c.key);
    // Checked before the map is read with [], which would add an empty name for a missing message.
    ASSERT_EQ(files.count("Subject: signed? " + c.key), 1u);
    const std::string name = files["Subject: signed? " + c.key];
    const std::string text = lab().ReadMessage(probe, name);
    EXPECT_EQ(HeaderField(text, "Return-Path"), "Return-Path: <tester@" + c.envelope + ">");
    // The probe's server names the sender's HELO, address and TLS.
    const std::string received = HeaderField(text, "Received");
    // Received shows the name the sender gave, the name found for its address, and the address.
    // For an authenticating domain all of them must be the domain's own host; NOMX has none of
    // this and appears as localhost.
    const std::string from = c.signer.empty() ? "(localhost [127.0.0.1])"
                                              : "from mail." + domain + " (mail." + domain + " [" +
                                                    lab().Value("LAB_SENDING_ADDRESS_" + c.key) + "])";
    EXPECT_NE(received.find(from), std::string::npos) << received;
    // The text stops after "TLSv1.", so any version with a minor number fits.
    EXPECT_NE(received.find("(using TLSv1."), std::string::npos) << received;
    EXPECT_NE(received.find("by mail.probe.test"), std::string::npos) << received;
    const std::string signature = HeaderField(text, "DKIM-Signature");
    if (c.signer.empty()) {
      EXPECT_EQ(signature, "");
      continue;
    }
    // The order of the tags in a signature is not fixed, so each one is looked for by itself.
    // Every tag includes its semicolon, so that a longer value beginning the same way does not
    // match.
    for (const std::string& tag : {std::string("a=rsa-sha256;"), std::string("c=relaxed/relaxed;"),
                                   "d=" + c.signer + ";", "s=" + lab().Value("LAB_DKIM_SELECTOR") + ";"})
      EXPECT_NE(signature.find(tag), std::string::npos) << tag << " in " << signature;
    // The verifier reads a file, so the path is built by hand. It holds as long as the message is
    // still in new, that is, while no mail reader has moved it to cur.
    const std::string path = lab().Value("LAB_MAIL_DIR") + "/probe.test/probe/new/" + name;
    const std::string verdict = VerifyWithOpendkim(path);
    EXPECT_EQ(verdict.empty(), c.verifies) << path << ": " << verdict;
  }
  lab().ClearMailbox(probe);

  // Only logins are signed: a stranger's mail in good.test's name arrives as it came.
  const std::string tester = "tester@good.test";
  lab().ClearMailbox(tester);
  // No user is set, so this comes in as a stranger's mail. The host accepts it because the
  // recipient is in its own domain.
  Request forged = Smtp(kGood);
  forged.from = tester;
  forged.recipients = {tester};
  forged.message = MessageText(tester, tester, "not from a login");
  ASSERT_EQ(Transfer(forged).code, CURLE_OK);
  const auto local = lab().WaitForMessages(tester, 1);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(HeaderField(lab().ReadMessage(tester, local[0]), "DKIM-Signature"), "");
}

TEST_F(LabTest, ReportRelayTakesOnlyItsLoginAndDeliversToTheAdministrator) {
  const std::string admin = lab().Value("LAB_ADMIN_ADDRESS");
  const std::string sender = lab().Value("LAB_SENDER_ADDRESS");
  lab().ClearMailbox(admin);
  // The relay runs on the probe's host at a port of its own. The next check makes sure that the
  // pinned address, which comes from the probe's POP3 setting, is indeed the relay's.
  Request relay = Smtp(kProbe, std::stoi(lab().Value("LAB_RELAY_PORT")));
  ASSERT_EQ(relay.address, lab().Value("LAB_RELAY_HOST"));
  relay.from = sender;
  relay.recipients = {admin};
  relay.message = MessageText(sender, admin, "report");

  // The try without a login comes first, and the mailbox is counted only at the end: a single
  // message there shows that this one was not delivered.
  const Result stranger = Transfer(relay);
  EXPECT_NE(stranger.code, CURLE_OK) << "the relay took mail without a login:\n" << stranger.transcript;

  relay.user = lab().Value("LAB_RELAY_USER");
  relay.password = lab().Value("LAB_RELAY_PASSWORD");
  const Result sent = Transfer(relay);
  ASSERT_EQ(sent.code, CURLE_OK) << Describe(sent);
  const auto arrived = lab().WaitForMessages(admin, 1);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_NE(lab().ReadMessage(admin, arrived[0]).find("Subject: report"), std::string::npos);
}

// Sender and recipient are both outside the tested hosts' domains and nobody logs in, so accepting
// the mail means relaying for a stranger.
TEST_F(LabTest, OnlyTheOpenRelayRelaysForStrangers) {
  const std::string target = lab().Value("LAB_RELAY_TEST_ADDRESS");
  lab().ClearMailbox(target);
  const struct {
    Host host;
    bool relays;
  } cases[] = {{kGood, false},
               {{"nostarttls.test", "NOSTARTTLS"}, false},
               {kSplitMx1, false},
               {kBackupMx2, false},
               {{"openrelay.test", "OPENRELAY"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.Name());
    Request r = Smtp(c.host);
    // Some of these hosts have no STARTTLS. Requiring it would make them fail for the wrong
    // reason, before the recipient is even named.
    r.tls = Tls::kIfOffered;
    r.from = "stranger@elsewhere.example";
    r.recipients = {target};
    r.message = MessageText(r.from, target, "relay test via " + c.host.Name());
    const Result result = Transfer(r);
    if (c.relays) {
      EXPECT_EQ(result.code, CURLE_OK) << Describe(result);
    } else {
      EXPECT_NE(result.code, CURLE_OK) << Describe(result);
      // The failure must come from the relay rule. Without this check a connection or TLS error
      // would pass for a refusal.
      EXPECT_NE(result.transcript.find("Relay access denied"), std::string::npos) << result.transcript;
    }
  }
  // The open relay's message really reaches the outside mailbox.
  const auto arrived = lab().WaitForMessages(target, 1);
  // Exactly one message: those the other hosts refused must not turn up here either.
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_NE(lab().ReadMessage(target, arrived[0]).find("via mail.openrelay.test"), std::string::npos);
  lab().ClearMailbox(target);

  // Yet it refuses a domain that does not exist: nothing beyond the lab is ever
  // delivered. A refusal there says nothing about relaying.
  Request nowhere = Smtp({"openrelay.test", "OPENRELAY"});
  nowhere.from = "stranger@elsewhere.example";
  nowhere.recipients = {"x@sorvane.invalid"};
  nowhere.message = MessageText(nowhere.from, "x@sorvane.invalid", "nowhere");
  const Result refused = Transfer(nowhere);
  EXPECT_NE(refused.code, CURLE_OK);
  // A 550 is final, so the sender is told at once and no message stays in a queue.
  EXPECT_NE(refused.transcript.find("< 550 5.4.4"), std::string::npos) << refused.transcript;
}

TEST_F(LabTest, BlackholeAcceptsMailAndNeverDeliversIt) {
  const std::string tester = "tester@good.test";
  const std::string lost = "tester@blackhole.test";
  lab().ClearMailbox(tester);
  lab().ClearMailbox(lost);
  // One message to both: once the good copy is in, the black hole's had its chance.
  Request send = Smtp(kGood);
  send.user = tester;
  send.password = Password();
  send.from = tester;
  send.recipients = {lost, tester};
  send.message = MessageText(tester, lost, "into the black hole");
  ASSERT_EQ(Transfer(send).code, CURLE_OK);
  ASSERT_EQ(lab().WaitForMessages(tester, 1).size(), 1u);

  // Its own host takes mail, for itself and for the probe, and drops all of it.
  Request direct = Smtp({"blackhole.test", "BLACKHOLE"});
  direct.user = lost;
  direct.password = Password();
  direct.from = lost;
  direct.recipients = {lost, lab().Value("LAB_PROBE_ADDRESS")};
  direct.message = MessageText(lost, lost, "to the black hole host");
  // The probe's mailbox must be empty before the direct message is sent, or an older one would
  // look like a leak from the black hole.
  lab().ClearMailbox(lab().Value("LAB_PROBE_ADDRESS"));
  const Result accepted = Transfer(direct);
  ASSERT_EQ(accepted.code, CURLE_OK) << Describe(accepted);
  // Proof that mail submitted here is handled: a message through the good host arrives after it.
  send.recipients = {tester};
  ASSERT_EQ(Transfer(send).code, CURLE_OK);
  // The first copy is still there, so the second message is the one that makes two.
  ASSERT_EQ(lab().WaitForMessages(tester, 2).size(), 2u);
  // Looks once without waiting, since the arrivals above have already given the lost mail its
  // time.
  EXPECT_TRUE(lab().Messages(lost).empty());
  // The probe's copy would take one hop more: give it a second to show up.
  EXPECT_TRUE(lab().WaitForMessages(lab().Value("LAB_PROBE_ADDRESS"), 1, std::chrono::seconds(1)).empty());
}

TEST_F(LabTest, ExpiredHostPresentsACertificatePastItsEnd) {
  const Host expired{"expired.test", "EXPIRED"};
  for (const char* scheme : {"smtp", "pop3"}) {
    SCOPED_TRACE(scheme);
    // Plain SMTP can be tried with a NOOP and no login, while the POP3 request logs in and lists
    // the mailbox. Either way the certificate is checked during the handshake, before a password
    // is sent.
    Request r = std::string(scheme) == "smtp" ? Smtp(expired) : Pop3(expired, "tester@expired.test", Password());
    if (r.scheme == "smtp") r.command = "NOOP";
    const Result checked = Transfer(r);
    EXPECT_EQ(checked.code, CURLE_PEER_FAILED_VERIFICATION) << Describe(checked);
    // The same code stands for an unknown issuer or a wrong name, so the text must say that the
    // date is the reason.
    EXPECT_NE(checked.error.find("expired"), std::string::npos) << checked.error;
    // Without verification the same host works: the date is the only fault.
    r.verify = false;
    const Result unchecked = Transfer(r);
    EXPECT_EQ(unchecked.code, CURLE_OK) << Describe(unchecked);
  }
}

TEST_F(LabTest, SilentServerGreetsThenSaysNothing) {
  const int fd = Connect(lab().Value("LAB_HOST_SILENT"), 25);
  ASSERT_GE(fd, 0);
  // The line must begin with 220, the normal greeting: the server looks healthy until it is asked
  // something.
  EXPECT_EQ(ReadWithin(fd, 5000).rfind("220 ", 0), 0u);
  const std::string ehlo = "EHLO lab.test\r\n";
  ASSERT_EQ(write(fd, ehlo.data(), ehlo.size()), static_cast<ssize_t>(ehlo.size()));
  // An empty result means that no reply came within 1.5 seconds.
  EXPECT_EQ(ReadWithin(fd, 1500), "");
  close(fd);
}

TEST_F(LabTest, Refuse421GreetsWith421AndHangsUp) {
  const int fd = Connect(lab().Value("LAB_HOST_REFUSE421"), 25);
  ASSERT_GE(fd, 0);
  // The whole line is compared, so nothing may follow it in the same read either.
  EXPECT_EQ(ReadWithin(fd, 5000), "421 4.3.2 Service not available\r\n");
  bool closed = false;
  // The first read ended at the line end, without seeing the close. This second one finds no more
  // text and reports the end of the connection through `closed`, which tells a hang-up from mere
  // silence.
  EXPECT_EQ(ReadWithin(fd, 2000, &closed), "");
  EXPECT_TRUE(closed);
  close(fd);
}

// ---- transport security: MTA-STS, TLS-RPT, TLS versions ---------------------

// The transport-security variants: like good.test, each off in one way.
const std::vector<std::string> kStsKeys = {"GOOD",       "OLDTLS",     "STSMISMATCH", "STSBADCERT",
                                           "NOSTS",      "STSTESTING", "STSNOPOLICY"};

TEST_F(LabTest, MtaStsAndTlsRptRecordsAnswerAsTheReadmeSays) {
  for (const auto& key : kStsKeys) {
    const std::string domain = lab().Value("LAB_DOMAIN_" + key);
    SCOPED_TRACE(domain);
    // NOSTS is the one domain that publishes none of the three names; for it each of them must be
    // unknown, not just without records.
    const bool published = key != "NOSTS";
    EXPECT_EQ(AskLabDns(domain, ns_t_mx).records, std::vector<std::string>{"10 " + lab().Value("LAB_MX_" + key)});
    EXPECT_EQ(AskLabDns(lab().Value("LAB_MX_" + key), ns_t_a).records,
              std::vector<std::string>{lab().Value("LAB_HOST_" + key)});
    // The policy host's address is asked of lab.env only for domains that publish one, because
    // Value throws for a key that is not there.
    const struct {
      std::string name;
      int type;
      std::string record;
    } cases[] = {
        {"_mta-sts." + domain, ns_t_txt, "v=STSv1; id=20261216"},
        {"_smtp._tls." + domain, ns_t_txt, "v=TLSRPTv1; rua=mailto:tlsrpt@" + domain},
        {"mta-sts." + domain, ns_t_a, published ? lab().Value("LAB_MTASTS_HOST_" + key) : ""},
    };
    for (const auto& c : cases) {
      const DnsAnswer answer = AskLabDns(c.name, c.type);
      EXPECT_EQ(answer.status, published ? ARES_SUCCESS : ARES_ENOTFOUND) << c.name << ": " << ares_strerror(answer.status);
      EXPECT_EQ(answer.records, published ? std::vector<std::string>{c.record} : std::vector<std::string>{}) << c.name;
    }
  }
}

// Signed zones: each answer as a validating resolver with the lab's trust
// anchor sees it (libunbound asking only the lab's server).
TEST_F(LabTest, ZonesAreSignedAsTheReadmeSays) {
  // libunbound validates signatures itself, which the c-ares queries above do not. All settings
  // must be made before the first ub_resolve, because the context is fixed from then on.
  ub_ctx* u = ub_ctx_create();
  ASSERT_TRUE(u);
  // libunbound separates address and port with '@', where c-ares takes a colon.
  const std::string server = lab().Value("LAB_DNS_HOST") + "@" + lab().Value("LAB_DNS_PORT");
  // By default unbound does not send queries to loopback addresses. This lifts the ban for a lab
  // server that listens there.
  ASSERT_EQ(ub_ctx_set_option(u, "do-not-query-localhost:", "no"), 0);
  ASSERT_EQ(ub_ctx_set_fwd(u, server.c_str()), 0);
  ASSERT_EQ(ub_ctx_add_ta_file(u, lab().Value("LAB_TRUST_ANCHOR_FILE").c_str()), 0);
  ASSERT_EQ(ub_ctx_zone_add(u, "test.", "transparent"), 0);  // unbound's own answer for test. otherwise
  // Secure means that a chain of signatures leads up to the trust anchor, Insecure that a zone is
  // provably unsigned, and Bogus that signatures should be there but do not hold.
  enum State { Secure, Insecure, Bogus };
  const struct {
    std::string name;
    int type;
    State state;
    int records;
    std::string why;  // in unbound's reason when bogus
  } cases[] = {
      {"good.test", ns_t_mx, Secure, 1, ""},
      {"mail.good.test", ns_t_a, Secure, 1, ""},
      {"_25._tcp.mail.good.test", 52, Secure, 2, ""},
      {"_25._tcp.mail.danebad.test", 52, Secure, 2, ""},
      {"_25._tcp.mail.daneone.test", 52, Secure, 1, ""},
      {"_25._tcp.mail.nostarttls.test", 52, Secure, 0, ""},  // no TLSA, and that is proven
      {"sigexpired.test", ns_t_mx, Bogus, 0, "signature expired"},
      {"_25._tcp.mail.sigexpired.test", 52, Bogus, 0, ""},
      {"unsigned.test", ns_t_mx, Insecure, 1, ""},
      {"_25._tcp.mail.unsigned.test", 52, Insecure, 2, ""},
  };
  for (const auto& c : cases) {
    ub_result* r = nullptr;
    ASSERT_EQ(ub_resolve(u, c.name.c_str(), c.type, ns_c_in, &r), 0) << c.name;
    // The result has two flags; when neither is set the answer is insecure.
    const State state = r->secure ? Secure : r->bogus ? Bogus : Insecure;
    int n = 0;
    // The data array ends with a null pointer. Without data the loop does not start and n stays 0,
    // which for a secure answer means that the absence itself was proven.
    for (; r->havedata && r->data[n]; ++n) {
    }
    EXPECT_EQ(state, c.state) << c.name << " " << (r->why_bogus ? r->why_bogus : "");
    // The number of records in a bogus answer means nothing, so it is not compared.
    if (c.state != Bogus) {
      EXPECT_EQ(n, c.records) << c.name;
    }
    // The reason is checked only in rows that name one; its text is unbound's and may say more
    // than the part looked for.
    if (!c.why.empty()) {
      EXPECT_NE(std::string(r->why_bogus ? r->why_bogus : "").find(c.why), std::string::npos) << c.name;
    }
    ub_resolve_free(r);
  }
  ub_ctx_delete(u);
}

TEST_F(LabTest, PolicyHostsServeTheirPolicyOverHttps) {
  // The body is compared byte for byte further down, so the order of the lines and the plain LF
  // line ends here are part of what is expected.
  const auto policy = [](const std::string& mode, const std::string& mx) {
    return "version: STSv1\nmode: " + mode + "\nmx: " + mx + "\nmax_age: 86400\n";
  };
  struct Case {
    std::string key;
    std::string policy;
    bool verifies;  // the certificate names mta-sts.<domain>
  };
  const std::vector<Case> cases = {
      {"GOOD", policy("enforce", "mail.good.test"), true},
      {"OLDTLS", policy("enforce", "mail.oldtls.test"), true},
      {"STSMISMATCH", policy("enforce", "other.stsmismatch.test"), true},  // does not cover its MX
      {"STSBADCERT", policy("enforce", "mail.stsbadcert.test"), false},    // presents good.test's policy certificate
      {"STSTESTING", policy("testing", "mail.ststesting.test"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Request r;
    r.scheme = "https";
    // The policy host's name is always mta-sts. before the domain. Transfer puts it into the URL
    // and so also into the certificate check, while the connection goes to the address from
    // lab.env.
    r.host = "mta-sts." + lab().Value("LAB_DOMAIN_" + c.key);
    r.address = lab().Value("LAB_MTASTS_HOST_" + c.key);
    r.port = std::stoi(lab().Value("LAB_HTTPS_PORT"));
    r.path = "/.well-known/mta-sts.txt";
    const Result checked = Transfer(r);
    EXPECT_EQ(checked.code, c.verifies ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION) << Describe(checked);
    if (!c.verifies) {
      // The error must name the host that the certificate does not cover, which rules out other
      // certificate faults.
      EXPECT_NE(checked.error.find("mta-sts.stsbadcert.test"), std::string::npos) << checked.error;
      r.verify = false;  // the name is the only fault: the policy itself is right
    }
    // Where the check passed the first reply is used again; only the host with the wrong
    // certificate is asked a second time.
    const Result fetched = c.verifies ? checked : Transfer(r);
    ASSERT_EQ(fetched.code, CURLE_OK) << Describe(fetched);
    // The line end before the mark shows that the status line begins a line of its own, after our
    // request.
    EXPECT_NE(fetched.transcript.find("\n< HTTP/1.1 200 OK\r\n"), std::string::npos) << fetched.transcript;
    EXPECT_NE(fetched.transcript.find("< Content-Type: text/plain"), std::string::npos) << fetched.transcript;
    EXPECT_EQ(fetched.body, c.policy);
  }
  // Only the policy's path is there.
  Request other;
  other.scheme = "https";
  other.host = "mta-sts.good.test";
  other.address = lab().Value("LAB_MTASTS_HOST_GOOD");
  other.port = std::stoi(lab().Value("LAB_HTTPS_PORT"));
  other.path = "/.well-known/other.txt";
  const Result missing = Transfer(other);
  // libcurl calls a 404 a successful transfer unless told otherwise, so the code is CURLE_OK and
  // the status has to be read from the transcript.
  ASSERT_EQ(missing.code, CURLE_OK) << Describe(missing);
  EXPECT_NE(missing.transcript.find("\n< HTTP/1.1 404 Not Found\r\n"), std::string::npos) << missing.transcript;
}

// The policy hosts of the DNS-only domains give one wrong reply to everything.
TEST_F(LabTest, OddPolicyHostsGiveTheirOneReply) {
  // `shows` is the one header that makes the reply odd, and `body` the number of bytes received.
  // For the redirect that is 0, for the huge reply all 70000, so nothing on the way cuts it short.
  struct Case {
    std::string key;
    std::string shows;  // in the transcript
    size_t body;
  };
  const std::vector<Case> cases = {
      {"STSREDIRECT", "< Location: https://mta-sts.good.test/.well-known/mta-sts.txt", 0},
      {"STSHTML", "< Content-Type: text/html", 63},
      {"STSHUGE", "< Content-Length: 70000", 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string domain = lab().Value("LAB_DOMAIN_" + c.key);
    EXPECT_EQ(AskLabDns(domain, ns_t_mx).records, std::vector<std::string>{"10 mail.good.test"});
    EXPECT_EQ(AskLabDns("_mta-sts." + domain, ns_t_txt).records, std::vector<std::string>{"v=STSv1; id=20261216"});
    Request r;
    r.scheme = "https";
    r.host = "mta-sts." + domain;
    r.address = lab().Value("LAB_MTASTS_HOST_" + c.key);
    r.port = std::stoi(lab().Value("LAB_HTTPS_PORT"));
    r.path = "/.well-known/mta-sts.txt";
    // Transfer does not set libcurl to follow redirects, so the Location line is seen here and the
    // policy it points to is not fetched.
    const Result fetched = Transfer(r);
    ASSERT_EQ(fetched.code, CURLE_OK) << Describe(fetched);
    EXPECT_NE(fetched.transcript.find(c.shows), std::string::npos) << fetched.transcript;
    EXPECT_EQ(fetched.body.size(), c.body);
  }
}

// The good MX also answers on its IPv6 address.
TEST_F(LabTest, TheGoodMxAnswersOnIpv6) {
  Request r = Smtp(kGood);
  // The brackets keep the colons of the IPv6 address apart from those that separate host, port and
  // address in the pinned entry.
  r.address = "[" + lab().Value("LAB_IPV6_HOST_GOOD") + "]";
  r.tls = Tls::kNone;
  r.command = "NOOP";
  const Result result = Transfer(r);
  ASSERT_EQ(result.code, CURLE_OK) << Describe(result);
  EXPECT_NE(result.transcript.find("< 220 mail.good.test"), std::string::npos) << result.transcript;
}

// What `openssl s_client -brief` says of a STARTTLS handshake: its protocol
// ("" when there was none) and the certificate it verified.
struct Handshake {
  // `peer` stays empty when the server showed no certificate, and `said` keeps the whole output
  // for failure messages.
  std::string protocol, peer, said;
};

// Connects by address but gives the MX's name twice: as the server name in the handshake and as
// the name the certificate must carry. `options` goes to the shell as it is, so it can hold
// several arguments. Empty input ends the session after the handshake, and 2>&1 catches the
// summary wherever openssl prints it.
Handshake StartTls(const std::string& key, int port, const std::string& options) {
  const std::string mx = Lab::Get().Value("LAB_MX_" + key);
  const std::string command = "openssl s_client -brief -starttls smtp -connect " + Lab::Get().Value("LAB_HOST_" + key) +
                              ":" + std::to_string(port) + " -servername " + mx + " -verify_hostname " + mx +
                              " -CAfile " + Lab::Get().Value("LAB_CA_FILE") + " " + options + " </dev/null 2>&1";
  Handshake h;
  FILE* run = popen(command.c_str(), "r");
  if (run == nullptr) return h;
  char buf[512];
  while (fgets(buf, sizeof buf, run) != nullptr) h.said += buf;
  // The exit status is not used: what was printed tells whether there was a handshake.
  pclose(run);
  const auto field = [&](const std::string& name) {
    // Cuts out what follows "name: " up to the line end. In "Protocol version: TLSv1.3" the name
    // has 16 characters, so the value starts at 18, and with the line end at 25 its length is 25 -
    // 0 - 16 - 2 = 7. A name that is not found gives an empty string.
    const std::size_t at = h.said.find(name + ": ");
    return at == std::string::npos ? "" : h.said.substr(at + name.size() + 2, h.said.find('\n', at) - at - name.size() - 2);
  };
  h.protocol = field("Protocol version");
  h.peer = field("Peer certificate");
  return h;
}

// oldtls.test's MX also takes TLS 1.0 and 1.1 (and anonymous suites); the good
// MX, and oldtls.test's own submission port, refuse them. Debian's OpenSSL
// offers them only at security level 0.
TEST_F(LabTest, OnlyTheOldTlsMxTakesTls10And11) {
  const std::string old_versions = "-cipher DEFAULT@SECLEVEL=0 ";
  // Each row allows the client one protocol version, or with no options leaves the choice open;
  // then the best version both sides know must win, TLS 1.3. Port 587 of OLDTLS stands beside port
  // 25 to show that the old versions are a setting of the MX service alone.
  struct Case {
    std::string key;
    int port;
    std::string options;
    std::string protocol;  // "" for a refused handshake
  };
  const std::vector<Case> cases = {
      {"OLDTLS", 25, old_versions + "-tls1", "TLSv1"},
      {"OLDTLS", 25, old_versions + "-tls1_1", "TLSv1.1"},
      {"OLDTLS", 25, "-tls1_2 -cipher AECDH-AES128-SHA@SECLEVEL=0", "TLSv1.2"},  // no certificate at all
      {"OLDTLS", 25, "", "TLSv1.3"},
      {"OLDTLS", 587, old_versions + "-tls1", ""},
      {"GOOD", 25, old_versions + "-tls1", ""},
      {"GOOD", 25, old_versions + "-tls1_1", ""},
      {"GOOD", 25, "-tls1_2 -cipher AECDH-AES128-SHA@SECLEVEL=0", ""},
      {"GOOD", 25, "-tls1_2", "TLSv1.2"},
      {"GOOD", 25, "", "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + ":" + std::to_string(c.port) + " " + c.options);
    const Handshake h = StartTls(c.key, c.port, c.options);
    EXPECT_EQ(h.protocol, c.protocol) << h.said;
    // The anonymous suites, here those with AECDH in their name, use no certificate. Such a
    // handshake has a protocol but no peer and nothing to verify.
    const bool certified = !c.protocol.empty() && c.options.find("AECDH") == std::string::npos;
    EXPECT_EQ(h.peer, certified ? "CN = " + lab().Value("LAB_MX_" + c.key) : "") << h.said;
    if (certified) {
      EXPECT_NE(h.said.find("Verification: OK"), std::string::npos) << h.said;
    }
  }
}

// ---- isolation ---------------------------------------------------------------

std::map<std::string, unsigned long long> TxPackets() {
  // Reads how many packets each network interface has sent so far. Loopback is left out because
  // the lab's own traffic goes over it. An interface whose counter cannot be read is missing from
  // the map instead of counting as 0.
  std::map<std::string, unsigned long long> counts;
  DIR* dir = opendir("/sys/class/net");
  if (dir == nullptr) return counts;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "lo") continue;
    std::ifstream in("/sys/class/net/" + name + "/statistics/tx_packets");
    unsigned long long n = 0;
    if (in >> n) counts[name] = n;
  }
  closedir(dir);
  return counts;
}

// Counted before the lab starts (this environment is registered before the lab's).
std::map<std::string, unsigned long long>& TxBefore() {
  // Static inside a function, so it exists from the first call on, whatever the order in which
  // globals are built.
  static std::map<std::string, unsigned long long> counts;
  return counts;
}

class TxSnapshot : public ::testing::Environment {
 public:
  void SetUp() override { TxBefore() = TxPackets(); }
};
// Registered while globals are built, before main runs. gtest sets environments up in the order of
// registration and takes ownership, so the object must not be deleted here; the variable exists
// only to make the call happen.
[[maybe_unused]] ::testing::Environment* const tx_snapshot = ::testing::AddGlobalTestEnvironment(new TxSnapshot);

// Runs last: everything above, and the lab's start, sent nothing off the machine.
TEST_F(LabTest, NoPacketLeftTheMachine) {
  // Dir() throws when no lab is running, so the test cannot pass without a lab run to judge.
  ASSERT_FALSE(lab().Dir().empty());
  const auto after = TxPackets();
  for (const auto& [name, before] : TxBefore()) {
    const auto it = after.find(name);
    // An interface that has gone since the start has no counter to compare. One that appeared
    // later is not in the first count and is not looked at.
    if (it == after.end()) continue;
    // The counters belong to the interface and not to a program: packets that any other process
    // sends during the run make this fail too.
    EXPECT_EQ(it->second, before) << name << " sent " << (it->second - before) << " packets during the lab run";
  }
}

}  // namespace
