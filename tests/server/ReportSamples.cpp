// Writes the HTML part of a good and a failing monitoring report, Chinese and
// English, for scripts/render-report to show in a browser. The results are
// made up with the engine's own reason codes; the texts are the report's.
#include <fstream>
#include <iostream>

#include "server/report/Report.h"

using namespace server;
using checks::ItemId;
using checks::Verdict;

namespace {

// In seconds, so 86400 steps back one day. The text times in Context read eight hours ahead of it.
constexpr int64_t kFinished = 1797400800;  // 2026-12-16 06:00 UTC

// Builds one result in a single expression. The meaning of args depends on the code, so their
// order has to suit the report text for that code.
checks::ItemResult Item(ItemId id, Verdict v, std::string code, std::vector<std::string> args,
                        std::vector<checks::Figure> figures = {}) {
  checks::ItemResult r;
  r.id = id;
  r.verdict = v;
  r.code = std::move(code);
  r.args = std::move(args);
  r.figures = std::move(figures);
  return r;
}

// A run where each item passes. Failing and main replace entries by position, so inserting or
// reordering items here means adjusting those indexes too.
checks::RunResult Good() {
  checks::RunResult r;
  r.items = {
      Item(ItemId::DnsReverse, Verdict::Pass, "ptr.ok", {"203.0.113.10 -> mail.example.com"}),
      Item(ItemId::DnsMx, Verdict::Pass, "mx.ok", {"example.com", "10 mail.example.com"}),
      Item(ItemId::DnsSpf, Verdict::Pass, "spf.ok", {"example.com", "v=spf1 ip4:203.0.113.10 -all"}),
      Item(ItemId::DnsDmarc, Verdict::Pass, "dmarc.ok", {"example.com", "reject", "mailto:dmarc@example.com"}),
      Item(ItemId::SmtpResolve, Verdict::Pass, "host.ok", {"mail.example.com", "203.0.113.10"}),
      Item(ItemId::SmtpConnect, Verdict::Pass, "smtp.connect.ok", {"mail.example.com", "41", "587", "STARTTLS"}),
      Item(ItemId::SmtpAuth, Verdict::Pass, "auth.ok", {"tester@example.com", "mail.example.com", "587", "STARTTLS"}),
      Item(ItemId::SmtpSecurity, Verdict::Pass, "security.ok", {"mail.example.com", "2027-03-01", "mail.example.com"},
           {{"cert_end", "mail.example.com 2027-03-01"}, {"cert_end", "mx2.example.com 2027-02-11"}}),
      Item(ItemId::SmtpTls, Verdict::Pass, "tls.quality_ok", {"mail.example.com:25, mail.example.com:587"}),
      Item(ItemId::Pop3Resolve, Verdict::Pass, "host.ok", {"mail.example.com", "203.0.113.10"}),
      Item(ItemId::Pop3Connect, Verdict::Pass, "pop3.ok", {"mail.example.com", "tester@example.com", "995", "implicit TLS"}),
      Item(ItemId::SendInternal, Verdict::Pass, "send.ok", {"tester@example.com", "mail.example.com"}),
      Item(ItemId::SendExternal, Verdict::Pass, "arrived", {"probe@probe.example.net", "2"}, {{"delivery_ms", "1800"}}),
      Item(ItemId::RecvExternal, Verdict::Pass, "arrived", {"tester@example.com", "1"}, {{"delivery_ms", "900"}}),
  };
  // Set by hand, here and in Failing; nothing in these samples derives it from the items.
  r.overall = Verdict::Pass;
  return r;
}

// Starts from the good run and swaps in an SPF failure, a denied login, a certificate close to its
// end and a slow delivery. Each replacement keeps the id of the item it replaces.
checks::RunResult Failing() {
  checks::RunResult r = Good();
  r.items[2] = Item(ItemId::DnsSpf, Verdict::Fail, "spf.none", {"example.com"});
  // The server's reply holds markup, so the page shows in a browser whether such text is displayed
  // or interpreted.
  r.items[6] = Item(ItemId::SmtpAuth, Verdict::Fail, "auth.denied",
                    {"mail.example.com", "535 5.7.8 <b>Error</b>: authentication failed <script>alert(1)</script>"});
  r.items[7] = Item(ItemId::SmtpSecurity, Verdict::Warning, "tls.expiring", {"mail.example.com", "2026-12-20", "3"},
                    {{"cert_end", "mail.example.com 2026-12-20"}, {"cert_end", "mx2.example.com 2027-02-11"}});
  r.items[13] = Item(ItemId::RecvExternal, Verdict::Pass, "arrived", {"tester@example.com", "14"}, {{"delivery_ms", "14200"}});
  r.overall = Verdict::Fail;
  return r;
}

// Wraps a run in the surroundings a report needs: the run before it, one day earlier, and 29 daily
// runs for the history. Both take their set of items from previous.
RunContext Context(const checks::RunResult& previous, bool failingWeek) {
  RunContext ctx;
  ctx.run.id = 31;
  ctx.run.serviceId = "SVK7M2Q9X4T8B3N6W5R2J8";
  ctx.run.kind = "monitor";
  ctx.run.finishedAt = kFinished;
  ctx.service.particulars.domain = "example.com";
  ctx.startedText = "2026-12-16 13:59:31";
  ctx.finishedText = "2026-12-16 14:00:02";
  PastRun prev{30, kFinished - 86400, {}};
  for (const checks::ItemResult& it : previous.items) {
    std::string figures;
    // Past figures are text, one name=value line each, such as "delivery_ms=900"; repeated names
    // like cert_end give repeated lines.
    for (const checks::Figure& f : it.figures) figures += f.name + "=" + f.value + "\n";
    prev.items.push_back({checks::ItemKey(it.id), checks::VerdictKey(it.verdict), it.code, figures});
  }
  ctx.previous = prev;
  for (int i = 0; i < 29; ++i) {
    // Oldest first: i = 0 is run 1, 29 days back, and i = 28 is run 29, one day back.
    PastRun run{i + 1, kFinished - (29 - i) * 86400, {}};
    for (const checks::ItemResult& it : previous.items) {
      std::string v = "pass";
      // A few blemishes make the history worth looking at: slow receiving 23 and 22 days back, a
      // failed connection 17 days back.
      if (it.id == ItemId::RecvExternal && (i == 6 || i == 7)) v = "warning";
      if (it.id == ItemId::SmtpConnect && i == 12) v = "fail";
      // The last three days, i = 26 to 28, so the SPF failure looks like a lasting one.
      if (failingWeek && it.id == ItemId::DnsSpf && i > 25) v = "fail";
      run.items.push_back({checks::ItemKey(it.id), v, "", ""});
    }
    ctx.history.push_back(run);
  }
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  struct Sample {
    const char* name;
    checks::RunResult result;
    bool failingWeek;
  } samples[] = {{"good", Good(), false}, {"failing", Failing(), true}};
  for (const Sample& s : samples) {
    checks::RunResult previous = Good();
    // SPF had already failed the day before with the same code, so the failing sample holds an old
    // problem beside the new ones. The good sample is compared with an identical run.
    if (s.failingWeek) previous.items[2] = Item(ItemId::DnsSpf, Verdict::Fail, "spf.none", {"example.com"});
    for (auto [lang, suffix] : {std::pair{checks::Language::Chinese, "zh"}, std::pair{checks::Language::English, "en"}}) {
      std::string path = dir + "/" + s.name + "-" + suffix + ".html";
      // The stream is a temporary, closed at the end of this statement, so the file is written out
      // before its path is printed.
      std::ofstream(path) << ComposeReportHtml(Context(previous, s.failingWeek), s.result, lang);
      std::cout << path << "\n";
    }
  }
  return 0;
}
