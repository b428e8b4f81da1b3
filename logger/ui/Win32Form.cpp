#include "logger/ui/Win32Form.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace logger {

namespace {

constexpr wchar_t WindowClass[] = L"LoggerMainForm";

// Go and Stop carry the identifiers that the system gives Enter and Esc.
constexpr int DeviceComboId = 100;
constexpr int DifferentialCheckId = 101;
constexpr int ChEditId = 102;
constexpr int HzEditId = 103;
constexpr int LogMemoId = 104;
constexpr int RangeRadioId = 110;      // 110-116
constexpr int LogFormatRadioId = 120;  // 120-121
constexpr int OtherId = 200;           // group boxes and labels, each its own

constexpr int WindowWidth = 380;
constexpr int WindowHeight = 408;
constexpr int PanelWidth = 212;

const char* const RangeCaptions[] = {"±24V", "±10V", "±5V", "±2.5V", "±1.25V", "±.625V", "±20V"};
const char* const LogFormatCaptions[] = {"Raw (.bin)", "All Channels (.csv)"};
constexpr int InitialRange = 1;
constexpr int InitialLogFormat = 1;

std::wstring Wide(const std::string& Text) {
  if (Text.empty()) return {};
  const int size = static_cast<int>(Text.size());
  std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, Text.data(), size, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

std::string Utf8(const std::wstring& Text) {
  if (Text.empty()) return {};
  const int size = static_cast<int>(Text.size());
  std::string utf8(WideCharToMultiByte(CP_UTF8, 0, Text.data(), size, nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text.data(), size, utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr);
  return utf8;
}

std::string WindowText(HWND Control) {
  std::wstring text(GetWindowTextLengthW(Control) + 1, L'\0');
  text.resize(GetWindowTextW(Control, text.data(), static_cast<int>(text.size())));
  return Utf8(text);
}

// The checked item of a run of radio buttons, or -1.
template <size_t N>
int CheckedItem(HWND const (&Radios)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (SendMessageW(Radios[i], BM_GETCHECK, 0, 0) == BST_CHECKED) return static_cast<int>(i);
  return -1;
}

void RegisterWindowClass(HINSTANCE Instance, WNDPROC Procedure) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = Instance;
  windowClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = WindowClass;
  // A second form of the process finds the class there already.
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "RegisterClassExW");
}

}  // namespace

