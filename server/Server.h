#pragma once
// The HTTP side of the stand-in: POST /Test/kt_pelto.php on a loopback
// address, answering with the Service's key=value lines.

#include <ostream>
#include <string>

namespace standin {

inline constexpr const char* kScriptPath = "/Test/kt_pelto.php";

// Exit statuses of the program.
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitPortTaken = 3 };

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8780;  // 0: any free port (the line "listening on ..." names it)
  bool allowRemote = false;
  bool approveAll = false;
  std::string db = "standin.db";
};

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

// Serves until SIGINT or SIGTERM; returns an ExitCode. Prints
// "listening on http://<host>:<port>/Test/kt_pelto.php" once bound, then a
// line per request.
int Serve(const ServeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace standin
