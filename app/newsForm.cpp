#include "app/newsForm.h"

#include "platform/Placement.h"

TnewsF::TnewsF(QWidget* parent)
    : QWidget(parent, WindowDecoration::kNews) {
  setupUi(this);
  setFixedSize(494, 349);
  // Closing hides it; it never keeps the program running.
  setAttribute(Qt::WA_QuitOnClose, false);
}
