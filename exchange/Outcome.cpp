/*
 * Shows a service reply to the user, in a modeless window or a box, and reports whether it carried
 * an error.
 */
#include "exchange/Outcome.h"

#include "notes/notes.h"

void ShowOutcome(QWidget* owner, TNotesF* notes, const TStringList& reply) {
  const std::string value = GetValueByKey("OptMsg", reply);
  if (value == "waiting_for_checking" || value == "register_refused") {
    // With neither window present, the value goes to HintBox below.
    TNotesF* window = notes ? notes : NotesF;
    if (window) {
      window->SetNotice(HintText(value));
      // Modeless; a window already up keeps its place and stacking.
      window->show();
      // Clears only the minimised bit, so a maximised window stays maximised.
      if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
      return;
    }
  }
  HintBox(owner, value);
}

bool ServiceErrorShown(QWidget* owner, const TStringList& reply) {
  const std::string error = GetValueByKey("error", reply);
  if (error.empty()) return false;
  HintBox(owner, GetErrorKey(error));
  return true;
}
