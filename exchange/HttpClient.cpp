/*
 * Runs one HTTP transfer at a time on libcurl's multi-socket interface. Start builds a Transfer,
 * sets the options and puts the easy handle into the multi handle. From then on SocketReady and
 * TimeReached push the work forward, and both end in AfterStep, which takes in finished hops and
 * tells the event loop when to call again. A redirect begins another hop on the same Transfer. The
 * reply or the failure waits in the Transfer until Finish hands it out. Post takes the same path
 * with a poll loop of its own.
 */
#include "exchange/HttpClient.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "exchange/SetCookie2.h"
#include "platform/Ascii.h"

namespace {

CURL* Easy(void* p) { return static_cast<CURL*>(p); }
CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// If the lambda throws, call_once leaves the flag unset, so the next transfer tries the
// initialisation again.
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
    // curl_slist_append returns null on failure and leaves the old list intact, so list_ changes
    // only after this check and the destructor still frees what was added.
    if (!next) throw EHttpTransport("out of memory");
    list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What one hop receives.
struct Received {
  std::string body;
  // Lets EndHop tell a transfer stopped by WriteBody from other write errors.
  bool tooLarge = false;
  std::vector<std::string> setCookie2;
};

// Returning less than n makes libcurl end the transfer with a write error. The limit counts what
// is already held: with 8388600 bytes stored, 16 more would make 8388616, over 8388608, and are
// refused. A body of exactly the limit passes.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t n = size * count;
  if (r->body.size() + n > HttpClient::kMaxReplyBytes) {
    r->tooLarge = true;
    return 0;  // aborts the transfer
  }
  r->body.append(data, n);
  return n;
}

// libcurl hands over one header line per call, the status line included. "Set-Cookie2: a=1\r\n"
// stores "a=1"; a line without a colon is passed over. The full count must be returned or the
// transfer is aborted.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t n = size * count;
  std::string line(data, n);
  std::size_t colon = line.find(':');
  if (colon != std::string::npos && SameIgnoringAsciiCase(StripHeaderBlanks(line.substr(0, colon)), "set-cookie2"))
    r->setCookie2.push_back(StripHeaderBlanks(line.substr(colon + 1)));
  return n;
}

// Other 3xx codes such as 304 are not followed and reach the caller as final replies.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The wait of a blocking Post: poll(2) on what the client asks to watch.
class PollLoop : public HttpClient::EventLoop {
 public:
  void WatchSocket(int fd, bool read, bool write) override {
    const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    if (events) {
      fds_[fd] = events;
    } else {
      fds_.erase(fd);
    }
  }
  void CallAfter(long ms) override { wakeMs_ = ms; }

  // Waits for one event and hands it to the client.
  void WaitOnce(HttpClient& client) {
    // Polls a snapshot, because SocketReady can lead back into WatchSocket and change fds_ while
    // the results are walked.
    std::vector<pollfd> polled;
    for (const auto& [fd, events] : fds_) polled.push_back(pollfd{fd, events, 0});
    // A negative time-out would make poll wait without end, so with no wake time set it falls back
    // to the cancel interval.
    const int timeout = wakeMs_ < 0 ? static_cast<int>(HttpClient::kCancelCheckMs) : static_cast<int>(wakeMs_);
    const int n = poll(polled.data(), polled.size(), timeout);
    // A signal cut the wait short; Post's loop simply calls again.
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      client.TimeReached();
      return;
    }
    for (const pollfd& p : polled) {
      // The step for an earlier socket may have ended the transfer, so the remaining events are
      // dropped.
      if (!p.revents || !client.Running()) continue;
      // Errors and hang-ups are passed on as both readable and writable, so that libcurl touches
      // the socket and finds the failure itself.
      const bool failed = p.revents & (POLLERR | POLLHUP | POLLNVAL);
      client.SocketReady(p.fd, (p.revents & POLLIN) || failed, (p.revents & POLLOUT) || failed);
    }
  }

 private:
  std::map<int, short> fds_;
  long wakeMs_ = -1;
};

}  // namespace

