#pragma once
// The server's command line: "serve" and the administration commands that
// work on the same database (list, approve, refuse, news, offer-version,
// contacts, run-monitoring).

#include <ostream>
#include <string>
#include <vector>

namespace server {

// Runs one command line (without the program name); returns the exit status.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Turns the two characters "\n" of a command-line argument into line ends.
std::string UnescapeNewlines(const std::string& text);

}  // namespace server
