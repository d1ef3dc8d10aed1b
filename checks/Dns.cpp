/*
 * Turns c-ares' callback interface into blocking lookups. Each lookup starts its queries with a
 * heap-allocated Pending that points at a counter and an answer on the caller's stack, then calls
 * Wait, which drives the sockets until the counter reaches zero or time runs out. The On...
 * callbacks translate the reply into the answer, lower the counter and delete the Pending. Because
 * they write to the caller's stack, a lookup must not return while a query is outstanding; Wait
 * ensures this by cancelling what is left. If the constructor failed, channel_ is null and lookups
 * that need it give up at once.
 */
#include "checks/Dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace checks {

struct Resolver::Channel {
  ares_channel ch = nullptr;
};

namespace {

std::once_flag g_aresInit;

// Cancelled queries count as time-outs because Wait cancels whatever is unfinished when its time
// is up. Only the default branch fills error, so the other states carry no text.
template <class T>
void SetStatus(DnsAnswer<T>& a, int status) {
  switch (status) {
    case ARES_SUCCESS: a.status = DnsStatus::Ok; break;
    case ARES_ENODATA: a.status = DnsStatus::NoData; break;
    case ARES_ENOTFOUND: a.status = DnsStatus::NotFound; break;
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION: a.status = DnsStatus::Timeout; break;
    default:
      a.status = DnsStatus::Error;
      a.error = ares_strerror(status);
  }
}

// One is allocated per query and deleted by its callback. c-ares calls back exactly once for each
// query, also on failure or cancellation, so the counter always comes down and nothing leaks.
struct Pending {
  int* counter;
  void* answer;
};

void OnMx(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* p = static_cast<Pending*>(arg);
  auto* a = static_cast<DnsAnswer<Mx>*>(p->answer);
  SetStatus(*a, status);
  if (status == ARES_SUCCESS) {
    ares_mx_reply* mx = nullptr;
    int rc = ares_parse_mx_reply(abuf, alen, &mx);
    // The status is set a second time because a reply that arrived well can still fail to parse;
    // the parser's result is then the one reported.
    SetStatus(*a, rc);
    for (auto* m = mx; m; m = m->next) a->records.push_back({m->priority, m->host});
    if (mx) ares_free_data(mx);
    // A stable sort keeps exchangers of equal preference in the order the server sent them.
    std::stable_sort(a->records.begin(), a->records.end(),
                     [](const Mx& x, const Mx& y) { return x.preference < y.preference; });
  }
  --*p->counter;
  delete p;
}

void OnTxt(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* p = static_cast<Pending*>(arg);
  auto* a = static_cast<DnsAnswer<std::string>*>(p->answer);
  SetStatus(*a, status);
  if (status == ARES_SUCCESS) {
    ares_txt_ext* txt = nullptr;
    int rc = ares_parse_txt_reply_ext(abuf, alen, &txt);
    SetStatus(*a, rc);
    for (auto* t = txt; t; t = t->next) {
      std::string chunk(reinterpret_cast<const char*>(t->txt), t->length);
      // A TXT record may consist of several strings, which belong together without a separator:
      // "v=DMARC1; " and "p=none" become one record "v=DMARC1; p=none". The test for empty records
      // keeps back() from being called on an empty vector.
      if (t->record_start || a->records.empty()) {
        a->records.push_back(chunk);
      } else {
        a->records.back() += chunk;
      }
    }
    if (txt) ares_free_data(txt);
  }
  --*p->counter;
  delete p;
}

// The target of the first CNAME record in the answer section, if any.
void OnCname(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* p = static_cast<Pending*>(arg);
  auto* a = static_cast<DnsAnswer<std::string>*>(p->answer);
  SetStatus(*a, status);
  if (status == ARES_SUCCESS && alen > NS_HFIXEDSZ) {
    const unsigned char* end = abuf + alen;
    // The header holds its counts as big-endian 16-bit numbers: questions at bytes 4 and 5,
    // answers at 6 and 7.
    int qd = (abuf[4] << 8) | abuf[5], an = (abuf[6] << 8) | abuf[7];
    const unsigned char* at = abuf + NS_HFIXEDSZ;
    bool ok = true;
    for (int i = 0; i < qd && ok; ++i) {
      char* name = nullptr;
      long len = 0;
      // After the name, a question has 4 more bytes, type and class. The bounds test comes before
      // the position is used again, so a truncated packet ends both loops.
      ok = ares_expand_name(at, abuf, alen, &name, &len) == ARES_SUCCESS && at + len + 4 <= end;
      if (name) ares_free_string(name);
      at += len + 4;
    }
    for (int i = 0; i < an && ok && a->records.empty(); ++i) {
      char* owner = nullptr;
      long len = 0;
      // An answer's owner name is followed by 10 fixed bytes: type (2), class (2), TTL (4) and
      // data length (2). That is why the type is read at offset 0 and the length at offset 8.
      ok = ares_expand_name(at, abuf, alen, &owner, &len) == ARES_SUCCESS && at + len + 10 <= end;
      if (owner) ares_free_string(owner);
      if (!ok) break;
      at += len;
      int type = (at[0] << 8) | at[1];
      int rdlen = (at[8] << 8) | at[9];
      at += 10;
      if (at + rdlen > end) break;
      if (type == ns_t_cname) {
        char* target = nullptr;
        long tlen = 0;
        // The target may be compressed and point back to earlier parts of the packet, so the whole
        // buffer is passed and not just the record's data.
        if (ares_expand_name(at, abuf, alen, &target, &tlen) == ARES_SUCCESS && target) a->records.push_back(target);
        if (target) ares_free_string(target);
      }
      at += rdlen;
    }
    // A successful reply without a CNAME in its answers is turned into NoData, so callers need not
    // test for Ok with an empty list.
    if (a->records.empty()) a->status = DnsStatus::NoData;
  }
  --*p->counter;
  delete p;
}

// The family is a template parameter because c-ares takes a plain function pointer; each instance
// picks its own parser and address format while sharing the Address conversion.
template <int Family>
void OnAddr(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* p = static_cast<Pending*>(arg);
  auto* a = static_cast<DnsAnswer<Address>*>(p->answer);
  SetStatus(*a, status);
  if (status == ARES_SUCCESS) {
    hostent* host = nullptr;
    int rc = Family == AF_INET ? ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr)
                               : ares_parse_aaaa_reply(abuf, alen, &host, nullptr, nullptr);
    SetStatus(*a, rc);
    if (host) {
      for (char** x = host->h_addr_list; *x; ++x) {
        char buf[INET6_ADDRSTRLEN] = {};
        inet_ntop(Family, *x, buf, sizeof buf);
        if (auto ad = Address::Parse(buf)) a->records.push_back(*ad);
      }
      ares_free_hostent(host);
    }
  }
  --*p->counter;
  delete p;
}

