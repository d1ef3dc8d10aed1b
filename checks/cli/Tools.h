#pragma once
// sorvane-check's tools for administrators: spf, dkim, dmarc (their usage
// texts are in Tools.cpp).

namespace checks::cli {

int SpfCommand(int argc, char** argv);
int DkimCommand(int argc, char** argv);
int DmarcCommand(int argc, char** argv);

}  // namespace checks::cli
