#pragma once
// Priorities of the log lines. A line written to the server's output may
// begin with one of the markers below; the process's streams take it off and,
// when the output is the journal's (JOURNAL_STREAM names it, as systemd sets
// it), put the "<N>" that journald reads in front of every line. Lines of
// stdout are information and of stderr errors unless marked otherwise; debug
// lines are dropped unless debug is on.

#include <string>

namespace server {

inline constexpr const char* kLogError = "<3>";
inline constexpr const char* kLogWarning = "<4>";
inline constexpr const char* kLogInfo = "<6>";
inline constexpr const char* kLogDebug = "<7>";

// Puts line filters on std::cout and std::cerr; once, at the start of main.
void InstallLogStreams();

void SetLogDebug(bool on);
bool LogDebug();

// True when fd is the stream JOURNAL_STREAM ("device:inode") names.
bool IsJournalStream(int fd, const char* journalStream);

}  // namespace server
