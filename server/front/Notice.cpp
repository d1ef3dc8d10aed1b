#include "server/front/Notice.h"

#include "server/report/Text.h"

namespace server {
namespace {

constexpr size_t kMaxQueued = 100;  // a flood of changes cannot grow memory

std::string Shown(const std::string& gbk) { return OneLine(GbkToUtf8Lenient(gbk)); }

}  // namespace

StoredReport ComposeOwnerNotice(const OwnerNotice& n, const std::string& language) {
  std::string id = Shown(n.serviceId), domain = Shown(n.domain), next = Shown(n.newDomain);
  StoredReport r;
  if (language == "en") {
    r.subject = "Sorvane service " + id + ": particulars changed";
    r.body = "The particulars of service " + id + " (mail domain " + domain +
             ") were changed: the mail domain, a host, the test account or the administrator's mailbox.\n"
             "Mail domain now: " + next + "\n\n"
             "This mailbox no longer receives its reports if it was replaced. If you did not make this change, "
             "please contact our support at once.\n";
  } else {
    r.subject = "Sorvane 服务 " + id + "：申请信息已更改";
    r.body = "服务编号 " + id + "（邮件域名 " + domain + "）的申请信息已被更改：邮件域名、主机、测试账号或管理员邮箱有变动。\n"
             "现在的邮件域名：" + next + "\n\n"
             "如果管理员邮箱已被更换，本邮箱将不再收到检测报告。如果这不是您本人所为，请立即与技术支持联系。\n";
  }
  return r;
}

NoticeMailer::NoticeMailer(Sender sender, std::string language, std::ostream* log)
    : sender_(std::move(sender)), language_(std::move(language)), log_(log), thread_([this] { Loop(); }) {}

NoticeMailer::~NoticeMailer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void NoticeMailer::Queue(const OwnerNotice& notice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxQueued) {
      if (log_) *log_ << LocalTimeNow() << " notice for " << Shown(notice.serviceId) << " dropped: too many queued" << std::endl;
      return;
    }
    queue_.push_back(notice);
  }
  wake_.notify_one();
}

void NoticeMailer::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    OwnerNotice n = queue_.front();
    queue_.pop_front();
    lock.unlock();
    std::string status = "not mailed: no relay is configured";
    if (sender_) {
      RunContext ctx;
      ctx.service.id = n.serviceId;
      ctx.service.particulars.email = n.to;
      ctx.service.particulars.domain = n.domain;
      try {
        status = sender_(ctx, ComposeOwnerNotice(n, language_));
      } catch (const std::exception& e) {
        status = std::string("not sent: ") + e.what();
      }
    }
    if (log_) *log_ << LocalTimeNow() << " change notice for " << Shown(n.serviceId) << " " << status << std::endl;
    lock.lock();
  }
}

}  // namespace server
