/*
 * Renders the results of a run as text: a progress line for each item, an aligned table, or JSON.
 * The callers get strings and do the printing. Table measures the columns first and then pads to
 * them, counting terminal columns through DisplayWidth, since Chinese text takes more room than
 * its character count. JSON is put together by hand, so each string value has to pass through
 * Quote; JsonString offers the same quoting to the subcommands.
 */
#include "checks/cli/Table.h"

#include <cstdio>
#include <ctime>

namespace checks::cli {

namespace {

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a verdict is added.
const char* Color(Verdict v) {
  switch (v) {
    case Verdict::Pass: return "\033[32m";
    case Verdict::Warning: return "\033[33m";
    case Verdict::Fail: return "\033[31m";
    case Verdict::NotRun: return "\033[90m";
  }
  return "";
}

std::string Pad(const std::string& s, size_t width) {
  size_t w = DisplayWidth(s);
  return s + std::string(w < width ? width - w : 0, ' ');
}

// Pads before it colours, because DisplayWidth would count the characters of the escape sequence
// as columns. This function hides the enum of the same name for plain use further down, but
// `Verdict::NotRun` still finds the enum, since lookup before `::` ignores functions.
std::string Verdict(const ItemResult& r, Language lang, bool color, size_t width) {
  std::string v = Pad(VerdictTitle(r.verdict, lang), width);
  return color ? Color(r.verdict) + v + "\033[0m" : v;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Quote(const std::string& s) { return "\"" + Escape(s) + "\""; }

std::string Iso(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, which is what the literal Z in the format states.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string JsonString(const std::string& s) { return Quote(s); }

size_t DisplayWidth(const std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (len > 1) {
      // Masks the length bits off the first byte and adds six bits from each byte after it. For E4
      // B8 AD the length is 3, the first byte leaves 4, and the rest make it 0x4E2D, which lies in
      // 0x2e80..0xa4cf and counts as two columns. The loop also stops at the end of the string, so
      // a cut sequence is not read past it.
      cp = c & (0xff >> (len + 1));
      for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    w += (cp >= 0x1100 && (cp <= 0x115f || (cp >= 0x2e80 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) ||
                           (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) ||
                           (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6)))
             ? 2
             : 1;
    i += len;
  }
  return w;
}

std::string ProgressLine(const ItemResult& r, Language lang, bool color) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%6.1fs", r.elapsed.count() / 1000.0);
  // The width is fixed at 8 because the other items' verdicts are not known yet; Table can measure
  // them all.
  return "[" + Verdict(r, lang, color, 8) + "] " + ms + "  " + ItemTitle(r.id, lang) + ": " + Reason(r, lang) + "\n";
}

std::string Table(const RunResult& run, Language lang, bool color) {
  size_t titleW = 0, verdictW = 0;
  for (const auto& r : run.items) {
    titleW = std::max(titleW, DisplayWidth(ItemTitle(r.id, lang)));
    verdictW = std::max(verdictW, DisplayWidth(VerdictTitle(r.verdict, lang)));
  }
  std::string out;
  for (const auto& r : run.items) {
    out += Pad(ItemTitle(r.id, lang), titleW) + "  " + Verdict(r, lang, color, verdictW) + "  " + Reason(r, lang) + "\n";
    std::string advice = Advice(r, lang);
    if (!advice.empty() && r.verdict != Verdict::NotRun) {
      // The 4 stands for the two gaps of two spaces, so the advice starts under the reason: widths
      // 10 and 7 give an indent of 21.
      out += std::string(titleW + verdictW + 4, ' ') + "-> " + advice + "\n";
    }
    // What was seen on each host, port and TLS mode.
    for (const auto& f : r.figures) {
      // Other figures appear in the JSON only.
      if (f.name == "submission" || f.name == "mx_check") out += std::string(titleW + verdictW + 4, ' ') + "· " + f.value + "\n";
    }
  }
  if (run.incomplete) {
    out += lang == Language::Chinese ? "\n检测未完成：总时间已用完。\n" : "\nIncomplete: the run's time ran out.\n";
  }
  out += "\n" + std::string(lang == Language::Chinese ? "总体结果：" : "Overall: ");
  // A stand-alone item that carries just the verdict, the one field Verdict() reads. Width 0 means
  // no padding.
  ItemResult overall;
  overall.verdict = run.overall;
  out += Verdict(overall, lang, color, 0) + "\n";
  return out;
}

// Takes no language: both reasons are written out, so the output does not vary with --lang.
std::string Json(const RunResult& run, const Particulars& p) {
  std::string out = "{\n  \"domain\": " + Quote(p.domain) + ",\n  \"overall\": " + Quote(VerdictKey(run.overall)) +
                    ",\n  \"incomplete\": " + (run.incomplete ? "true" : "false") +
                    ",\n  \"started\": " + Quote(Iso(run.started)) + ",\n  \"finished\": " + Quote(Iso(run.finished)) +
                    ",\n  \"items\": [";
  for (size_t i = 0; i < run.items.size(); ++i) {
    const auto& r = run.items[i];
    out += i ? ",\n    {" : "\n    {";
    out += "\"item\": " + Quote(ItemKey(r.id)) + ", \"group\": " + Quote(GroupKey(GroupOf(r.id))) +
           ", \"verdict\": " + Quote(VerdictKey(r.verdict)) + ", \"code\": " + Quote(r.code) + ", \"args\": [";
    for (size_t k = 0; k < r.args.size(); ++k) out += (k ? ", " : "") + Quote(r.args[k]);
    out += "], \"reason\": " + Quote(Reason(r, Language::English)) +
           ", \"reason_zh\": " + Quote(Reason(r, Language::Chinese)) +
           ", \"elapsed_ms\": " + std::to_string(r.elapsed.count()) + ", \"figures\": [";
    // A list: a name may come more than once (one "address" per address).
    for (size_t k = 0; k < r.figures.size(); ++k) {
      out += std::string(k ? ", " : "") + "{\"name\": " + Quote(r.figures[k].name) +
             ", \"value\": " + Quote(r.figures[k].value) + "}";
    }
    out += "], \"transcript\": " + Quote(r.transcript) + "}";
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace checks::cli
