#pragma once
// The maker's own particulars shown and linked by the program.
namespace Maker {
inline constexpr const char* kHomePage = "https://www.sorvane.example/";
inline constexpr const char* kHelpPage = "https://www.sorvane.example/help/pelto.html";
// Six service pages; the fifth is the download page of the version check.
inline constexpr const char* kServicePages[6] = {
    "https://www.sorvane.example/services/mailserver.html",
    "https://www.sorvane.example/services/antispam.html",
    "https://www.sorvane.example/services/hosting.html",
    "https://www.sorvane.example/services/monitoring.html",
    "https://www.sorvane.example/download.html",
    "https://www.sorvane.example/services/consulting.html",
};
inline constexpr const char* kDownloadPage = kServicePages[4];
inline constexpr const char* kFromQuery = "?From=Pelto";
}  // namespace Maker
