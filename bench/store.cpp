// The scheduler's wave against the store: N switched-on schedules all due
// at once, stepped in batches of 500 as the scheduler does (DueSchedules,
// ApplyScheduleSteps), each queuing a monitoring run.
//
//   sorvane-bench-store [--schedules N] [--url postgresql://...] [--sqlite]
//
// Without --url or --sqlite it starts a private PostgreSQL (tests/support/PgServer).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/store/Store.h"
#include "tests/support/PgServer.h"

using Clock = std::chrono::steady_clock;

// Exit codes: 0 when every schedule got its run, 1 on a failure or a wrong count, 2 for an
// argument it does not know or one that lacks its value.
int main(int argc, char** argv) {
  int schedules = 100'000;
  std::string url;
  bool sqlite = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--schedules" && i + 1 < argc) {
      schedules = std::atoi(argv[++i]);
    } else if (a == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (a == "--sqlite") {
      sqlite = true;
    } else {
      std::fprintf(stderr, "usage: sorvane-bench-store [--schedules N] [--url URL] [--sqlite]\n");
      return 2;
    }
  }
  // The process id keeps two benches running at once out of each other's folder. The store's key
  // file goes here for PostgreSQL too.
  std::string dir = std::filesystem::temp_directory_path() / ("sorvane-bench-store." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::unique_ptr<PgServer> pg;
  // --sqlite wins over a --url given with it.
  if (sqlite) {
    url = dir + "/server.db";
  } else if (url.empty()) {
    pg = std::make_unique<PgServer>();
    url = pg->NewDatabase();
  }
  int rc = 0;
  try {
    std::unique_ptr<server::Store> store = server::OpenStore(url, dir + "/store.key");
    server::Particulars p;
    p.testPass = "bench";
    server::Schedule s;
    s.savedAt = "2024-01-01 00:00:00";
    auto start = Clock::now();
    store->InTransaction([&] {
      for (int i = 0; i < schedules; ++i) {
        p.domain = "s" + std::to_string(i) + ".example";
        p.email = "admin@" + p.domain;
        store->SaveSchedule(store->CreateService(p, server::Status::Approved, "2024-01-01 00:00:00"), s);
      }
    });
    double made = std::chrono::duration<double>(Clock::now() - start).count();
    // One fixed time for the whole wave, so each read asks about the same instant however long the
    // queuing takes.
    const int64_t now = 1'700'000'000;
    int64_t queued = 0;
    int batches = 0;
    Clock::duration reading{};
    start = Clock::now();
    // The wave normally ends at the empty read below; the bound stops it if schedules keep coming
    // back as due. With 100,000 schedules that is 200 full batches, and the 201st read finds
    // nothing, well inside the limit of 210.
    for (; batches < schedules / 500 + 10; ++batches) {
      auto read = Clock::now();
      std::vector<server::DueSchedule> due = store->DueSchedules(now, 500);
      reading += Clock::now() - read;
      if (due.empty()) break;
      std::vector<server::ScheduleStep> steps;
      // The next time, an hour past now, takes a stepped schedule out of the following reads,
      // which is how the loop moves forward.
      for (const auto& d : due) steps.push_back({d.serviceId, now, now + 3600, true});
      // A run id of 0 counts as no run queued.
      for (int64_t run : store->ApplyScheduleSteps(steps, now)) queued += run != 0;
    }
    double wave = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: %d schedules made in %.1f s; wave: %lld runs queued in %d batches, %.2f s (%.0f runs/s),"
                " %.2f s of it reading what is due\n",
                sqlite ? "sqlite" : "postgresql", schedules, made, static_cast<long long>(queued), batches, wave,
                queued / wave, std::chrono::duration<double>(reading).count());
    if (queued != schedules) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sorvane-bench-store: %s\n", e.what());
    rc = 1;
  }
  // The store was closed on leaving the try block, so its files are no longer open here.
  std::filesystem::remove_all(dir);
  return rc;
}
