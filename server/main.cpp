/*
 * Sets up logging before running the command line, whose result is the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "server/admin/Admin.h"
#include "server/Log.h"

int main(int argc, char** argv) {
  server::InstallLogStreams();
  return server::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
