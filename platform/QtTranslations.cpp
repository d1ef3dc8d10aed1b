#include "platform/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

namespace {

std::unique_ptr<QTranslator>& Installed() {
  static std::unique_ptr<QTranslator> translator;
  return translator;
}

// Language file names and Qt's catalogue names differ.
QString QtLocaleOf(const std::string& language) {
  if (language == "ch") return QStringLiteral("zh_CN");
  return QString();
}

}  // namespace

void InstallQtTranslations(const std::string& language) {
  if (!QCoreApplication::instance()) return;
  if (Installed()) {
    QCoreApplication::removeTranslator(Installed().get());
    Installed().reset();
  }
  const QString locale = QtLocaleOf(language);
  if (locale.isEmpty()) return;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral("qtbase_") + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return;
  QCoreApplication::installTranslator(translator.get());
  Installed() = std::move(translator);
}
