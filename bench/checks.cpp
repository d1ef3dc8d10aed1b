// The check engine's full run against the mail lab's good domain: one run
// alone, and 20 runs side by side, against the floor of one run: the round
// trips of its longest chain of dependent steps (resolve the SMTP host,
// connect, log in, send to the test account, delivery, find it over POP3),
// each timed alone with libcurl, plus the lab's own delivery time (seen
// in the Maildir).
//
//   sorvane-bench-checks [--lab-dir DIR] [--runs N] [--side-by-side N] [--poll-ms N]
//
// Without --lab-dir it starts the lab (tests/lab/lab, as root) in a
// temporary folder and stops it at the end.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checks/Dns.h"
#include "checks/Engine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> g_env;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

long g_pollMs = 100;

checks::Settings LabSettings() {
  checks::Settings s;
  s.resolver = g_env["LAB_DNS_HOST"];
  s.resolverPort = static_cast<uint16_t>(std::stoi(g_env["LAB_DNS_PORT"]));
  s.caFile = g_env["LAB_CA_FILE"];
  s.allowedNetworks = {{g_env["LAB_NET"]}};
  s.senderAddress = g_env["LAB_SENDER_ADDRESS"];
  s.probeAddress = g_env["LAB_PROBE_ADDRESS"];
  s.probePop3Host = "mail.probe.test";
  s.probeUser = g_env["LAB_PROBE_USER"];
  s.probePassword = g_env["LAB_PROBE_PASSWORD"];
  s.relayTestAddress = g_env["LAB_RELAY_TEST_ADDRESS"];
  s.pollInterval = std::chrono::milliseconds(g_pollMs);
  s.deliveryTimeout = 30s;
  return s;
}

checks::Particulars Good() {
  return {"good.test", "mail.good.test", "mail.good.test", "tester@good.test", g_env["LAB_TEST_PASSWORD"]};
}

size_t Discard(char*, size_t s, size_t n, void*) { return s * n; }

// One libcurl session to mail.good.test, pinned to its lab address.
double Session(const std::string& url, bool tls, bool login, bool send, const char* custom) {
  CURL* h = curl_easy_init();
  std::string host = url.substr(url.find("//") + 2);
  host = host.substr(0, host.find('/'));
  curl_slist* resolve = curl_slist_append(nullptr, (host + ":" + g_env["LAB_HOST_GOOD"]).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CAINFO, g_env["LAB_CA_FILE"].c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  if (tls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (login) {
    curl_easy_setopt(h, CURLOPT_USERNAME, "tester@good.test");
    curl_easy_setopt(h, CURLOPT_PASSWORD, g_env["LAB_TEST_PASSWORD"].c_str());
  }
  if (custom) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom);
  if (custom && url.rfind("pop3", 0) == 0) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_slist* rcpt = nullptr;
  curl_mime* mime = nullptr;
  if (send) {
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, "<tester@good.test>");
    rcpt = curl_slist_append(nullptr, "<tester@good.test>");
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    mime = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_data(part, "bench\r\n", CURL_ZERO_TERMINATED);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  }
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);  // QUIT belongs to the session
  double ms = Ms(Clock::now() - t0);
  if (rc != CURLE_OK) std::fprintf(stderr, "bench: session %s failed: %s\n", url.c_str(), curl_easy_strerror(rc));
  curl_mime_free(mime);
  curl_slist_free_all(rcpt);
  curl_slist_free_all(resolve);
  return ms;
}

fs::path TesterNew() { return fs::path(g_env["LAB_MAIL_DIR"]) / "good.test" / "tester" / "new"; }

void ClearTester() {
  for (const char* sub : {"new", "cur"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(TesterNew().parent_path() / sub, ec)) fs::remove(e.path(), ec);
  }
}

// Sends one message and watches the Maildir until it lands: the send and the delivery.
std::pair<double, double> SendAndDelivery() {
  ClearTester();
  double send = Session("smtp://mail.good.test:25/bench.invalid", true, true, true, nullptr);
  auto t0 = Clock::now();
  while (Clock::now() - t0 < 10s) {
    std::error_code ec;
    if (fs::directory_iterator(TesterNew(), ec) != fs::directory_iterator()) break;
    std::this_thread::sleep_for(200us);
  }
  double delivery = Ms(Clock::now() - t0);
  ClearTester();
  return {send, delivery};
}

// The chain of one run without the wait for delivery, as 20 at once would run it.
void Chain(const checks::Settings& s) {
  checks::Resolver r(s.resolver, s.resolverPort, 2s, Clock::now() + 5s);
  r.LookupAddresses("mail.good.test");
  Session("smtp://mail.good.test:25/bench.invalid", false, false, false, "NOOP");
  Session("smtp://mail.good.test:25/bench.invalid", true, true, false, "NOOP");
  Session("smtp://mail.good.test:25/bench.invalid", true, true, true, nullptr);
  Session("pop3://mail.good.test:110/", true, true, false, "STAT");
}

