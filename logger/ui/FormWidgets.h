// The seam between the form logic (TMainForm) and a toolkit: the controls
// the logic reads and sets, the window its threads post to, and the events
// the toolkit hands back. The logic includes no toolkit header; each backend
// (Qt 6 Widgets on Linux) implements TFormWidgets and calls TFormEvents.
#pragma once

#include <cstdint>
#include <string>

#include "logger/Messages.h"

namespace logger {

// What the user does and what the threads post, as the form logic handles
// it. Every call comes on the window thread.
class TFormEvents {
 public:
  // The user picked another entry of the device list.
  virtual void DeviceComboChange() = 0;
  // The user turned the differential check on or off.
  virtual void DifferentialCheckClick() = 0;
  // The Go button, or Enter anywhere in the window. The handler itself
  // tests whether Go is enabled: Enter reaches it whatever the button's state.
  virtual void GoButtonClick() = 0;
  // The Stop button, or Esc anywhere in the window; as Go, tested by the handler.
  virtual void StopButtonClick() = 0;
  // A posted WM_QUEUEDEPTH; LParam is the depth.
  virtual void WMQueueDepth(intptr_t LParam) = 0;
  // A posted WM_LOGLINE; LParam is a std::string* that the handler deletes.
  virtual void WMLogLine(intptr_t LParam) = 0;
  // The user (or the system) asks to close the window: true lets it close.
  virtual bool CloseQuery() = 0;

 protected:
  ~TFormEvents() = default;
};

// The controls of the main form.
enum class TControl {
  DeviceCombo,
  RangeRadios,
  DifferentialCheck,
  ChEdit,
  HzEdit,
  LogFormatRadios,
  GoButton,
  StopButton
};

// The main window as the form logic sees it. Everything but Post runs on
// the window thread. Setting a control from here never calls a TFormEvents
// handler: only the user's actions (and posted messages) do.
class TFormWidgets : public TMessageTarget {
 public:
  // Where the user's actions and the posted messages go; nullptr drops them
  // (a WM_LOGLINE string that finds no handler is deleted by the backend).
  virtual void SetEvents(TFormEvents* Events) = 0;

  // The device list: entries in order, and the selected one (-1: none).
  // Adding entries selects none of them.
  virtual void ClearDevices() = 0;
  virtual void AddDevice(const std::string& Entry) = 0;
  virtual int DeviceCount() const = 0;
  virtual int SelectedDevice() const = 0;
  virtual void SelectDevice(int Index) = 0;

  // The selected range item (0-6), log format item (0 raw, 1 CSV), and the
  // differential check.
  virtual int RangeIndex() const = 0;
  virtual int LogFormatIndex() const = 0;
  virtual bool Differential() const = 0;

  // The two edits.
  virtual std::string ChText() const = 0;
  virtual void SetChText(const std::string& Text) = 0;
  virtual std::string HzText() const = 0;

  virtual bool Enabled(TControl Control) const = 0;
  virtual void SetEnabled(TControl Control, bool Enable) = 0;

  virtual void SetDepthText(const std::string& Text) = 0;
  // Appends Text as a new line at the end of the message log.
  virtual void AppendLog(const std::string& Text) = 0;

  // Handles every message waiting for the window (posted ones included)
  // and returns; does not wait for one to come.
  virtual void ProcessMessages() = 0;
  // The error box of a refused start: Text with the title "Logger" and an OK
  // button; returns when the user has closed it.
  virtual void ShowError(const std::string& Text) = 0;
  // Asks the window to close, as the user's close would (CloseQuery decides).
  virtual void Close() = 0;

 protected:
  ~TFormWidgets() = default;
};

}  // namespace logger
