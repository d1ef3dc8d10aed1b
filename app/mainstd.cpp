#include "app/mainstd.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPalette>
#include <QProxyStyle>
#include <QScreen>
#include <QVariant>
#include <algorithm>
#include <utility>

#include "app/FormSettings.h"
#include "log/uLogFile.h"
#include "platform/ErrorReport.h"
#include "platform/Gbk.h"
#include "platform/Placement.h"
#include "exchange/Exchange.h"

namespace {

using ErrorReport::Bind;

// Sizes each label to its text. Measuring a text is the costly part, so it
// happens once per text: a label keeps the text and font it was last sized
// for, and one on a page out of view waits until that page is shown.
void FitLabels(QWidget* container, Qt::FindChildOption depth) {
  static const char* const kFittedText = "fittedText";
  static const char* const kFittedFont = "fittedFont";
  for (QLabel* label : container->findChildren<QLabel*>(QString(), depth)) {
    if (!label->isVisibleTo(label->window())) continue;
    const QVariant text = label->property(kFittedText);
    if (text.isValid() && text.toString() == label->text() &&
        label->property(kFittedFont).value<QFont>() == label->font())
      continue;
    label->adjustSize();
    label->setProperty(kFittedText, label->text());
    label->setProperty(kFittedFont, label->font());
  }
}

// Labels size themselves to their text, whoever sets it: a label whose text
// changes asks its container for a new layout, and a container that comes into
// view refits what changed while it was hidden.
class LabelFitter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
      if (auto* container = qobject_cast<QWidget*>(watched)) FitLabels(container, Qt::FindDirectChildrenOnly);
    }
    return false;
  }
};

// Colour and weight are the only things a label changes; family and size
// come from the form. (A style sheet on a control would cut it off from the
// form's font.)
void PaintRed(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Qt::red);
  label->setPalette(palette);
}

// Hidden text shows as asterisks whatever the desktop style draws.
class AsteriskStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// The name a screen reader speaks for an input: the caption beside it, without
// its closing colon or the blanks that spread a short caption out ("联  系  人").
QString CaptionName(QString caption) {
  caption.remove(u'&');
  caption = caption.trimmed();
  while (caption.endsWith(u':') || caption.endsWith(u'\uff1a')) caption.chop(1);
  QString name;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    const bool blank = caption[i].isSpace();
    if (blank && i > 0 && caption[i - 1].unicode() > 0x7F) {
      qsizetype next = i;
      while (next < caption.size() && caption[next].isSpace()) ++next;
      if (next < caption.size() && caption[next].unicode() > 0x7F) {
        i = next - 1;
        continue;
      }
    }
    name += caption[i];
  }
  return name.trimmed();
}

void CentreOnScreen(QWidget* window) {
  const QRect area = ScreenArea(window);
  if (area.isValid()) CentreIn(window, area);
}

}  // namespace

TMonitorStd::TMonitorStd(QWidget* parent) : QMainWindow(parent) {
  setupUi(this);
  for (QLabel* label : {Label33, Label34, Label35, Label21, Label22, Label23}) PaintRed(label);
  auto* asterisks = new AsteriskStyle;
  asterisks->setParent(this);
  TestPass->setStyle(asterisks);
  NameInputs();
  setWindowFlags(WindowDecoration::kMain);
  // The pages take the whole client area below the menu; the window keeps that size.
  Pages->setFixedSize(636, 386);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  layout()->activate();

  auto* fitter = new LabelFitter(this);
  for (QWidget* container : {static_cast<QWidget*>(PageInfo), static_cast<QWidget*>(PageCheck),
                             static_cast<QWidget*>(PageMonitor), static_cast<QWidget*>(PageAbout),
                             static_cast<QWidget*>(GroupBox1), static_cast<QWidget*>(GroupBox2)}) {
    container->installEventFilter(fitter);
  }
  FitLabels(this, Qt::FindChildrenRecursively);

  ConnectHandlers();
  // Placed before creation runs: boxes it shows are centred over their owner.
  CentreOnScreen(this);
  ErrorReport::Guarded([this] { FormCreate(); });
  FitLabels(this, Qt::FindChildrenRecursively);
}

TMonitorStd::~TMonitorStd() { FormDestroy(); }

