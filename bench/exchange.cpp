// One exchange with the service, timed.
//
//   sorvane-bench-exchange settings --service-id ID --domain D
//       writes ./velmar.ini so that a start makes all three start-up exchanges
//   sorvane-bench-exchange loop --url URL --body BODY [--runs N] [--warmup W] [--samples FILE] [--direct 1]
//       creates the main window in the working folder (its own start-up
//       included), then times N calls of its getHTTPPostResp after W untimed
//       ones; prints the median in milliseconds, the samples go to FILE.
//       --direct 1 times the window's HttpClient::Post instead: the transfer
//       alone (blocking), without the event loop, the log and the split
//   sorvane-bench-exchange once --url URL --body BODY
//       a whole process around one exchange: the least application object
//       the exchange needs, the log, one PostExchange

#include <QApplication>
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/mainstd.h"
#include "common/StdComm.h"
#include "log/uLogFile.h"
#include "platform/IniFile.h"
#include "platform/MessageBox.h"
#include "exchange/Exchange.h"

namespace {

int Usage() {
  std::cerr << "usage: sorvane-bench-exchange settings --service-id ID --domain D\n"
               "       sorvane-bench-exchange loop --url URL --body BODY [--runs N] [--warmup W] [--samples FILE] [--direct 1]\n"
               "       sorvane-bench-exchange once --url URL --body BODY\n";
  return 2;
}

int Settings(const std::map<std::string, std::string>& o) {
  if (!o.count("--service-id") || !o.count("--domain")) return Usage();
  TIniFile ini(kCfgFileName);
  ini.WriteString(kSection, "serviceid", EncodeStr(o.at("--service-id")));
  ini.WriteString(kSection, "domainname", EncodeStr(o.at("--domain")));
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

int Loop(int& argc, char** argv, const std::map<std::string, std::string>& o) {
  if (!o.count("--url") || !o.count("--body")) return Usage();
  const int runs = o.count("--runs") ? std::stoi(o.at("--runs")) : 300;
  const int warmup = o.count("--warmup") ? std::stoi(o.at("--warmup")) : 10;
  if (runs < 1 || warmup < 0) return Usage();
  const std::string url = o.at("--url");
  const std::string body = o.at("--body");
  const bool direct = o.count("--direct") && o.at("--direct") == "1";

  int boxes = 0;
  MessageBox::SetHook([&boxes](const MessageBox::Request& r) {
    ++boxes;
    std::cerr << "sorvane-bench-exchange: message box: " << r.text.toStdString() << "\n";
    return r.kind == MessageBox::Kind::YesNo ? MessageBox::Answer::No : MessageBox::Answer::Ok;
  });
  ServiceEndpoint = url;
  QApplication app(argc, argv);
  TMonitorStd window;

  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(runs));
  TStringList lines;
  for (int i = 0; i < warmup + runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bool ok;
    if (direct) {
      const HttpReply reply = window.http.Post(url, body);
      ok = reply.status >= 200 && reply.status <= 299;
      lines.assign(1, reply.body);
    } else {
      ok = window.getHTTPPostResp(window.http, url, body, lines);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!ok || lines.empty()) {
      std::cerr << "sorvane-bench-exchange: the service did not answer with a reply\n";
      return 1;
    }
    if (i >= warmup) samples.push_back(took.count());
  }
  if (boxes > 0) return 4;

  if (o.count("--samples")) {
    std::ofstream out(o.at("--samples"));
    for (double s : samples) out << s << "\n";
  }
  std::cout << "median_ms " << Percentile(samples, 0.5) << "\n"
            << "p10_ms " << Percentile(samples, 0.1) << "\n"
            << "p90_ms " << Percentile(samples, 0.9) << "\n";
  return 0;
}

int Once(int& argc, char** argv, const std::map<std::string, std::string>& o) {
  if (!o.count("--url") || !o.count("--body")) return Usage();
  QCoreApplication app(argc, argv);
  AppLog = new TLogFile;
  AppLog->SetPrefix("Pelto");
  int rc = 0;
  {
    HttpClient http;
    TStringList lines;
    try {
      rc = PostExchange(http, o.at("--url"), o.at("--body"), lines) && !lines.empty() ? 0 : 1;
    } catch (const std::exception& e) {
      std::cerr << "sorvane-bench-exchange: " << e.what() << "\n";
      rc = 1;
    }
  }
  delete AppLog;
  AppLog = nullptr;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    options[argv[i]] = argv[i + 1];
  }
  try {
    if (mode == "settings") return Settings(options);
    if (mode == "loop") return Loop(argc, argv, options);
    if (mode == "once") return Once(argc, argv, options);
  } catch (const std::exception& e) {
    std::cerr << "sorvane-bench-exchange: " << e.what() << "\n";
    return 1;
  }
  return Usage();
}
