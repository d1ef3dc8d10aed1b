#pragma once
#include <QWidget>
#include <string>

#include "ui_notes.h"

// Notice window: a pending or refused application with the support hotlines.
// Given the main window as parent it is a secondary window of it: kept above
// it by the window manager, no task-bar entry of its own, never modal.
class TNotesF : public QWidget, public Ui::TNotesF {
  Q_OBJECT
 public:
  explicit TNotesF(QWidget* parent = nullptr);

  // text is GBK. Fills infor and the three hotlines; does not show the window.
  void SetNotice(const std::string& text);

 public slots:
  void knownClick();
  void qqClick();
  void msnClick();
};

// The one notice window of the run.
extern TNotesF* NotesF;
