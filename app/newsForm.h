#pragma once
#include <QWidget>

#include "ui_newsForm.h"

// The news window: one box with the latest news item.
class TnewsF : public QWidget, public Ui::newsF {
  Q_OBJECT
 public:
  explicit TnewsF(QWidget* parent = nullptr);
};