bool ReadEnv(const fs::path& file) {
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) g_env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return !g_env.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string labDir;
  int runs = 5, side = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--lab-dir" && i + 1 < argc) labDir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--side-by-side" && i + 1 < argc) side = std::atoi(argv[++i]);
    else if (a == "--poll-ms" && i + 1 < argc) g_pollMs = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: sorvane-bench-checks [--lab-dir DIR] [--runs N] [--side-by-side N] [--poll-ms N]\n");
      return 2;
    }
  }
  bool started = false;
  if (labDir.empty()) {
    labDir = (fs::temp_directory_path() / ("sorvane-bench-lab-" + std::to_string(getpid()))).string();
    std::string cmd = std::string(SORVANE_SOURCE_DIR) + "/tests/lab/lab start " + labDir + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench: the mail lab did not start (see above)\n");
      return 1;
    }
    started = true;
  }
  if (!ReadEnv(fs::path(labDir) / "lab.env")) {
    std::fprintf(stderr, "bench: no lab.env in %s\n", labDir.c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const checks::Settings s = LabSettings();
  const checks::Particulars p = Good();
  checks::Run(p, {}, s);  // warm-up: caches, Postfix and Dovecot processes

  int failed = 0;
  std::vector<double> single, chain;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = checks::Run(p, {}, s);
    single.push_back(Ms(Clock::now() - t0));
    failed += r.overall != checks::Verdict::Pass;
  }
  std::vector<double> wall, each;
  std::map<int, std::vector<double>> itemMs;  // per item, over the side-by-side runs
  std::mutex itemMu;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<double>> fut;
    auto t0 = Clock::now();
    for (int i = 0; i < side; ++i) {
      fut.push_back(std::async(std::launch::async, [&] {
        auto a = Clock::now();
        auto r = checks::Run(p, {}, s);
        std::lock_guard<std::mutex> lock(itemMu);
        if (r.overall != checks::Verdict::Pass) ++failed;
        for (const auto& i : r.items) itemMs[static_cast<int>(i.id)].push_back(static_cast<double>(i.elapsed.count()));
        return Ms(Clock::now() - a);
      }));
    }
    for (auto& f : fut) each.push_back(f.get());
    wall.push_back(Ms(Clock::now() - t0));
  }

  // The floor, step by step.
  std::vector<double> dns, plain, auth, send, delivery, pop3;
  for (int i = 0; i < 5; ++i) {
    checks::Resolver r(s.resolver, s.resolverPort, 2s, Clock::now() + 5s);
    auto t0 = Clock::now();
    r.LookupAddresses("mail.good.test");
    dns.push_back(Ms(Clock::now() - t0));
    plain.push_back(Session("smtp://mail.good.test:25/bench.invalid", false, false, false, "NOOP"));
    auth.push_back(Session("smtp://mail.good.test:25/bench.invalid", true, true, false, "NOOP"));
    auto [sd, dl] = SendAndDelivery();
    send.push_back(sd);
    delivery.push_back(dl);
    pop3.push_back(Session("pop3://mail.good.test:110/", true, true, false, "STAT"));
  }
  double floor = Median(dns) + Median(plain) + Median(auth) + Median(send) + Median(delivery) + Median(pop3);
  std::vector<double> chains;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<void>> fut;
    auto t0 = Clock::now();
    for (int i = 0; i < side; ++i) fut.push_back(std::async(std::launch::async, [&] { Chain(s); }));
    for (auto& f : fut) f.get();
    chains.push_back(Ms(Clock::now() - t0) + Median(delivery));
    ClearTester();
  }

  std::printf("%-44s %10s\n", "measure (median)", "ms");
  std::printf("%-44s %10.1f\n", "one full run, good.test (13 items)", Median(single));
  std::printf("%-44s %10.1f\n", "20 runs side by side, all finished", Median(wall));
  std::printf("%-44s %10.1f\n", "  one run among the 20", Median(each));
  std::printf("%-44s %10.1f\n", "floor: the chain of one run, step by step", floor);
  std::printf("%-44s %10.1f\n", "  resolve mail.good.test", Median(dns));
  std::printf("%-44s %10.1f\n", "  SMTP greeting, EHLO", Median(plain));
  std::printf("%-44s %10.1f\n", "  SMTP STARTTLS, AUTH", Median(auth));
  std::printf("%-44s %10.1f\n", "  SMTP send (STARTTLS, AUTH, DATA)", Median(send));
  std::printf("%-44s %10.1f\n", "  delivery to the Maildir", Median(delivery));
  std::printf("%-44s %10.1f\n", "  POP3 STLS, login, STAT", Median(pop3));
  std::printf("%-44s %10.1f\n", "floor of 20: the chain 20 times side by side", Median(chains));
  std::printf("%-44s %10.2fx\n", "one run / floor", Median(single) / floor);
  std::printf("%-44s %10.2fx\n", "20 side by side / floor of 20", Median(wall) / Median(chains));
  if (std::getenv("BENCH_ITEMS")) {
    for (const auto& [id, v] : itemMs) {
      std::printf("  side by side, %-29s %10.1f\n", checks::ItemKey(static_cast<checks::ItemId>(id)), Median(v));
    }
  }
  std::printf("%-44s %10d\n", "runs that did not pass", failed);
  std::printf("(poll interval %lld ms; %d single runs, 3 rounds of %d)\n",
              static_cast<long long>(s.pollInterval.count()), runs, side);

  if (started) {
    std::string cmd = std::string(SORVANE_SOURCE_DIR) + "/tests/lab/lab stop " + labDir + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench: stopping the lab failed; its folder stays: %s\n", labDir.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(labDir, ec);
    }
  }
  return failed ? 1 : 0;
}
