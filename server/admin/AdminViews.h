#pragma once
// The administration commands' views of the database (list, runs, report).

#include <ostream>
#include <string>

#include "server/store/Store.h"

namespace server {

// GBK bytes from a request, shown on one UTF-8 line.
std::string Show(const std::string& gbk);

int List(Store& store, std::ostream& out);
int ListRuns(Store& store, const std::string& id, std::ostream& out, std::ostream& err);
// which: a run number or "last".
int ShowReport(Store& store, const std::string& which, std::ostream& out, std::ostream& err);

}  // namespace server
