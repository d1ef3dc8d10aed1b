// sorvane-check: the check engine from the command line.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "checks/cli/Options.h"
#include "checks/cli/Tools.h"
#include "checks/cli/Table.h"
#include "checks/Dns.h"
#include "checks/Validate.h"

int main(int argc, char** argv) {
  using namespace checks;
  if (argc > 1 && std::string(argv[1]) == "spf") return cli::SpfCommand(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "dkim") return cli::DkimCommand(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "dmarc") return cli::DmarcCommand(argc - 1, argv + 1);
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
  if (CheckParticulars(o.particulars)) {
    std::fprintf(stderr, "sorvane-check: the test account's password holds control characters\n");
    return 2;
  }
  // Receiving servers judge the EHLO name: one that does not resolve makes
  // the checks look like a spammer's.
  {
    Resolver dns(o.settings.resolver, o.settings.resolverPort, std::chrono::seconds(3),
                 std::chrono::steady_clock::now() + std::chrono::seconds(3));
    if (dns.LookupAddresses(o.settings.heloName).records.empty()) {
      std::fprintf(stderr,
                   "sorvane-check: warning: the EHLO name %s does not resolve; servers may refuse or distrust the "
                   "checks (give this machine's name with --helo)\n",
                   o.settings.heloName.c_str());
    }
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
  if (run.overall == Verdict::Fail) return 1;
  return run.incomplete ? 3 : 0;
}
