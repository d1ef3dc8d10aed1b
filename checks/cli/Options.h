#pragma once
// The command line of sorvane-check.

#include <string>

#include "checks/Engine.h"

namespace checks::cli {

struct Options {
  Particulars particulars;
  Groups groups;
  Settings settings;
  std::string passwordFile;       // else asked for on the terminal (or read from stdin)
  std::string probePasswordFile;
  bool json = false;
  bool quiet = false;
  int color = -1;                 // -1: when stdout is a terminal
  Language lang = Language::English;
};

// Fills `o` from argv; false with a message in `error` (or "help" for --help).
bool Parse(int argc, char** argv, Options& o, std::string& error);
std::string Usage();

// "127.0.77.53", "127.0.77.53:5353", "[::1]:53": an address and a port.
bool ParseResolver(const std::string& arg, std::string& host, uint16_t& port);

// Reads the secrets named by the options; false with a message.
bool ReadSecrets(Options& o, std::string& error);

}  // namespace checks::cli
