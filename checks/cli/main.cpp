// sorvane-check: the check engine from the command line.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "checks/cli/Options.h"
#include "checks/cli/Table.h"

int main(int argc, char** argv) {
  using namespace checks;
  cli::Options o;
  std::string error;
  if (!cli::Parse(argc, argv, o, error)) {
    if (error == "help") {
      std::fputs(cli::Usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "sorvane-check: %s\n(see sorvane-check --help)\n", error.c_str());
    return 2;
  }
  if (!cli::ReadSecrets(o, error)) {
    std::fprintf(stderr, "sorvane-check: %s\n", error.c_str());
    return 2;
  }
  bool color = o.color == -1 ? isatty(STDOUT_FILENO) != 0 : o.color == 1;
  bool progressColor = o.color == -1 ? isatty(STDERR_FILENO) != 0 : o.color == 1;
  Progress progress;
  if (!o.quiet) {
    progress = [&](const ItemResult& r) {
      std::fputs(cli::ProgressLine(r, o.lang, progressColor).c_str(), stderr);
      std::fflush(stderr);
    };
  }
  RunResult run = Run(o.particulars, o.groups, o.settings, progress);
  if (o.json) {
    std::fputs(cli::Json(run, o.particulars).c_str(), stdout);
  } else {
    if (!o.quiet) std::fputs("\n", stderr);
    std::fputs(cli::Table(run, o.lang, color).c_str(), stdout);
  }
  return run.overall == Verdict::Fail ? 1 : 0;
}
