#pragma once
// Which control of the main window shows which setting. Creation reads,
// the operations write, the change test compares and the reset sets from
// these tables, in their order (the order of the keys in a new file).

#include <QCheckBox>
#include <QLineEdit>

#include "common/SettingsKeys.h"
#include "ui_mainstd.h"

namespace FormSettings {

// What a changed particular means to the user before a new application.
enum class Compared { No, DomainInfo, Email };

struct Particular {
  QLineEdit* Ui::TMonitorStd::*control;
  const char* key;
  bool scrambled;
  Compared compared;
};

inline constexpr Particular kParticulars[] = {
    {&Ui::TMonitorStd::DomainName, SettingsKey::kDomainName, true, Compared::DomainInfo},
    {&Ui::TMonitorStd::POP3Ip, SettingsKey::kPop3Ip, false, Compared::DomainInfo},
    {&Ui::TMonitorStd::SMTPIp, SettingsKey::kSmtpIp, false, Compared::DomainInfo},
    {&Ui::TMonitorStd::TestUser, SettingsKey::kTestUser, false, Compared::DomainInfo},
    {&Ui::TMonitorStd::TestPass, SettingsKey::kTestPass, true, Compared::DomainInfo},
    {&Ui::TMonitorStd::Email, SettingsKey::kEmail, true, Compared::Email},
    {&Ui::TMonitorStd::LinkMan, SettingsKey::kLinkMan, false, Compared::No},
    {&Ui::TMonitorStd::Qq, SettingsKey::kQq, false, Compared::No},
    {&Ui::TMonitorStd::Msn, SettingsKey::kMsn, false, Compared::No},
    {&Ui::TMonitorStd::Phone, SettingsKey::kPhone, false, Compared::No},
};
inline constexpr std::size_t kParticularCount = std::size(kParticulars);

// The check groups; also the order of their fields in the check request.
struct CheckGroup {
  QCheckBox* Ui::TMonitorStd::*control;
  const char* key;
};

inline constexpr CheckGroup kCheckGroups[] = {
    {&Ui::TMonitorStd::TestDNS, SettingsKey::kTestDns},   {&Ui::TMonitorStd::TestSMTP, SettingsKey::kTestSmtp},
    {&Ui::TMonitorStd::TestPOP3, SettingsKey::kTestPop3}, {&Ui::TMonitorStd::TestSend, SettingsKey::kTestSend},
    {&Ui::TMonitorStd::TestRecv, SettingsKey::kTestRecv},
};

}  // namespace FormSettings