void TMonitorStd::ConnectHandlers() {
  for (QLineEdit* edit : {DomainName, SMTPIp, POP3Ip, TestUser, TestPass, Email, LinkMan, Qq, Msn, Phone}) {
    connect(edit, &QLineEdit::textEdited, edit, [edit] {
      edit->setMaxLength(std::max<int>(kTypingLimit, static_cast<int>(edit->text().size())));
    });
  }

  Bind(this, N2, &QAction::triggered, &TMonitorStd::N2Click);
  Bind(this, N5, &QAction::triggered, &TMonitorStd::N5Click);
  Bind(this, V101, &QAction::triggered, &TMonitorStd::V101Click);
  Bind(this, N4, &QAction::triggered, &TMonitorStd::N4Click);
  Bind(this, N7, &QAction::triggered, &TMonitorStd::N7Click);
  Bind(this, N8, &QAction::triggered, &TMonitorStd::Label57Click);
  Bind(this, N9, &QAction::triggered, &TMonitorStd::SupportClick);
  Bind(this, N10, &QAction::triggered, &TMonitorStd::Help);
  Bind(this, N11, &QAction::triggered, &TMonitorStd::N11Click);

  Bind(this, SaveInfo, &QPushButton::clicked, &TMonitorStd::SaveInfoClick);
  Bind(this, StartCheck, &QPushButton::clicked, &TMonitorStd::StartCheckClick);
  Bind(this, SaveMonitor, &QPushButton::clicked, &TMonitorStd::SaveMonitorClick);
  Bind(this, QuitBnt, &QPushButton::clicked, &TMonitorStd::QuitBntClick);
  for (QPushButton* help : {HelpInfo, Button4, Button10, Button8}) {
    Bind(this, help, &QPushButton::clicked, &TMonitorStd::Help);
  }
  // Also when creation sets the box from the settings.
  Bind(this, EnableMonitor, &QCheckBox::toggled, &TMonitorStd::EnableMonitorClick);

  Bind(this, WebSite1, &TLinkLabel::clicked, &TMonitorStd::WebSite1Click);
  Bind(this, Label51, &TLinkLabel::clicked, &TMonitorStd::Label51Click);
  Bind(this, Label52, &TLinkLabel::clicked, &TMonitorStd::Label52Click);
  Bind(this, Label53, &TLinkLabel::clicked, &TMonitorStd::Label53Click);
  Bind(this, Label54, &TLinkLabel::clicked, &TMonitorStd::Label54Click);
  Bind(this, Label55, &TLinkLabel::clicked, &TMonitorStd::Label55Click);
  Bind(this, Label56, &TLinkLabel::clicked, &TMonitorStd::Label56Click);
  Bind(this, Label57, &TLinkLabel::clicked, &TMonitorStd::Label57Click);
  Bind(this, Support, &TLinkLabel::clicked, &TMonitorStd::SupportClick);
  Bind(this, ContactUs, &TLinkLabel::clicked, &TMonitorStd::ContactUsClick);
  Bind(this, msnsupport, &TLinkLabel::clicked, &TMonitorStd::msnsupportClick);
}

void TMonitorStd::NameInputs() {
  const std::pair<QWidget*, QWidget*> inputs[] = {
      {DomainName, Label1}, {SMTPIp, Label2},   {POP3Ip, Label3},  {TestUser, Label5}, {TestPass, Label6},
      {Email, Label7},      {LinkMan, Label18}, {Qq, Label11},     {Msn, Label17},     {Phone, Label20},
      {DayTime, isDay},     {WeekDay, isWeek},  {WeekTime, isWeek}, {News, Label58},
  };
  for (const auto& [input, caption] : inputs) {
    QString text;
    if (auto* label = qobject_cast<QLabel*>(caption)) {
      label->setBuddy(input);
      text = label->text();
    } else if (auto* button = qobject_cast<QAbstractButton*>(caption)) {
      text = button->text();
    }
    input->setAccessibleName(CaptionName(text));
  }
}

void TMonitorStd::ShowStored(QLineEdit* edit, const QString& text) {
  // The limit is for typing: a longer stored value is shown whole, and the
  // user may shorten it but not lengthen it.
  edit->setMaxLength(std::max<int>(kTypingLimit, static_cast<int>(text.size())));
  edit->setText(text);
}

