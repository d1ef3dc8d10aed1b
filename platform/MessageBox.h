#pragma once
// The one seam every message box goes through. Production shows a
// QMessageBox; tests install a hook that records the request and answers.

#include <QString>
#include <functional>
#include <string>

class QWidget;

class MessageBox {
 public:
  enum class Kind { Information, YesNo, Error };
  enum class Answer { Ok, Yes, No };

  struct Request {
    Kind kind;
    QString caption;
    QString text;
    QWidget* owner;  // nullptr: no owner window
  };
  using Hook = std::function<Answer(const Request&)>;

  // Texts are GBK bytes.
  static Answer Show(QWidget* owner, Kind kind, const std::string& text, const std::string& caption);
  static Answer Show(const Request& request);

  static void SetHook(Hook hook);  // empty hook: real boxes again
};
