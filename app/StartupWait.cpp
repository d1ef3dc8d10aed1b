#include "app/StartupWait.h"

#include "platform/Placement.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

#include "common/StdComm.h"
#include "platform/Gbk.h"
#include "exchange/Exchange.h"
#include "exchange/HttpClient.h"

StartupWait::StartupWait(QWidget* owner, HttpClient& http) : owner_(owner), http_(http) {
  delay_.setSingleShot(true);
  delay_.setInterval(kDelayMs);
  // Timers keep running while an exchange waits for its reply.
  connect(&delay_, &QTimer::timeout, this, &StartupWait::ShowWindow);
  delay_.start();
}

StartupWait::~StartupWait() {
  Pause();
  delete window_;
}

void StartupWait::Pause() {
  delay_.stop();
  if (window_) window_->hide();
  AllowInputDuringExchange(false);
}

void StartupWait::Resume() {
  if (!cancelled_) delay_.start();
}

void StartupWait::ShowWindow() {
  if (cancelled_) return;
  if (!window_) {
    window_ = new QDialog(owner_, WindowDecoration::kWaiting);
    window_->setObjectName("ConnectingWindow");
    window_->setWindowTitle(GbkToQString(AppProductName));
    // While it is up, the exchange's wait lets input through; being modal,
    // this window is the only one that can take it.
    window_->setWindowModality(Qt::ApplicationModal);
    auto* product = new QLabel(GbkToQString(AppProductName), window_);
    product->setObjectName("product");
    product->setTextFormat(Qt::PlainText);
    QFont bold = product->font();
    bold.setBold(true);
    product->setFont(bold);
    auto* text = new QLabel(GbkToQString(HintText("connecting_to_service")), window_);
    text->setObjectName("text");
    text->setTextFormat(Qt::PlainText);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, window_);
    auto* layout = new QVBoxLayout(window_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);
    layout->addWidget(product);
    layout->addWidget(text);
    layout->addWidget(buttons);
    // Wide enough for the product name in the title bar too.
    text->setMinimumWidth(280);
    // Cancel, Esc and the close box all cancel.
    connect(buttons, &QDialogButtonBox::rejected, window_, &QDialog::reject);
    connect(window_, &QDialog::rejected, this, &StartupWait::Cancel);
  }
  window_->show();
  AllowInputDuringExchange(true);
}

void StartupWait::Cancel() {
  cancelled_ = true;
  delay_.stop();
  http_.Cancel();
  if (window_) window_->hide();
  AllowInputDuringExchange(false);
}