// One Post or Start, with everything libcurl points at while it runs.
struct HttpClient::Transfer {
  // The address of the current hop, replaced on each redirect.
  std::string url;
  std::string body;
  bool post = true;
  long redirects = 0;
  // End of the whole transfer in steady milliseconds, shared by all hops.
  long long deadlineMs = 0;
  Received received;
  char error[CURL_ERROR_SIZE] = {};
  HeaderList postHeaders, getHeaders, connectTo;
  EventLoop* loop = nullptr;
  // True exactly while the easy handle sits in the multi handle; Fail and the destructor rely on
  // it to remove the handle once.
  bool inMulti = false;
  bool running = true;
  // Sockets the loop still watches, kept so that Finish can release them.
  std::vector<int> watched;
  HttpReply reply;
  std::exception_ptr failure;
};

HttpClient::HttpClient() = default;

// The easy handle has to leave the multi handle before either is cleaned up. transfer_ is
// destroyed only after this body, so a socket callback made meanwhile still finds it.
HttpClient::~HttpClient() {
  if (transfer_ && transfer_->inMulti) curl_multi_remove_handle(Multi(multi_), Easy(curl_));
  if (multi_) curl_multi_cleanup(Multi(multi_));
  if (curl_) curl_easy_cleanup(Easy(curl_));
}

// Takes effect with the next Start; a transfer under way keeps its deadline.
void HttpClient::SetTimeouts(long connectMs, long totalMs) {
  connectMs_ = connectMs;
  totalMs_ = totalMs;
}

void HttpClient::RouteToLoopback(const std::string& hostPort, long loopbackPort) {
  routes_.push_back(hostPort + ":127.0.0.1:" + std::to_string(loopbackPort));
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which EndHop turns into
// EHttpCancelled.
int HttpClient::Progress(void* client, long long, long long, long long, long long) {
  return static_cast<HttpClient*>(client)->cancel_ ? 1 : 0;
}

// Translates libcurl's wish into a WatchSocket call: CURL_POLL_INOUT watches both directions,
// CURL_POLL_REMOVE neither. Once Finish has taken the transfer away, calls are ignored.
int HttpClient::OnSocket(void*, int fd, int what, void* client, void*) {
  Transfer* t = static_cast<HttpClient*>(client)->transfer_.get();
  if (!t || !t->loop) return 0;
  const bool watch = what != CURL_POLL_REMOVE;
  t->loop->WatchSocket(fd, watch && (what & CURL_POLL_IN), watch && (what & CURL_POLL_OUT));
  auto at = std::find(t->watched.begin(), t->watched.end(), fd);
  if (watch && at == t->watched.end()) t->watched.push_back(fd);
  if (!watch && at != t->watched.end()) t->watched.erase(at);
  return 0;
}

int HttpClient::OnTimer(void*, long ms, void* client) {
  // Only noted here: libcurl must not be called back from inside its callback.
  static_cast<HttpClient*>(client)->curlWakeMs_ = ms < 0 ? -1 : NowMs() + ms;
  return 0;
}

// curl_ and multi_ are set only after everything succeeded, so a failed set-up leaves both null
// and the next transfer starts afresh.
void HttpClient::SetUp() {
  if (curl_) return;
  GlobalInit();
  CURL* h = curl_easy_init();
  if (!h) throw EHttpTransport("curl_easy_init failed");
  CURLM* m = curl_multi_init();
  if (!m) {
    curl_easy_cleanup(h);
    throw EHttpTransport("curl_multi_init failed");
  }
  // The cookie engine lives as long as the handle; nothing is read or written on disk.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  // The plus turns the lambda into a plain function pointer, which a variadic C function needs.
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, +[](CURL* e, curl_socket_t s, int what, void* c, void* d) {
    return OnSocket(e, s, what, c, d);
  });
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, +[](CURLM* mm, long ms, void* c) { return OnTimer(mm, ms, c); });
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  curl_ = h;
  multi_ = m;
}

HttpReply HttpClient::Post(const std::string& url, const std::string& body) {
  PollLoop loop;
  Start(url, body, loop);
  while (Running()) loop.WaitOnce(*this);
  return Finish();
}