// ares_gethostbyaddr delivers a parsed hostent instead of a raw packet, hence the different
// signature. The hostent belongs to c-ares and is gone after the callback, so the names are
// copied. h_name comes first, then the aliases not already listed.
void OnPtr(void* arg, int status, int, hostent* host) {
  auto* p = static_cast<Pending*>(arg);
  auto* a = static_cast<DnsAnswer<std::string>*>(p->answer);
  SetStatus(*a, status);
  if (status == ARES_SUCCESS && host) {
    if (host->h_name) a->records.push_back(host->h_name);
    for (char** x = host->h_aliases; x && *x; ++x) {
      if (std::find(a->records.begin(), a->records.end(), *x) == a->records.end()) a->records.push_back(*x);
    }
  }
  --*p->counter;
  delete p;
}

template <class A>
A Unready(const std::string& why) {
  A a;
  a.status = DnsStatus::Error;
  a.error = why;
  return a;
}

}  // namespace

const char* DnsStatusText(DnsStatus s) {
  switch (s) {
    case DnsStatus::Ok: return "ok";
    case DnsStatus::NoData: return "no such record";
    case DnsStatus::NotFound: return "no such name";
    case DnsStatus::Timeout: return "no answer in time";
    case DnsStatus::Error: return "error";
  }
  return "error";
}

