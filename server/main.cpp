#include <iostream>
#include <string>
#include <vector>

#include "standin/Admin.h"

int main(int argc, char** argv) {
  return standin::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
