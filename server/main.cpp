#include <iostream>
#include <string>
#include <vector>

#include "server/Admin.h"

int main(int argc, char** argv) {
  return server::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