TWin32Form::TWin32Form() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  RegisterWindowClass(instance, WindowProc);
  HDC screen = GetDC(nullptr);
  font_ = CreateFontW(-MulDiv(8, GetDeviceCaps(screen, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                      DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
  ReleaseDC(nullptr, screen);
  // WM_NCCREATE sets wnd_, and WM_CREATE makes the controls.
  if (CreateWindowExW(0, WindowClass, L"MainForm", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, WindowWidth,
                      WindowHeight, nullptr, nullptr, instance, this) == nullptr) {
    const DWORD error = GetLastError();
    if (font_ != nullptr) DeleteObject(font_);
    throw std::system_error(static_cast<int>(error), std::system_category(), "CreateWindowExW");
  }
}

TWin32Form::~TWin32Form() {
  if (!destroyed_) DestroyWindow(wnd_);
  DropQueuedLogLines();
  if (font_ != nullptr) DeleteObject(font_);
}

LRESULT CALLBACK TWin32Form::WindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
  auto* form = reinterpret_cast<TWin32Form*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
  if (Msg == WM_NCCREATE) {
    form = static_cast<TWin32Form*>(reinterpret_cast<CREATESTRUCTW*>(LParam)->lpCreateParams);
    form->wnd_ = Wnd;
    SetWindowLongPtrW(Wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  if (form == nullptr) return DefWindowProcW(Wnd, Msg, WParam, LParam);
  return form->HandleMessage(Msg, WParam, LParam);
}

LRESULT TWin32Form::HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam) {
  switch (Msg) {
    case WM_CREATE:
      CreateControls();
      return 0;
    case WM_SIZE:
      Layout(LOWORD(LParam), HIWORD(LParam));
      return 0;
    case WM_COMMAND:
      Command(LOWORD(WParam), HIWORD(WParam));
      return 0;
    case WM_CTLCOLORSTATIC:
      // A read-only edit asks for a static's colours, which would grey the
      // log; it keeps a text field's.
      if (reinterpret_cast<HWND>(LParam) == logMemo_) {
        const HDC dc = reinterpret_cast<HDC>(WParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    case WM_QUEUEDEPTH:
      if (events_ != nullptr) events_->WMQueueDepth(LParam);
      return 0;
    case WM_LOGLINE:
      if (events_ != nullptr) {
        events_->WMLogLine(LParam);
      } else {
        delete reinterpret_cast<std::string*>(LParam);
      }
      return 0;
    case WM_CLOSE:
      if (events_ == nullptr || events_->CloseQuery()) DestroyWindow(wnd_);
      return 0;
    case WM_DESTROY:
      destroyed_ = true;
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      // From here on the window takes no more posts (Post fails and the
      // poster keeps its string); those already queued are deleted.
      DropQueuedLogLines();
      SetWindowLongPtrW(wnd_, GWLP_USERDATA, 0);
      break;
  }
  return DefWindowProcW(wnd_, Msg, WParam, LParam);
}

// Only the user's actions send these notifications: none of the setters
// below (CB_SETCURSEL, BM_SETCHECK, SetWindowTextW) does.
void TWin32Form::Command(WORD Id, WORD Notification) {
  if (events_ == nullptr) return;
  if (Id == IDOK && Notification == BN_CLICKED) events_->GoButtonClick();
  if (Id == IDCANCEL && Notification == BN_CLICKED) events_->StopButtonClick();
  if (Id == DifferentialCheckId && Notification == BN_CLICKED) events_->DifferentialCheckClick();
  if (Id == DeviceComboId && Notification == CBN_SELCHANGE) events_->DeviceComboChange();
}

HWND TWin32Form::AddControl(const wchar_t* Class, const std::string& Text, DWORD Style, int Id, DWORD ExStyle) {
  HWND control = CreateWindowExW(ExStyle, Class, Wide(Text).c_str(), WS_CHILD | WS_VISIBLE | Style, 0, 0, 0, 0, wnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return control;
}

void TWin32Form::CreateControls() {
  // Creation order is tab order, and a WS_GROUP control starts a group: the
  // auto radio buttons of one group uncheck each other.
  int other = OtherId;
  deviceGroup_ = AddControl(L"Button", "Device", BS_GROUPBOX | WS_GROUP, other++);
  deviceCombo_ = AddControl(L"ComboBox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, DeviceComboId);
  rangeGroup_ = AddControl(L"Button", "Range", BS_GROUPBOX | WS_GROUP, other++);
  for (int i = 0; i < RangeItems; ++i)
    rangeRadios_[i] = AddControl(L"Button", RangeCaptions[i], BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0),
                                 RangeRadioId + i);
  SendMessageW(rangeRadios_[InitialRange], BM_SETCHECK, BST_CHECKED, 0);
  differentialCheck_ =
      AddControl(L"Button", "Differential", BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, DifferentialCheckId);
  channelsLabel_ = AddControl(L"Static", "Channels", SS_CENTER, other++);
  chEdit_ = AddControl(L"Edit", "16", ES_AUTOHSCROLL | WS_TABSTOP, ChEditId, WS_EX_CLIENTEDGE);
  speedLabel_ = AddControl(L"Static", "Speed per channel (Hz)", SS_CENTER, other++);
  hzEdit_ = AddControl(L"Edit", "62500", ES_AUTOHSCROLL | WS_TABSTOP, HzEditId, WS_EX_CLIENTEDGE);
  logFormatGroup_ = AddControl(L"Button", "Log Format", BS_GROUPBOX | WS_GROUP, other++);
  for (int i = 0; i < LogFormatItems; ++i)
    logFormatRadios_[i] = AddControl(L"Button", LogFormatCaptions[i],
                                     BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0), LogFormatRadioId + i);
  SendMessageW(logFormatRadios_[InitialLogFormat], BM_SETCHECK, BST_CHECKED, 0);
  goButton_ = AddControl(L"Button", "&Go", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, IDOK);
  stopButton_ = AddControl(L"Button", "&Stop", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, IDCANCEL);
  depthLabel_ = AddControl(L"Static", "", SS_CENTER | WS_GROUP, other++);
  // The log's text is not limited to the edit's default 30,000 characters.
  // It is the program's record of the run: the user reads, selects and
  // copies it, but types nothing into it.
  logMemo_ = AddControl(L"Edit", "",
                        ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_GROUP | WS_TABSTOP, LogMemoId,
                        WS_EX_CLIENTEDGE);
  SendMessageW(logMemo_, EM_SETLIMITTEXT, 0, 0);
}

void TWin32Form::Layout(int ClientWidth, int ClientHeight) {
  // The settings keep their places in a column at the right edge; the log
  // takes whatever is left of it.
  const int left = std::max(0, ClientWidth - PanelWidth);
  MoveWindow(logMemo_, 0, 0, left, ClientHeight, TRUE);
  // Group boxes and labels span the column less a margin; what sits in a
  // group box is indented past its frame.
  const int box = left + 4, boxWidth = PanelWidth - 8;
  const int inner = left + 12, innerWidth = PanelWidth - 24;
  constexpr int RadioHeight = 15;
  struct TPlace {
    HWND Control;
    int X, Y, Width, Height;
  };
  std::vector<TPlace> places = {
      {deviceGroup_, box, 0, boxWidth, 44},
      // A drop-down list's height includes its open list.
      {deviceCombo_, inner, 16, innerWidth, 200},
      {rangeGroup_, box, 46, boxWidth, 18 + RangeItems * RadioHeight + 6},
      {differentialCheck_, inner, 178, innerWidth, 17},
      {channelsLabel_, box, 197, boxWidth, 14},
      {chEdit_, inner, 211, innerWidth, 21},
      {speedLabel_, box, 235, boxWidth, 14},
      {hzEdit_, inner, 249, innerWidth, 21},
      {logFormatGroup_, box, 273, boxWidth, 18 + LogFormatItems * RadioHeight + 6},
      {goButton_, inner, 330, 90, 25},
      {stopButton_, inner + innerWidth - 90, 330, 90, 25},
      {depthLabel_, box, 360, boxWidth, 14},
  };
  for (int i = 0; i < RangeItems; ++i)
    places.push_back({rangeRadios_[i], inner, 46 + 17 + i * RadioHeight, innerWidth, RadioHeight});
  for (int i = 0; i < LogFormatItems; ++i)
    places.push_back({logFormatRadios_[i], inner, 273 + 17 + i * RadioHeight, innerWidth, RadioHeight});
  for (const TPlace& place : places) MoveWindow(place.Control, place.X, place.Y, place.Width, place.Height, TRUE);
}

void TWin32Form::Show(int CmdShow) {
  ShowWindow(wnd_, CmdShow);
  UpdateWindow(wnd_);
}

bool TWin32Form::DialogKey(const MSG& Msg) {
  // With no control focused (the focused one was disabled), keys come to the
  // window as system keys; one without Alt is a plain key.
  const bool plainKey =
      Msg.message == WM_KEYDOWN || (Msg.message == WM_SYSKEYDOWN && (Msg.lParam & (LPARAM{1} << 29)) == 0);
  if (!plainKey || (Msg.wParam != VK_RETURN && Msg.wParam != VK_ESCAPE)) return false;
  if (Msg.hwnd != wnd_ && !IsChild(wnd_, Msg.hwnd)) return false;
  // An open drop-down list takes Enter and Esc to close itself.
  if (SendMessageW(deviceCombo_, CB_GETDROPPEDSTATE, 0, 0)) return false;
  // Anywhere else, the log included (whose edit would otherwise take Enter,
  // and turn Esc into a close), the keys are the buttons' commands; the
  // handlers test whether their button is enabled.
  const bool enter = Msg.wParam == VK_RETURN;
  SendMessageW(wnd_, WM_COMMAND, MAKEWPARAM(enter ? IDOK : IDCANCEL, BN_CLICKED),
               reinterpret_cast<LPARAM>(enter ? goButton_ : stopButton_));
  return true;
}

void TWin32Form::Dispatch(MSG& Msg) {
  if (destroyed_ && Msg.hwnd == wnd_) {
    // Posted while the window was going away.
    if (Msg.message == WM_LOGLINE) delete reinterpret_cast<std::string*>(Msg.lParam);
    return;
  }
  // The dialog manager moves the focus with Tab and the arrows, and clicks
  // a button by its mnemonic.
  if (!destroyed_ && (DialogKey(Msg) || IsDialogMessageW(wnd_, &Msg))) return;
  TranslateMessage(&Msg);
  DispatchMessageW(&Msg);
}

int TWin32Form::RunMessageLoop() {
  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) return static_cast<int>(GetLastError());
    Dispatch(msg);
  }
  return static_cast<int>(msg.wParam);
}

void TWin32Form::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    Dispatch(msg);
  }
}

