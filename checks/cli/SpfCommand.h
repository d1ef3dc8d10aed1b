#pragma once
// sorvane-check spf ...: see SpfCommand.cpp's usage text.

namespace checks::cli {

int SpfCommand(int argc, char** argv);

}  // namespace checks::cli