void HttpClient::Start(const std::string& url, const std::string& body, EventLoop& loop) {
  if (Running()) throw std::logic_error("HttpClient: a transfer is already under way");
  SetUp();
  cancel_ = false;
  // A time left over from the previous transfer must not fire in this one.
  curlWakeMs_ = -1;
  transfer_ = std::make_unique<Transfer>();
  Transfer& t = *transfer_;
  t.url = url;
  t.body = body;
  t.loop = &loop;
  t.deadlineMs = NowMs() + totalMs_;
  // From here on failures are stored and come out of Finish, like those of later steps. A failure
  // in SetUp is thrown directly, as no transfer exists yet.
  try {
    Prepare();
    BeginHop();
  } catch (...) {
    Fail(std::current_exception());
  }
  // Adding the handle makes libcurl ask for a prompt time-out; this call serves it or passes the
  // wait to the loop.
  AfterStep();
}

// The options every hop of a transfer shares.
void HttpClient::Prepare() {
  CURL* h = Easy(curl_);
  Transfer& t = *transfer_;
  for (HeaderList* list : {&t.postHeaders, &t.getHeaders}) {
    if (list == &t.postHeaders) list->Add("Content-Type: application/x-www-form-urlencoded");
    list->Add("Accept: text/html, */*");
    list->Add("Connection: keep-alive");
    list->Add("Accept-Encoding: identity");
    // A name with nothing after the colon tells libcurl to leave that header out.
    list->Add("Expect:");
  }
  for (const std::string& route : routes_) t.connectTo.Add(route.c_str());

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(h, CURLOPT_HTTP09_ALLOWED, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, hop by hop
  // With the next option, gives every hop a connection of its own, whatever the keep-alive header
  // says.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
  // Refuses a reply whose announced length is too large before its body arrives; WriteBody covers
  // replies that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs_);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connectTo.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.received);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.received);
  // libcurl calls the progress function, and so notices a Cancel, only with this set to 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, +[](void* client, curl_off_t a, curl_off_t b, curl_off_t c,
                                                   curl_off_t d) { return Progress(client, a, b, c, d); });
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(this));
}

// Runs for the first request and again from EndHop for each redirect. The handle must be outside
// the multi handle here, or adding it fails.
void HttpClient::BeginHop() {
  CURL* h = Easy(curl_);
  Transfer& t = *transfer_;
  t.received = Received();
  t.error[0] = '\0';
  const long long remaining = t.deadlineMs - NowMs();
  // Each hop gets what is left of the total: 60000 ms with 1500 used leaves 58500. Zero would mean
  // no limit to libcurl, so a spent deadline becomes 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining > 0 ? static_cast<long>(remaining) : 1L);
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  if (t.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    // libcurl keeps this pointer without copying, so t.body must stay unchanged until Finish. The
    // size is set separately, so a NUL byte does not end the body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.postHeaders.get());
  } else {
    // Switches the handle back from POST, which it would otherwise remember from the previous hop.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.getHeaders.get());
  }
  const CURLMcode rc = curl_multi_add_handle(Multi(multi_), h);
  if (rc != CURLM_OK) throw EHttpTransport(curl_multi_strerror(rc));
  t.inMulti = true;
}

// After a Cancel libcurl is no longer driven; AfterStep ends the transfer instead. Events arriving
// after the end are ignored.
void HttpClient::SocketReady(int fd, bool readable, bool writable) {
  if (!Running()) return;
  if (!cancel_) {
    int running = 0;
    const int mask = (readable ? CURL_CSELECT_IN : 0) | (writable ? CURL_CSELECT_OUT : 0);
    curl_multi_socket_action(Multi(multi_), fd, mask, &running);
  }
  AfterStep();
}

void HttpClient::TimeReached() {
  if (Running()) AfterStep();
}

bool HttpClient::Running() const { return transfer_ && transfer_->running; }

