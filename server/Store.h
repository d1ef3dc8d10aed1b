#pragma once
// The stand-in's state in one SQLite file: applications and their review
// status, requested checks, monitoring schedules, news and settings. Text
// taken from requests is kept as the bytes that came (GBK, the contact
// person UTF-8). The test account's password is kept only as a salted hash:
// the stand-in needs to notice a change, never the password itself.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

struct sqlite3;

namespace standin {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Status { Pending, Approved, Refused };
const char* StatusName(Status s);

// Particulars of an application, as sent (testPass in clear, only on input).
struct Particulars {
  std::string domain, smtp, pop3, testUser, testPass, email, qq, msn, phone, linkMan;
};

struct ServiceRecord {
  std::string id;
  Status status = Status::Pending;
  Particulars particulars;  // testPass is always empty here
  bool hasTestPass = false;
  std::string createdAt, updatedAt;
  std::string lastMonitor;  // empty: never run
};

struct Schedule {
  int enable = 1, method = 0, dayTime = 7, weekTime = 7, weekDay = 0;
  std::string savedAt;
};

struct CheckRequest {
  std::string domain;
  bool dns = false, smtp = false, pop3 = false, send = false, recv = false;
  std::string requestedAt;
};

struct News {
  int64_t id = 0;
  std::string text;  // GBK, lines separated by "\n"
  std::string publishedAt;
};

class Store {
 public:
  // Opens or creates the file; a new file is readable by its owner only.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds a service under a fresh identifier "SV" + 6 digits; returns it.
  std::string CreateService(const Particulars& p, Status status, const std::string& now);
  std::optional<ServiceRecord> FindService(const std::string& id);
  std::vector<ServiceRecord> ListServices();
  void UpdateParticulars(const std::string& id, const Particulars& p, const std::string& now);
  bool TestPassMatches(const std::string& id, const std::string& testPass);
  bool SetStatus(const std::string& id, Status status, const std::string& now);
  void SetLastMonitor(const std::string& id, const std::string& when);  // empty clears

  void AddCheck(const std::string& id, const CheckRequest& c);
  std::vector<CheckRequest> Checks(const std::string& id);

  void SaveSchedule(const std::string& id, const Schedule& s);
  std::optional<Schedule> FindSchedule(const std::string& id);

  int64_t PublishNews(const std::string& text, const std::string& now);
  std::optional<News> LatestNews();

  std::string Setting(const std::string& key);  // empty when unset
  void SetSetting(const std::string& key, const std::string& value);

  // Runs the work as one transaction (rolled back if it throws).
  template <class F>
  auto InTransaction(F&& work) {
    Exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        Exec("COMMIT");
      } else {
        auto r = work();
        Exec("COMMIT");
        return r;
      }
    } catch (...) {
      RollbackQuietly();
      throw;
    }
  }

 private:
  void Exec(const char* sql);
  void RollbackQuietly() noexcept;
  void Migrate();

  sqlite3* db_ = nullptr;
};

}  // namespace standin
