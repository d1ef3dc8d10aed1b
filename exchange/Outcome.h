#pragma once
#include "common/StdComm.h"

class QWidget;
class TNotesF;

// "waiting_for_checking" and "register_refused" go to the notice window
// (modeless); every other "OptMsg" value, the empty one too, to HintBox.
void ShowOutcome(QWidget* owner, TNotesF* notes, const TStringList& reply);

// Error convention: shows the head of a non-empty "error" and returns true
// when the operation must end.
bool ServiceErrorShown(QWidget* owner, const TStringList& reply);
