#pragma once
// Keys of the settings file (section kSection) and the defaults a missing
// key reads as. Every reader and writer of a key names it from here.

namespace SettingsKey {

// The particulars of the application form.
inline constexpr const char* kDomainName = "domainname";
inline constexpr const char* kPop3Ip = "pop3ip";
inline constexpr const char* kSmtpIp = "smtpip";
inline constexpr const char* kTestUser = "testuser";
inline constexpr const char* kTestPass = "testpass";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kLinkMan = "linkman";
inline constexpr const char* kQq = "qq";
inline constexpr const char* kMsn = "msn";
inline constexpr const char* kPhone = "phone";

// The identifier the service gave, and the language of the texts.
inline constexpr const char* kServiceId = "serviceid";
inline constexpr const char* kLang = "lang";

// The check groups of the manual check.
inline constexpr const char* kTestDns = "TestDNS";
inline constexpr const char* kTestSmtp = "TestSMTP";
inline constexpr const char* kTestPop3 = "TestPOP3";
inline constexpr const char* kTestSend = "TestSend";
inline constexpr const char* kTestRecv = "TestRecv";
inline constexpr bool kTestDefault = true;

// The monitoring schedule.
inline constexpr const char* kEnable = "Enable";
inline constexpr bool kEnableDefault = true;
inline constexpr const char* kMethod = "Method";
inline constexpr int kMethodDay = 0;
inline constexpr int kMethodWeek = 1;
inline constexpr int kMethodDefault = kMethodDay;
inline constexpr const char* kDayTime = "DayTime";
inline constexpr int kDayTimeDefault = 7;
inline constexpr const char* kWeekTime = "WeekTime";
inline constexpr int kWeekTimeDefault = 7;
inline constexpr const char* kWeekDay = "WeekDay";
inline constexpr int kWeekDayDefault = 0;

// The support contacts the service last gave (scrambled).
inline constexpr const char* kSupportQq = "s_qq";
inline constexpr const char* kSupportMsn = "s_msn";
inline constexpr const char* kSupportEmail = "s_email";
inline constexpr const char* kSupportPhone = "s_phone";

// The last news shown in its own window.
inline constexpr const char* kNewsId = "NewsID";
inline constexpr const char* kNewsIdDefault = "0";

}  // namespace SettingsKey
