// The scheduler against its store: the cost of one tick with nothing due,
// against the floor of one Ping of the store (a count of services); the
// time to queue a wave of due schedules while another connection keeps
// writing, as the front does; and each run's lateness from its own time.
//
//   sorvane-bench-scheduler [--schedules N] [--rounds R] [--batch B] [--postgresql]
//
// A SQLite file in a temporary folder, or with --postgresql a private
// PostgreSQL server on loopback (a fresh database per round). Medians of
// interleaved rounds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/jobs/Scheduler.h"
#include "server/store/Store.h"
#include "tests/support/PgServer.h"

using namespace server;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Args {
  int schedules = 100000, rounds = 5, batch = 500;
  bool postgresql = false;
};

// A store with n approved services, each with a daily 07:00 schedule whose
// 07:00 of yesterday is owed (due at the next tick) when owed is set.
std::unique_ptr<Store> Fill(const std::string& locator, const std::string& key, int n, int64_t now, bool owed,
                            std::vector<std::string>* ids) {
  std::unique_ptr<Store> store = OpenStore(locator, key);
  Schedule s;
  s.enable = 1;
  s.dayTime = 7;
  s.savedAt = "2026-01-01 00:00:00";
  s.lastSlot = owed ? LatestSlot(s, now) - 86400 : now;
  Particulars p{"bench.example", "smtp.bench.example", "pop3.bench.example", "tester", "secret", "a@bench.example",
                "", "", "", ""};
  const int kBatch = 5000;
  for (int done = 0; done < n;) {
    store->InTransaction([&] {
      for (int i = 0; i < kBatch && done < n; ++i, ++done) {
        std::string id = store->CreateService(p, Status::Approved, "2026-01-01 00:00:00");
        store->SaveSchedule(id, s);
        if (ids) ids->push_back(id);
      }
    });
  }
  return store;
}

std::string FreshLocator(PgServer* pg, const std::string& dir, int round) {
  if (pg) return pg->NewDatabase();
  return dir + "/round" + std::to_string(round) + ".db";
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--schedules" && i + 1 < argc) a.schedules = std::atoi(argv[++i]);
    if (k == "--rounds" && i + 1 < argc) a.rounds = std::atoi(argv[++i]);
    if (k == "--postgresql") a.postgresql = true;
    if (k == "--batch" && i + 1 < argc) a.batch = std::atoi(argv[++i]);
  }
  std::unique_ptr<PgServer> pg;
  if (a.postgresql) pg = std::make_unique<PgServer>();
  char tmpl[] = "/tmp/sorvane-bench-scheduler-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string key = dir + "/bench.key";
  int64_t now = std::time(nullptr);
  std::string backEnd = pg ? "PostgreSQL" : "SQLite";

  // 1. One tick with nothing due, against one round trip to the store.
  std::string locator = FreshLocator(pg.get(), dir, 0);
  std::unique_ptr<Store> store = Fill(locator, key, a.schedules, now, false, nullptr);
  QueueDueRuns(*store, now);  // works out every schedule's time once
  std::vector<double> tick, ping;
  for (int r = 0; r < std::max(a.rounds, 1) * 20; ++r) {
    auto t0 = Clock::now();
    QueueDueRuns(*store, now + 1);
    auto t1 = Clock::now();
    store->Ping();
    auto t2 = Clock::now();
    tick.push_back(Ms(t1 - t0));
    ping.push_back(Ms(t2 - t1));
  }
  std::printf("%s, %d schedules\n", backEnd.c_str(), a.schedules);
  std::printf("  one tick, nothing due:   median %.3f ms (one Ping of the store: %.3f ms, ratio %.1f)\n",
              Median(tick), Median(ping), Median(tick) / std::max(Median(ping), 1e-6));
  store.reset();

  // 2. A wave: every schedule due at once, queued while another connection
  // keeps writing (the front's calls).
  std::vector<double> waves, frontP99, frontMax, lateP50, lateP99, lateMax;
  int rounds = std::max(1, std::min(a.rounds, 3));
  for (int r = 0; r < rounds; ++r) {
    std::string loc = FreshLocator(pg.get(), dir, r + 1);
    if (!pg && r > 0) std::filesystem::remove(dir + "/round" + std::to_string(r) + ".db");
    std::vector<std::string> ids;
    std::unique_ptr<Store> wave = Fill(loc, key, a.schedules, now, true, &ids);
    std::unique_ptr<Store> front = OpenStore(loc, key);
    std::vector<std::string> frontIds(ids.begin(), ids.begin() + std::min<size_t>(ids.size(), 2000));
    std::atomic<bool> done{false};
    std::vector<double> frontLat;
    std::thread writer([&] {
      size_t i = 0;
      while (!done && i < frontIds.size()) {
        auto t0 = Clock::now();
        front->AddCheck(frontIds[i++], CheckRequest{"bench.example", true, false, false, false, false, "now"});
        frontLat.push_back(Ms(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::ostringstream log;
    auto t0 = Clock::now();
    SchedulerOptions options;
    options.batch = a.batch;
    int queued = QueueDueRuns(*wave, now, &log, now, options);
    double took = Ms(Clock::now() - t0);
    done = true;
    writer.join();
    if (queued != a.schedules) std::fprintf(stderr, "wave: %d of %d queued\n", queued, a.schedules);
    std::vector<double> late;
    std::istringstream lines(log.str());
    for (std::string line; std::getline(lines, line);) {
      size_t open = line.rfind(" (");
      if (open != std::string::npos) late.push_back(std::atof(line.c_str() + open + 2));
    }
    waves.push_back(took);
    frontP99.push_back(Quantile(frontLat, 0.99));
    frontMax.push_back(frontLat.empty() ? 0 : *std::max_element(frontLat.begin(), frontLat.end()));
    // Lateness from each run's own time (07:00 today), less the part owed
    // to the bench starting after 07:00.
    double base = late.empty() ? 0 : *std::min_element(late.begin(), late.end());
    for (double& l : late) l -= base;
    lateP50.push_back(Quantile(late, 0.5));
    lateP99.push_back(Quantile(late, 0.99));
    lateMax.push_back(late.empty() ? 0 : *std::max_element(late.begin(), late.end()));
  }
  std::printf("  a wave of %d due:    median %.2f s to queue (%.0f runs/s)\n", a.schedules, Median(waves) / 1000,
              a.schedules / (Median(waves) / 1000));
  std::printf("  the front's writes meanwhile: p99 %.1f ms, max %.1f ms\n", Median(frontP99), Median(frontMax));
  std::printf("  each run's lateness past the first queued: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
              Median(lateP50), Median(lateP99), Median(lateMax));
  std::filesystem::remove_all(dir);
  return 0;
}
