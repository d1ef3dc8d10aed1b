#pragma once
// What the stand-in answers to one request of the client: the operations
// "register", "check", "monitor", "checkversion", "monitorinfor" and
// "getnews", with their state kept in a Store.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/Store.h"

namespace standin {

class Form;

// Reply lines in order, each ended by CR LF: "key=value" pairs, and for
// news the text lines that follow the "News" pair as they are.
struct Reply {
  struct Line {
    std::string key, value;
    bool raw = false;  // a text line: key holds the whole line
  };
  std::vector<Line> lines;

  void Add(std::string key, std::string value) { lines.push_back({std::move(key), std::move(value), false}); }
  void AddRaw(std::string line) { lines.push_back({std::move(line), {}, true}); }
  std::string Get(std::string_view key) const;  // empty when absent
  std::string Text() const;
};

struct ServiceOptions {
  // Every application is approved as it comes in (for trial runs).
  bool approveAll = false;
};

// Local time as "yyyy-mm-dd hh:mm:ss".
std::string LocalTimeNow();

class Service {
 public:
  using Clock = std::function<std::string()>;

  Service(Store& store, ServiceOptions options, Clock clock = LocalTimeNow);

  // Answers one raw request body. Database failures propagate as StoreError.
  Reply Handle(std::string_view body);

  // A simulated monitoring run for an approved service; false otherwise.
  // Also what a schedule saved with monitoring switched on triggers at once.
  static bool RunMonitoring(Store& store, const std::string& id, const std::string& now);

 private:
  Reply Register(const Form& form);
  Reply Check(const Form& form);
  Reply Monitor(const Form& form);
  Reply CheckVersion();
  Reply MonitorInfor(const Form& form);
  Reply GetNews();

  Store& store_;
  ServiceOptions options_;
  Clock clock_;
};

}  // namespace standin
