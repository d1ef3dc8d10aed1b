#pragma once
// The general error report: an error box with the stop icon, the failure's
// text and the application title as caption; the program then goes on.

#include <QObject>
#include <QString>
#include <exception>
#include <string>
#include <utility>

namespace ErrorReport {
// The caption of the error report until the program sets another.
inline constexpr const char* kApplicationTitle = "Sorvane 标准版";  // UTF-8
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// Text is GBK bytes (exception messages).
void Show(const std::string& text);

// Runs a handler; an exception leaving it reaches the report.
template <class F>
void Guarded(F&& handler) {
  try {
    std::forward<F>(handler)();
  } catch (const std::exception& e) {
    Show(e.what());
  } catch (...) {
    Show("Unknown exception");
  }
}

// Connects a signal to a handler of form, run behind the report.
template <class Form, class Sender, class Signal>
void Bind(Form* form, Sender* sender, Signal signal, void (Form::*handler)()) {
  QObject::connect(sender, signal, form, [form, handler] { Guarded([&] { (form->*handler)(); }); });
}
}  // namespace ErrorReport
