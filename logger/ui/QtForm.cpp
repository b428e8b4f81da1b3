#include "logger/ui/QtForm.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <memory>

namespace logger {

namespace {

// A window message on its way to the GUI thread. A WM_LOGLINE string that
// is never handed to the form (the window closed first) is deleted here.
class TWindowMessage : public QEvent {
 public:
  static QEvent::Type Kind() {
    static const QEvent::Type kind = static_cast<QEvent::Type>(QEvent::registerEventType());
    return kind;
  }
  TWindowMessage(uint32_t Msg, intptr_t LParam) : QEvent(Kind()), Msg(Msg), LParam(LParam) {}
  ~TWindowMessage() override {
    if (Msg == WM_LOGLINE) delete reinterpret_cast<std::string*>(LParam);
  }
  // Hands the LParam over to whoever handles the message.
  intptr_t Take() { return std::exchange(LParam, 0); }

  const uint32_t Msg;

 private:
  intptr_t LParam;
};

QGroupBox* RadioGroup(const char* Name, const char* Caption, std::initializer_list<const char*> Items, int Selected,
                      QButtonGroup*& Buttons) {
  auto* box = new QGroupBox(QString::fromUtf8(Caption));
  box->setObjectName(Name);
  auto* layout = new QVBoxLayout(box);
  layout->setSpacing(0);
  layout->setContentsMargins(8, 2, 8, 2);
  Buttons = new QButtonGroup(box);
  int id = 0;
  for (const char* item : Items) {
    auto* radio = new QRadioButton(QString::fromUtf8(item));
    Buttons->addButton(radio, id);
    radio->setChecked(id == Selected);
    layout->addWidget(radio);
    ++id;
  }
  return box;
}

QLabel* CentredLabel(const char* Name, const char* Text) {
  auto* label = new QLabel(QString::fromUtf8(Text));
  label->setObjectName(Name);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QWidget* Panel(const char* Name) {
  auto* panel = new QWidget;
  panel->setObjectName(Name);
  return panel;
}

}  // namespace

TQtForm::TQtForm() {
  setObjectName("MainForm");
  setWindowTitle("MainForm");
  // The form's 8-point font, in the family the platform offers.
  QFont font8 = font();
  font8.setPointSize(8);
  setFont(font8);

  auto* controlPanel = Panel("ControlPanel");
  controlPanel->setFixedWidth(212);
  auto* controls = new QVBoxLayout(controlPanel);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(0);

  deviceGroup_ = new QGroupBox("Device");
  deviceGroup_->setObjectName("GroupBox1");
  deviceCombo_ = new QComboBox;
  deviceCombo_->setObjectName("DeviceCombo");
  auto* deviceLayout = new QVBoxLayout(deviceGroup_);
  deviceLayout->setContentsMargins(4, 2, 4, 4);
  deviceLayout->addWidget(deviceCombo_, 0, Qt::AlignTop);
  controls->addWidget(deviceGroup_);

  rangeRadios_ = RadioGroup("RangeRadios", "Range", {"±24V", "±10V", "±5V", "±2.5V", "±1.25V", "±.625V", "±20V"}, 1,
                            rangeButtons_);
  controls->addWidget(rangeRadios_);

  auto* panel3 = Panel("Panel3");
  auto* settings = new QVBoxLayout(panel3);
  settings->setContentsMargins(4, 0, 4, 0);
  settings->setSpacing(0);
  differentialCheck_ = new QCheckBox("Differential");
  differentialCheck_->setObjectName("DifferentialCheck");
  settings->addWidget(differentialCheck_, 0, Qt::AlignTop);
  settings->addWidget(CentredLabel("Label3", "Channels"));
  chEdit_ = new QLineEdit("16");
  chEdit_->setObjectName("ChEdit");
  settings->addWidget(chEdit_);
  settings->addWidget(CentredLabel("Label1", "Speed per channel (Hz)"));
  hzEdit_ = new QLineEdit("62500");
  hzEdit_->setObjectName("HzEdit");
  settings->addWidget(hzEdit_);
  controls->addWidget(panel3);

  logFormatRadios_ =
      RadioGroup("LogFormatRadios", "Log Format", {"Raw (.bin)", "All Channels (.csv)"}, 1, logFormatButtons_);
  controls->addWidget(logFormatRadios_);

  auto* panel2 = Panel("Panel2");
  auto* buttons = new QHBoxLayout(panel2);
  buttons->setContentsMargins(4, 1, 4, 1);
  goButton_ = new QPushButton("&Go");
  goButton_->setObjectName("GoButton");
  stopButton_ = new QPushButton("&Stop");
  stopButton_->setObjectName("StopButton");
  stopButton_->setEnabled(false);
  buttons->addWidget(goButton_);
  buttons->addWidget(stopButton_);
  controls->addWidget(panel2);

  depthLabel_ = CentredLabel("DepthLabel", "");
  controls->addWidget(depthLabel_);
  controls->addStretch(1);

  // The log is the run's record: the user can select and copy from it but
  // not type into it, and it takes the focus only from a click, so that the
  // window opens with the focus on the settings.
  logMemo_ = new QPlainTextEdit;
  logMemo_->setObjectName("LogMemo");
  logMemo_->setReadOnly(true);
  logMemo_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  logMemo_->setFocusPolicy(Qt::ClickFocus);
  logMemo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  auto* form = new QHBoxLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(0);
  form->addWidget(logMemo_, 1);
  form->addWidget(controlPanel);
  resize(380, 408);

  // Only the user's actions reach the handlers: the setters below block
  // these signals, and clicked/activated come from the user alone.
  connect(deviceCombo_, &QComboBox::currentIndexChanged, this, [this] {
    if (events_) events_->DeviceComboChange();
  });
  connect(differentialCheck_, &QCheckBox::clicked, this, [this] {
    if (events_) events_->DifferentialCheckClick();
  });
  connect(goButton_, &QPushButton::clicked, this, [this] {
    if (events_) events_->GoButtonClick();
  });
  connect(stopButton_, &QPushButton::clicked, this, [this] {
    if (events_) events_->StopButtonClick();
  });
  // Go is the default button and Stop the cancel button wherever the focus
  // is: each control's keys pass this form's filter before the control sees
  // them. The filter watches the controls only, not the form, which the
  // threads post to: it reads no event before Post's hand-over.
  for (QWidget* control : findChildren<QWidget*>()) control->installEventFilter(this);
}

TQtForm::~TQtForm() = default;

bool TQtForm::DialogKey(QWidget* Target, const QKeyEvent& Key) {
  // Only plain Enter (either key) and Esc; with Ctrl, Alt or Shift they are
  // other keys.
  const bool plain = (Key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  const bool enter = Key.key() == Qt::Key_Return || Key.key() == Qt::Key_Enter;
  if (!plain || (!enter && Key.key() != Qt::Key_Escape)) return false;
  // An open drop-down list is a window of its own and takes Enter and Esc to
  // close itself.
  if (QApplication::activePopupWidget() != nullptr || (Target != this && !isAncestorOf(Target))) return false;
  // Otherwise no control takes them (the log would add a line, an edit or a
  // button would keep Enter to itself): they are the buttons' commands, and
  // the handlers test whether their button is enabled.
  if (events_ != nullptr) {
    if (enter) {
      events_->GoButtonClick();
    } else {
      events_->StopButtonClick();
    }
  }
  return true;
}

bool TQtForm::eventFilter(QObject* Watched, QEvent* Event) {
  auto* target = qobject_cast<QWidget*>(Watched);
  if (Event->type() == QEvent::KeyPress && target != nullptr && DialogKey(target, *static_cast<QKeyEvent*>(Event)))
    return true;
  return QWidget::eventFilter(Watched, Event);
}

void TQtForm::keyPressEvent(QKeyEvent* Event) {
  // With no control focused (the focused one was disabled), keys come to
  // the form itself.
  if (!DialogKey(this, *Event)) QWidget::keyPressEvent(Event);
}

void TQtForm::SetEvents(TFormEvents* Events) { events_ = Events; }

bool TQtForm::Post(uint32_t Msg, intptr_t LParam) {
  auto* message = new TWindowMessage(Msg, LParam);
  // Qt's own queue lock hands the message over, but a sanitizer cannot see
  // it inside the uninstrumented library: this one, taken again by the
  // window thread before it reads the message, shows the hand-over.
  { const std::lock_guard handOver(handOver_); }
  // postEvent is thread-safe and takes the event over.
  QCoreApplication::postEvent(this, message);
  return true;
}

bool TQtForm::event(QEvent* Event) {
  // Before anything of the event is read: see Post.
  { const std::lock_guard handOver(handOver_); }
  if (Event->type() != TWindowMessage::Kind()) return QWidget::event(Event);
  auto* message = static_cast<TWindowMessage*>(Event);
  if (events_ == nullptr) return true;
  if (message->Msg == WM_QUEUEDEPTH) events_->WMQueueDepth(message->Take());
  if (message->Msg == WM_LOGLINE) events_->WMLogLine(message->Take());
  return true;
}

void TQtForm::closeEvent(QCloseEvent* Event) {
  if (events_ != nullptr && !events_->CloseQuery()) {
    Event->ignore();
  } else {
    Event->accept();
  }
}

void TQtForm::ClearDevices() {
  const QSignalBlocker blocker(deviceCombo_);
  deviceCombo_->clear();
}

void TQtForm::AddDevice(const std::string& Entry) {
  const QSignalBlocker blocker(deviceCombo_);
  const int selected = deviceCombo_->currentIndex();
  deviceCombo_->addItem(QString::fromStdString(Entry));
  // Qt selects the first entry added to an empty list; the form selects itself.
  deviceCombo_->setCurrentIndex(selected);
}

int TQtForm::DeviceCount() const { return deviceCombo_->count(); }

int TQtForm::SelectedDevice() const { return deviceCombo_->currentIndex(); }

void TQtForm::SelectDevice(int Index) {
  const QSignalBlocker blocker(deviceCombo_);
  deviceCombo_->setCurrentIndex(Index);
}

int TQtForm::RangeIndex() const { return rangeButtons_->checkedId(); }

int TQtForm::LogFormatIndex() const { return logFormatButtons_->checkedId(); }

bool TQtForm::Differential() const { return differentialCheck_->isChecked(); }

std::string TQtForm::ChText() const { return chEdit_->text().toStdString(); }

void TQtForm::SetChText(const std::string& Text) {
  const QSignalBlocker blocker(chEdit_);
  chEdit_->setText(QString::fromStdString(Text));
}

std::string TQtForm::HzText() const { return hzEdit_->text().toStdString(); }

QWidget* TQtForm::Control(TControl Control) const {
  switch (Control) {
    case TControl::DeviceCombo:
      return deviceCombo_;
    case TControl::RangeRadios:
      return rangeRadios_;
    case TControl::DifferentialCheck:
      return differentialCheck_;
    case TControl::ChEdit:
      return chEdit_;
    case TControl::HzEdit:
      return hzEdit_;
    case TControl::LogFormatRadios:
      return logFormatRadios_;
    case TControl::GoButton:
      return goButton_;
    case TControl::StopButton:
      return stopButton_;
  }
  return nullptr;
}

bool TQtForm::Enabled(TControl Control) const { return this->Control(Control)->isEnabled(); }

void TQtForm::SetEnabled(TControl Control, bool Enable) { this->Control(Control)->setEnabled(Enable); }

void TQtForm::SetDepthText(const std::string& Text) { depthLabel_->setText(QString::fromStdString(Text)); }

void TQtForm::AppendLog(const std::string& Text) { logMemo_->appendPlainText(QString::fromStdString(Text)); }

void TQtForm::ProcessMessages() { QCoreApplication::processEvents(); }

void TQtForm::ShowError(const std::string& Text) {
  if (recordErrors_) {
    recordedErrors_.push_back(Text);
    return;
  }
  QMessageBox::critical(this, "Logger", QString::fromStdString(Text));
}

void TQtForm::Close() { close(); }

}  // namespace logger