void TWin32Form::DropQueuedLogLines() {
  // Messages of this number for other windows go back to the queue.
  std::vector<MSG> others;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_LOGLINE, WM_LOGLINE, PM_REMOVE)) {
    if (msg.hwnd == wnd_) {
      delete reinterpret_cast<std::string*>(msg.lParam);
    } else {
      others.push_back(msg);
    }
  }
  for (const MSG& other : others) PostMessageW(other.hwnd, other.message, other.wParam, other.lParam);
}

void TWin32Form::SetEvents(TFormEvents* Events) { events_ = Events; }

bool TWin32Form::Post(uint32_t Msg, intptr_t LParam) { return PostMessageW(wnd_, Msg, 0, LParam) != FALSE; }

void TWin32Form::ClearDevices() { SendMessageW(deviceCombo_, CB_RESETCONTENT, 0, 0); }

void TWin32Form::AddDevice(const std::string& Entry) {
  SendMessageW(deviceCombo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(Entry).c_str()));
}

int TWin32Form::DeviceCount() const { return static_cast<int>(SendMessageW(deviceCombo_, CB_GETCOUNT, 0, 0)); }

int TWin32Form::SelectedDevice() const { return static_cast<int>(SendMessageW(deviceCombo_, CB_GETCURSEL, 0, 0)); }

