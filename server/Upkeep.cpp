#include "server/Upkeep.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "server/Log.h"
#include "server/store/Store.h"
#include "server/jobs/Workers.h"

namespace server {

bool Notify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  bool sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), size) ==
              static_cast<ssize_t>(state.size());
  close(fd);
  return sent;
}

int64_t WatchdogMicroseconds() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec) return 0;
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid && std::strtoll(pid, nullptr, 10) != getpid()) return 0;
  long long v = std::strtoll(usec, nullptr, 10);
  return v > 0 ? v : 0;
}

Upkeep::Upkeep(UpkeepOptions options) : options_(std::move(options)), retentionDays_(options_.retentionDays) {}

Upkeep::~Upkeep() { Stop(); }

void Upkeep::Prune() {
  int days = retentionDays_;
  if (days <= 0) return;
  try {
    std::unique_ptr<Store> opened = RetryStore([&] { return OpenStore(options_.database, options_.keyFile); });
    Store& store = *opened;
    int64_t gone =
        RetryStore([&] { return store.DeleteRunsFinishedBefore(options_.clock() - int64_t{days} * 86400); });
    if (gone > 0) {
      // Never the long rewrite while workers wait to write: that is prune's.
      bool given = RetryStore([&] { return store.GiveBackSpace(false); });
      if (options_.log)
        *options_.log << FormatLocal(options_.clock()) << " retention: " << gone << " run(s) older than " << days
                      << " days deleted"
                      << (given ? "" : "; their space is reused, and given back once prune has run") << std::endl;
    }
  } catch (const std::exception& e) {
    // Not worth a restart: the next hour tries again.
    if (options_.log)
      *options_.log << kLogWarning << FormatLocal(options_.clock()) << " retention: " << e.what() << std::endl;
  }
}

void Upkeep::Start() {
  thread_ = std::thread([this] {
    using Clock = std::chrono::steady_clock;
    int64_t watchdog = WatchdogMicroseconds();
    // Twice in each interval of the watchdog, as systemd advises.
    auto beat = watchdog > 0 ? std::chrono::microseconds(watchdog / 2) : std::chrono::microseconds(0);
    auto nextBeat = Clock::now();
    auto nextPrune = Clock::now() + std::chrono::seconds(2);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      auto now = Clock::now();
      if (watchdog > 0 && now >= nextBeat) {
        lock.unlock();
        // A process that is not healthy stops telling; systemd restarts it.
        if (!options_.healthy || options_.healthy()) Notify("WATCHDOG=1");
        lock.lock();
        nextBeat = now + beat;
      }
      if (now >= nextPrune) {
        lock.unlock();
        Prune();
        lock.lock();
        nextPrune = Clock::now() + std::chrono::hours(1);
      }
      auto until = nextPrune;
      if (watchdog > 0 && nextBeat < until) until = nextBeat;
      wake_.wait_until(lock, until, [&] { return stopping_; });
    }
  });
}

void Upkeep::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace server
