#include "app/newsForm.h"

TnewsF::TnewsF(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowTitleHint | Qt::CustomizeWindowHint) {
  setupUi(this);
  setFixedSize(494, 349);
  // Closing hides it; it never keeps the program running.
  setAttribute(Qt::WA_QuitOnClose, false);
}
