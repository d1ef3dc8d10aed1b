#pragma once
// What sorvane-check prints: a progress line per item, the table, JSON.

#include <string>

#include "checks/Engine.h"

namespace checks::cli {

std::string ProgressLine(const ItemResult& r, Language lang, bool color);
std::string Table(const RunResult& run, Language lang, bool color);
std::string Json(const RunResult& run, const Particulars& p);

// A JSON string literal of `s`.
std::string JsonString(const std::string& s);

// Columns on a terminal: CJK characters take two.
size_t DisplayWidth(const std::string& utf8);

}  // namespace checks::cli