Resolver::Resolver(const std::string& server, uint16_t port, std::chrono::milliseconds timeout,
                   std::chrono::steady_clock::time_point deadline)
    : timeout_(timeout), deadline_(deadline) {
  std::call_once(g_aresInit, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options opt{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  // No search list, no hosts file: the name asked is the name looked up.
  opt.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  // Two tries, each with half the time-out.
  opt.timeout = static_cast<int>(std::max<long long>(timeout.count() / 2, 100));
  opt.tries = 2;
  // An array rather than a literal because the option field is a char*. The order matters to
  // ares_gethostbyaddr in LookupPtr; ares_query goes to DNS in any case.
  char lookups[] = "b";
  opt.lookups = lookups;
  auto* c = new Channel;
  int rc = ares_init_options(&c->ch, &opt, mask);
  if (rc != ARES_SUCCESS) {
    initError_ = ares_strerror(rc);
    delete c;
    return;
  }
  // An empty server leaves the channel with the servers c-ares took from the system's
  // configuration. A given one replaces them all, since node is a list of one entry.
  if (!server.empty()) {
    ares_addr_port_node node{};
    auto addr = Address::Parse(server);
    if (!addr) {
      initError_ = "resolver is not an address: " + server;
      ares_destroy(c->ch);
      delete c;
      return;
    }
    node.family = addr->family;
    std::memcpy(&node.addr, addr->bytes, addr->family == AF_INET ? 4 : 16);
    node.udp_port = port;
    node.tcp_port = port;
    rc = ares_set_servers_ports(c->ch, &node);
    if (rc != ARES_SUCCESS) {
      initError_ = ares_strerror(rc);
      ares_destroy(c->ch);
      delete c;
      return;
    }
  }
  // Set only once everything has worked, so Ready() means a fully configured channel. The early
  // returns free what they made themselves, because the destructor sees a null pointer then.
  channel_ = c;
}

Resolver::~Resolver() {
  if (channel_) {
    ares_destroy(channel_->ch);
    delete channel_;
  }
}

void Resolver::Wait(const int& pending) {
  using namespace std::chrono;
  // Whichever comes first ends the wait. With 5 s per lookup and 2 s left until the deadline, this
  // lookup gets 2 s.
  auto until = std::min(steady_clock::now() + timeout_, deadline_);
  while (pending > 0) {
    auto now = steady_clock::now();
    if (now >= until) {
      // The callbacks run inside this call, so pending is zero and the answers are marked as timed
      // out before the caller's stack frame goes away.
      ares_cancel(channel_->ch);  // callbacks run with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel_->ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds[n++] = {socks[i], ev, 0};
    }
    timeval maxtv{0, 100000}, tv{};
    ares_timeout(channel_->ch, &maxtv, &tv);
    long wait = std::min<long>(tv.tv_sec * 1000 + tv.tv_usec / 1000,
                               duration_cast<milliseconds>(until - now).count());
    // At least 1 ms: less than a millisecond left rounds down to 0, which would make poll return
    // at once and the loop spin.
    int r = poll(fds, n, static_cast<int>(std::max(wait, 1L)));
    if (r <= 0) {
      // Without a ready socket c-ares still has to be called, since this is where it notices
      // expired tries and sends the next one.
      ares_process_fd(channel_->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket, sees the
      // failure and can react to it.
      ares_process_fd(channel_->ch, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

DnsAnswer<Mx> Resolver::LookupMx(const std::string& name) {
  DnsAnswer<Mx> a;
  if (!channel_) return Unready<decltype(a)>(initError_);
  // Set before the query starts, because c-ares may call back from within ares_query, for instance
  // on a malformed name. pending is then already 0 and Wait returns at once.
  int pending = 1;
  ares_query(channel_->ch, name.c_str(), ns_c_in, ns_t_mx, OnMx, new Pending{&pending, &a});
  Wait(pending);
  return a;
}

DnsAnswer<std::string> Resolver::LookupCname(const std::string& name) {
  DnsAnswer<std::string> a;
  if (!channel_) return Unready<decltype(a)>(initError_);
  int pending = 1;
  ares_query(channel_->ch, name.c_str(), ns_c_in, ns_t_cname, OnCname, new Pending{&pending, &a});
  Wait(pending);
  return a;
}

DnsAnswer<std::string> Resolver::LookupTxt(const std::string& name) {
  DnsAnswer<std::string> a;
  if (!channel_) return Unready<decltype(a)>(initError_);
  int pending = 1;
  ares_query(channel_->ch, name.c_str(), ns_c_in, ns_t_txt, OnTxt, new Pending{&pending, &a});
  Wait(pending);
  return a;
}

namespace {

// Reports just whether an SOA record was read; a time-out or an error counts as not found, like a
// missing record.
void OnSoa(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* p = static_cast<Pending*>(arg);
  auto* found = static_cast<bool*>(p->answer);
  ares_soa_reply* soa = nullptr;
  *found = status == ARES_SUCCESS && ares_parse_soa_reply(abuf, alen, &soa) == ARES_SUCCESS;
  if (soa) ares_free_data(soa);
  --*p->counter;
  delete p;
}

}  // namespace

// Walks up one label at a time: for mail.example.org it asks for the SOA of mail.example.org, then
// example.org, then org, and returns the first name that has one. Each step is a lookup with its
// own time-out.
std::string Resolver::LookupZone(const std::string& name) {
  if (!channel_) return "";
  std::string at = name;
  while (!at.empty() && at.back() == '.') at.pop_back();
  // A name has at most 127 labels; a zone is rarely more than a few up.
  for (int i = 0; i < 127 && !at.empty(); ++i) {
    bool found = false;
    int pending = 1;
    ares_query(channel_->ch, at.c_str(), ns_c_in, ns_t_soa, OnSoa, new Pending{&pending, &found});
    Wait(pending);
    if (found) return at;
    // Once the deadline has passed, each further step could only be cancelled, so the walk ends
    // here.
    if (std::chrono::steady_clock::now() >= deadline_) break;
    size_t dot = at.find('.');
    at = dot == std::string::npos ? "" : at.substr(dot + 1);
  }
  return "";
}

DnsAnswer<Address> Resolver::LookupAddresses(const std::string& name) {
  DnsAnswer<Address> out;
  // Literals are handled before the channel is checked, so they work even when the Resolver could
  // not be set up.
  if (auto literal = Address::Parse(name)) {
    out.status = DnsStatus::Ok;
    out.records.push_back(*literal);
    return out;
  }
  if (!channel_) return Unready<DnsAnswer<Address>>(initError_);
  DnsAnswer<Address> v4, v6;
  // Both queries run at the same time and share one counter, so a single Wait covers them and the
  // time-out is not spent twice.
  int pending = 2;
  ares_query(channel_->ch, name.c_str(), ns_c_in, ns_t_a, OnAddr<AF_INET>, new Pending{&pending, &v4});
  ares_query(channel_->ch, name.c_str(), ns_c_in, ns_t_aaaa, OnAddr<AF_INET6>, new Pending{&pending, &v6});
  Wait(pending);
  out.records = v4.records;
  out.records.insert(out.records.end(), v6.records.begin(), v6.records.end());
  // One address is enough for Ok: if A answers and AAAA times out, the failure is not reported.
  if (!out.records.empty()) {
    out.status = DnsStatus::Ok;
  } else {
    // The more telling of the two failures: a time-out or error before "no data".
    const auto& worse = (v4.status == DnsStatus::Timeout || v4.status == DnsStatus::Error) ? v4 : v6;
    // Ok without an address becomes NoData. If A says NoData and AAAA times out, v6 is picked
    // above and the result is Timeout.
    out.status = worse.status == DnsStatus::Ok ? DnsStatus::NoData : worse.status;
    out.error = worse.error;
  }
  return out;
}

DnsAnswer<std::string> Resolver::LookupPtr(const Address& addr) {
  DnsAnswer<std::string> a;
  if (!channel_) return Unready<decltype(a)>(initError_);
  int pending = 1;
  ares_gethostbyaddr(channel_->ch, addr.bytes, addr.family == AF_INET ? 4 : 16, addr.family, OnPtr,
                     new Pending{&pending, &a});
  Wait(pending);
  return a;
}

}  // namespace checks
