#include "platform/Shell.h"

#include <QDesktopServices>
#include <QUrl>
#include <utility>

#include "platform/Ascii.h"
#include "platform/Gbk.h"

namespace {

Shell::Hook& CurrentHook() {
  static Shell::Hook hook;
  return hook;
}


bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only the links the program offers: web pages, mail, QQ and MSN chats.
bool AllowedScheme(const std::string& scheme) {
  static const char* const kAllowed[] = {"http", "https", "mailto", "tencent", "msnim"};
  const std::string s = AsciiLowered(scheme);
  for (const char* allowed : kAllowed) {
    if (s == allowed) return true;
  }
  return false;
}

}  // namespace

std::string Shell::LinkOf(const Request& request) {
  const std::string link =
      AsciiLowered(request.file) == "iexplore.exe" ? request.parameters.value_or(std::string()) : request.file;
  if (link.empty() || !IsAlpha(link[0])) return std::string();
  std::size_t colon = 1;
  while (colon < link.size() && (IsAlpha(link[colon]) || (link[colon] >= '0' && link[colon] <= '9') ||
                                 link[colon] == '+' || link[colon] == '-' || link[colon] == '.')) {
    ++colon;
  }
  if (colon >= link.size() || link[colon] != ':') return std::string();
  if (!AllowedScheme(link.substr(0, colon))) return std::string();
  return link;
}

void Shell::Open(QWidget* owner, const Request& request) {
  if (CurrentHook()) {
    CurrentHook()(owner, request);
    return;
  }
  const std::string link = LinkOf(request);
  if (link.empty()) return;
  const QUrl url(GbkToQString(link), QUrl::TolerantMode);
  if (!url.isValid() || !AllowedScheme(url.scheme().toStdString())) return;
  QDesktopServices::openUrl(url);
}

void Shell::SetHook(Hook hook) { CurrentHook() = std::move(hook); }
