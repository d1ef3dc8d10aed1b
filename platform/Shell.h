#pragma once
// The desktop shell's open operation (verb, file, parameters, directory,
// show mode). Production hands the link to the desktop's handler, never to a
// command shell; tests install a hook that records requests.

#include <functional>
#include <optional>
#include <string>

class QWidget;

class Shell {
 public:
  enum class ShowMode { Hidden = 0, Maximized = 3 };

  struct Request {
    std::string verb;
    std::string file;
    std::optional<std::string> parameters;  // nullopt: none given
    std::optional<std::string> directory;   // nullopt: none given; "" : empty
    ShowMode show;
  };
  using Hook = std::function<void(QWidget* owner, const Request&)>;

  static void Open(QWidget* owner, const Request& request);
  static void SetHook(Hook hook);

  // The link a request stands for ("IEXPLORE.EXE" passes its parameters on);
  // empty when the link's scheme is not one the program may open.
  static std::string LinkOf(const Request& request);
};