void TWin32Form::SelectDevice(int Index) { SendMessageW(deviceCombo_, CB_SETCURSEL, Index, 0); }

int TWin32Form::RangeIndex() const { return CheckedItem(rangeRadios_); }

int TWin32Form::LogFormatIndex() const { return CheckedItem(logFormatRadios_); }

bool TWin32Form::Differential() const {
  return SendMessageW(differentialCheck_, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::string TWin32Form::ChText() const { return WindowText(chEdit_); }

void TWin32Form::SetChText(const std::string& Text) { SetWindowTextW(chEdit_, Wide(Text).c_str()); }

std::string TWin32Form::HzText() const { return WindowText(hzEdit_); }

HWND TWin32Form::Control(TControl Control) const {
  switch (Control) {
    case TControl::DeviceCombo:
      return deviceCombo_;
    case TControl::RangeRadios:
      return rangeGroup_;
    case TControl::DifferentialCheck:
      return differentialCheck_;
    case TControl::ChEdit:
      return chEdit_;
    case TControl::HzEdit:
      return hzEdit_;
    case TControl::LogFormatRadios:
      return logFormatGroup_;
    case TControl::GoButton:
      return goButton_;
    case TControl::StopButton:
      return stopButton_;
  }
  return nullptr;
}

bool TWin32Form::Enabled(TControl Control) const { return IsWindowEnabled(this->Control(Control)) != FALSE; }

void TWin32Form::SetEnabled(TControl Control, bool Enable) {
  std::vector<HWND> controls = {this->Control(Control)};
  if (Control == TControl::RangeRadios) controls.insert(controls.end(), std::begin(rangeRadios_), std::end(rangeRadios_));
  if (Control == TControl::LogFormatRadios)
    controls.insert(controls.end(), std::begin(logFormatRadios_), std::end(logFormatRadios_));
  for (HWND control : controls) {
    // A disabled control loses the focus to nobody; the window keeps it, so
    // that Enter and Esc still come as keys.
    if (!Enable && GetFocus() == control) SetFocus(wnd_);
    EnableWindow(control, Enable);
  }
}

void TWin32Form::SetDepthText(const std::string& Text) { SetWindowTextW(depthLabel_, Wide(Text).c_str()); }

void TWin32Form::AppendLog(const std::string& Text) {
  // As a memo's lines: each ends with CR LF.
  const std::wstring line = Wide(Text) + L"\r\n";
  const int end = GetWindowTextLengthW(logMemo_);
  SendMessageW(logMemo_, EM_SETSEL, end, end);
  SendMessageW(logMemo_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  SendMessageW(logMemo_, EM_SCROLLCARET, 0, 0);
}

void TWin32Form::ShowError(const std::string& Text) {
  MessageBoxW(destroyed_ ? nullptr : wnd_, Wide(Text).c_str(), L"Logger", MB_OK | MB_ICONERROR);
}

void TWin32Form::Close() {
  if (!destroyed_) SendMessageW(wnd_, WM_CLOSE, 0, 0);
}

}  // namespace logger
