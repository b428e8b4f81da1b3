// The main form on native Win32 controls: one window of our own class,
// 380 x 408, the settings in a 212-pixel column at the right and the message
// log filling the rest, and the window messages that the run's threads post,
// delivered by the window procedure on the window thread. Every control is a
// direct child of the main window, so that all notifications reach one
// window procedure. The interface's strings are UTF-8; the controls' are
// UTF-16, converted at this seam.
#pragma once

#include <string>

#include "logger/ui/FormWidgets.h"
#include "platform/win32.h"

namespace logger {

class TWin32Form final : public TFormWidgets {
 public:
  // Creates the window and its controls, hidden. Throws std::system_error
  // when the system refuses the window (no display, for one).
  TWin32Form();
  // Destroys the window if it is still there and deletes the strings of the
  // WM_LOGLINE messages still queued for it.
  ~TWin32Form();
  TWin32Form(const TWin32Form&) = delete;
  TWin32Form& operator=(const TWin32Form&) = delete;

  void Show(int CmdShow);
  // Handles messages until the thread's WM_QUIT (which the window posts when
  // it is destroyed) and returns its exit code.
  int RunMessageLoop();

  void SetEvents(TFormEvents* Events) override;
  // Any thread: PostMessageW to the window; false once it is gone.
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
  // A WM_QUIT met here is posted again, so that the message loop still ends.
  void ProcessMessages() override;
  void ShowError(const std::string& Text) override;
  void Close() override;

 private:
  static constexpr int RangeItems = 7;
  static constexpr int LogFormatItems = 2;

  static LRESULT CALLBACK WindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);
  LRESULT HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam);
  void Command(WORD Id, WORD Notification);
  void CreateControls();
  HWND AddControl(const wchar_t* Class, const std::string& Text, DWORD Style, int Id, DWORD ExStyle = 0);
  void Layout(int ClientWidth, int ClientHeight);
  // Sends Enter and Esc to the default and cancel buttons' commands; true
  // when Msg was one of them.
  bool DialogKey(const MSG& Msg);
  void Dispatch(MSG& Msg);
  // Deletes the strings of WM_LOGLINE messages queued for the window.
  void DropQueuedLogLines();
  HWND Control(TControl Control) const;

  // Set while the window is created, before any thread can post to it, and
  // never changed afterwards: Post reads it from other threads.
  HWND wnd_ = nullptr;
  bool destroyed_ = false;
  HFONT font_ = nullptr;
  TFormEvents* events_ = nullptr;
  HWND deviceGroup_ = nullptr;
  HWND deviceCombo_ = nullptr;
  HWND rangeGroup_ = nullptr;
  HWND rangeRadios_[RangeItems] = {};
  HWND differentialCheck_ = nullptr;
  HWND channelsLabel_ = nullptr;
  HWND chEdit_ = nullptr;
  HWND speedLabel_ = nullptr;
  HWND hzEdit_ = nullptr;
  HWND logFormatGroup_ = nullptr;
  HWND logFormatRadios_[LogFormatItems] = {};
  HWND goButton_ = nullptr;
  HWND stopButton_ = nullptr;
  HWND depthLabel_ = nullptr;
  HWND logMemo_ = nullptr;
};

}  // namespace logger
