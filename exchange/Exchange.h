#pragma once
// The service exchange: one POST and its reply as lines.

#include <functional>
#include <stdexcept>
#include <string>

#include "common/StdComm.h"
#include "exchange/HttpClient.h"

// Logs "visit: " + url, posts body, and on 2xx fills lines with the trimmed
// reply split into lines, logs "Http response: \r\n" + text and returns true.
// On an HTTP error status logs "Http Error Message: \r\n" + body, leaves lines
// empty and returns false. A transport failure throws EHttpTransport.
// The transfer runs on the calling (GUI) thread, driven by a local event loop
// that keeps painting and timers going but excludes user input.
//
// One exchange at a time: a call made while another is under way (from a
// handler run during the wait) sends nothing, logs nothing and throws
// EExchangeBusy. Callers check ExchangeInProgress() first.
bool PostExchange(HttpClient& http, const std::string& url, const std::string& body,
                  TStringList& lines);

// The transfer of an exchange alone: http's Post, driven by the calling
// thread's event loop (user input excluded) when there is an application
// object on that thread, blocking otherwise. No log, no busy state.
HttpReply PostOnEventLoop(HttpClient& http, const std::string& url, const std::string& body);

class EExchangeBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True while an exchange is under way (windows refuse to close, no second one starts).
bool ExchangeInProgress();

// Lets user input through the wait of an exchange (off: none gets through).
// Whoever turns it on shows a modal window first, so that window is the only
// one input can reach. Takes effect at once, also in a wait under way.
void AllowInputDuringExchange(bool allow);