void TMonitorStd::FormCreate() {
  AppLog = new TLogFile;
  AppLog->SetPrefix("Pelto");
  LoadCommon();
  AppLog->WriteLog("Program start, Init Data ......");

  for (const FormSettings::Particular& p : FormSettings::kParticulars) {
    const std::string stored = CfgIni->ReadString(kSection, p.key, "");
    ShowStored(this->*p.control, GbkToQString(p.scrambled ? DecodeStr(stored) : stored));
  }
  for (const FormSettings::CheckGroup& g : FormSettings::kCheckGroups)
    (this->*g.control)->setChecked(CfgIni->ReadBool(kSection, g.key, SettingsKey::kTestDefault));
  EnableMonitor->setChecked(CfgIni->ReadBool(kSection, SettingsKey::kEnable, SettingsKey::kEnableDefault));
  const int method = CfgIni->ReadInteger(kSection, SettingsKey::kMethod, SettingsKey::kMethodDefault);
  if (method == SettingsKey::kMethodDay) isDay->setChecked(true);
  if (method == SettingsKey::kMethodWeek) isWeek->setChecked(true);
  SelectItem(DayTime, CfgIni->ReadInteger(kSection, SettingsKey::kDayTime, SettingsKey::kDayTimeDefault));
  SelectItem(WeekTime, CfgIni->ReadInteger(kSection, SettingsKey::kWeekTime, SettingsKey::kWeekTimeDefault));
  SelectItem(WeekDay, CfgIni->ReadInteger(kSection, SettingsKey::kWeekDay, SettingsKey::kWeekDayDefault));

  const std::string serviceIdLabel = LangIni->ReadString("product", "serviceid", "Service ID");
  setWindowTitle(GbkToQString(AppProductName));

  SupportQq = DecodeStr(CfgIni->ReadString(kSection, SettingsKey::kSupportQq, ""));
  SupportMsn = DecodeStr(CfgIni->ReadString(kSection, SettingsKey::kSupportMsn, ""));
  SupportEmail = DecodeStr(CfgIni->ReadString(kSection, SettingsKey::kSupportEmail, ""));
  SupportPhone = DecodeStr(CfgIni->ReadString(kSection, SettingsKey::kSupportPhone, ""));
  const std::pair<const std::string*, QLabel*> contacts[] = {
      {&SupportEmail, Support}, {&SupportMsn, msnsupport}, {&SupportQq, ContactUs}, {&SupportPhone, ContactPhone}};
  for (const auto& [value, label] : contacts) {
    if (value->empty()) continue;
    label->setText(GbkToQString(*value));
    label->adjustSize();
  }

  if (!AppServiceID.empty()) {
    SetServiceCaption(serviceIdLabel);
    SaveInfo->setText(GbkToQString(GuiText("bnt_testnow")));
  }
  productversion->setText(GbkToQString(AppProductName));
  productversion->adjustSize();

  getOnlineMsg();
}

void TMonitorStd::FormDestroy() {
  FreeCommon();
  delete AppLog;
  AppLog = nullptr;
}

void TMonitorStd::SetServiceCaption() {
  SetServiceCaption(LangIni->ReadString("product", "serviceid", "Service ID"));
}

void TMonitorStd::SetServiceCaption(const std::string& serviceIdLabel) {
  if (AppServiceID.empty()) return;
  setWindowTitle(GbkToQString(AppProductName + " - " + serviceIdLabel + ": " + AppServiceID));
}

void TMonitorStd::N5Click() { Pages->setCurrentIndex(0); }
void TMonitorStd::V101Click() { Pages->setCurrentIndex(1); }
void TMonitorStd::N4Click() { Pages->setCurrentIndex(2); }
void TMonitorStd::N11Click() { Pages->setCurrentIndex(3); }

void TMonitorStd::N2Click() { close(); }
void TMonitorStd::QuitBntClick() { close(); }

void TMonitorStd::closeEvent(QCloseEvent* event) {
  // The exchange under way still needs the window.
  if (ExchangeInProgress()) {
    event->ignore();
    return;
  }
  event->accept();
}

void TMonitorStd::EnableMonitorClick() {
  const bool on = EnableMonitor->isChecked();
  isDay->setEnabled(on);
  isWeek->setEnabled(on);
  DayTime->setEnabled(on);
  WeekDay->setEnabled(on);
  WeekTime->setEnabled(on);
}

bool TMonitorStd::getHTTPPostResp(HttpClient& client, const std::string& url, const std::string& body,
                                  TStringList& lines) {
  return PostExchange(client, url, body, lines);
}

std::string TMonitorStd::TextOf(const QLineEdit* edit) { return QStringToGbk(edit->text()); }

void TMonitorStd::SelectItem(QComboBox* box, int index) {
  box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}
