#pragma once
// The mail that tells a service's previous administrator that its hosts,
// test account or mailbox were changed, sent beside the request path so
// that a slow relay never holds up the front.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "server/front/Service.h"
#include "server/jobs/Workers.h"

namespace server {

// Subject and body in the reports' language ("zh" or "en").
StoredReport ComposeOwnerNotice(const OwnerNotice& notice, const std::string& language);

class NoticeMailer {
 public:
  // sender: the reports' sender (empty: notices are logged, not mailed).
  NoticeMailer(Sender sender, std::string language, std::ostream* log);
  ~NoticeMailer();
  NoticeMailer(const NoticeMailer&) = delete;
  NoticeMailer& operator=(const NoticeMailer&) = delete;

  void Queue(const OwnerNotice& notice);

 private:
  void Loop();

  Sender sender_;
  std::string language_;
  std::ostream* log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<OwnerNotice> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace server
