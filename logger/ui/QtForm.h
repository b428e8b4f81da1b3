// The main form on Qt 6 Widgets: the controls, laid out as the form's
// window (380 x 408, the settings on a 212-pixel panel at the right, the
// message log filling the rest), and the window messages that the run's
// threads post, delivered on the GUI thread.
#pragma once

#include <QWidget>
#include <mutex>
#include <string>
#include <vector>

#include "logger/ui/FormWidgets.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace logger {

class TQtForm final : public QWidget, public TFormWidgets {
 public:
  TQtForm();
  ~TQtForm() override;

  void SetEvents(TFormEvents* Events) override;
  // Any thread: queues the message for the GUI thread.
  bool Post(uint32_t Msg, intptr_t LParam) override;

  void ClearDevices() override;
  void AddDevice(const std::string& Entry) override;
  int DeviceCount() const override;
  int SelectedDevice() const override;
  void SelectDevice(int Index) override;
  int RangeIndex() const override;
  int LogFormatIndex() const override;
  bool Differential() const override;
  std::string ChText() const override;
  void SetChText(const std::string& Text) override;
  std::string HzText() const override;
  bool Enabled(TControl Control) const override;
  void SetEnabled(TControl Control, bool Enable) override;
  void SetDepthText(const std::string& Text) override;
  void AppendLog(const std::string& Text) override;
  void ProcessMessages() override;
  void ShowError(const std::string& Text) override;
  void Close() override;

  // For tests that run without anyone to close a box: ShowError records
  // its text here instead of showing a modal box.
  void RecordErrorsInsteadOfShowing() { recordErrors_ = true; }
  const std::vector<std::string>& RecordedErrors() const { return recordedErrors_; }

 protected:
  bool event(QEvent* Event) override;
  // Enter and Esc for this window, before the focused control sees them.
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  QWidget* Control(TControl Control) const;
  // Enter as Go and Esc as Stop, for a key that Target (the form or one of
  // its controls) would get; false leaves the key to Target.
  bool DialogKey(QWidget* Target, const QKeyEvent& Key);

  TFormEvents* events_ = nullptr;
  std::mutex handOver_;  // see Post
  QGroupBox* deviceGroup_;
  QComboBox* deviceCombo_;
  QGroupBox* rangeRadios_;
  QButtonGroup* rangeButtons_;
  QCheckBox* differentialCheck_;
  QLineEdit* chEdit_;
  QLineEdit* hzEdit_;
  QGroupBox* logFormatRadios_;
  QButtonGroup* logFormatButtons_;
  QPushButton* goButton_;
  QPushButton* stopButton_;
  QLabel* depthLabel_;
  QPlainTextEdit* logMemo_;
  bool recordErrors_ = false;
  std::vector<std::string> recordedErrors_;
};

}  // namespace logger