// After every step: a late libcurl time-out runs, finished hops are taken in,
// a Cancel ends the transfer, and the loop learns when to call next.
void HttpClient::AfterStep() {
  if (Running() && !cancel_ && curlWakeMs_ >= 0 && NowMs() >= curlWakeMs_) {
    // Cleared before the call, because libcurl may set a new time through OnTimer during it, and
    // clearing afterwards would lose that.
    curlWakeMs_ = -1;
    int running = 0;
    curl_multi_socket_action(Multi(multi_), CURL_SOCKET_TIMEOUT, 0, &running);
  }
  // Comes before the cancel check, so a reply completed in this very step is still delivered.
  if (Running()) Collect();
  if (Running() && cancel_) Fail(std::make_exception_ptr(EHttpCancelled("The exchange was cancelled")));
  if (!transfer_ || !transfer_->loop) return;
  EventLoop& loop = *transfer_->loop;
  if (!Running()) {
    loop.CallAfter(-1);
    return;
  }
  long wait = kCancelCheckMs;
  // A time 150 ms ahead waits 150, one 4000 ms ahead waits 200 so that a Cancel is noticed, and an
  // overdue one waits 0.
  if (curlWakeMs_ >= 0) wait = static_cast<long>(std::clamp<long long>(curlWakeMs_ - NowMs(), 0, kCancelCheckMs));
  loop.CallAfter(wait);
}

void HttpClient::Collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(Multi(multi_), &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != Easy(curl_)) continue;
    const CURLcode code = msg->data.result;  // msg is gone once the handle leaves
    // Must happen before EndHop, since a redirect adds the same handle again.
    curl_multi_remove_handle(Multi(multi_), Easy(curl_));
    transfer_->inMulti = false;
    try {
      EndHop(code);
    } catch (...) {
      Fail(std::current_exception());
    }
    if (!Running()) return;
  }
}

void HttpClient::EndHop(int code) {
  CURL* h = Easy(curl_);
  Transfer& t = *transfer_;
  const CURLcode rc = static_cast<CURLcode>(code);

  // Set-Cookie2 lines go to the same store as Set-Cookie, whatever the status.
  for (const std::string& value : t.received.setCookie2)
    for (const std::string& line : CookieLinesFromSetCookie2(value, t.url))
      curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());

  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel_) throw EHttpCancelled("The exchange was cancelled");
  if (rc != CURLE_OK) {
    std::string message = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(rc));
    // libcurl's own message for an announced oversize already speaks of the size; the plain write
    // error does not.
    if (t.received.tooLarge && message.find("size") == std::string::npos)
      message += " (reply larger than " + std::to_string(kMaxReplyBytes) + " bytes)";
    throw EHttpTransport(message);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  // Gives the absolute target even though libcurl does not follow it, with a relative Location
  // already resolved.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  // A redirect status without a target falls through and becomes the final reply.
  if (IsRedirect(status) && location && *location) {
    // Fifteen redirects are followed; a sixteenth redirect answer ends the transfer here.
    if (t.redirects >= kMaxRedirects) {
      t.reply = HttpReply{200, {}};
      t.running = false;
      return;
    }
    ++t.redirects;
    // The change to GET lasts: a 307 after a 302 is still fetched with GET.
    if (status == 302 || status == 303) t.post = false;
    t.url = location;
    BeginHop();
    return;
  }
  t.reply = HttpReply{status, std::move(t.received.body)};
  t.running = false;
}

// Takes the handle out of the multi handle as well, so the next Start can add it again.
void HttpClient::Fail(std::exception_ptr failure) {
  Transfer& t = *transfer_;
  if (t.inMulti) {
    curl_multi_remove_handle(Multi(multi_), Easy(curl_));
    t.inMulti = false;
  }
  t.failure = std::move(failure);
  t.running = false;
}

HttpReply HttpClient::Finish() {
  if (!transfer_ || transfer_->running) throw std::logic_error("HttpClient::Finish without a finished transfer");
  // Moving the transfer out first leaves the client ready for a new Start even when the failure is
  // rethrown below.
  std::unique_ptr<Transfer> t = std::move(transfer_);
  // Whatever libcurl still had the loop watch is dropped with the transfer.
  for (int fd : t->watched) t->loop->WatchSocket(fd, false, false);
  t->loop->CallAfter(-1);
  // The handle must not keep pointers into the transfer.
  CURL* h = Easy(curl_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  if (t->failure) std::rethrow_exception(t->failure);
  return std::move(t->reply);
}
