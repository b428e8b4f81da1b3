// Logger.exe as a user meets it: the program started in a folder of its
// own, its window found by its caption, and a run driven through the
// window's own controls from another process (a click on Go, keys posted as
// the keyboard would send them, a click on Stop); then the message log read
// back, the log file checked and the window saved as a picture.
//
// Runs under Wine on a virtual display (scripts/in-wine-desktop.sh) with
// the program's device calls routed to the simulated boards.
// Arguments: the folder for the run's files and the screenshot's path (BMP).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring RunDir;
std::wstring ScreenshotPath;

std::string Narrow(const std::wstring& Text) {
  if (Text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, Text.data(), int(Text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text.data(), int(Text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// A message answered by the window's thread in Logger.exe; a program that
// does not answer within 20 s fails the test here rather than hang it.
LRESULT Send(HWND Window, UINT Msg, WPARAM WParam = 0, LPARAM LParam = 0) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(Window, Msg, WParam, LParam, SMTO_NORMAL, 20000, &result)) {
    ADD_FAILURE() << "Logger.exe did not answer message 0x" << std::hex << Msg;
  }
  return LRESULT(result);
}

std::wstring WindowText(HWND Window) {
  // Read through the window's owner: a message answered by its thread.
  const auto length = Send(Window, WM_GETTEXTLENGTH);
  std::wstring text(size_t(length) + 1, L'\0');
  const auto copied = Send(Window, WM_GETTEXT, WPARAM(text.size()), LPARAM(text.data()));
  text.resize(size_t(copied));
  return text;
}

std::wstring ClassOf(HWND Window) {
  wchar_t name[64] = {};
  GetClassNameW(Window, name, 64);
  return name;
}

// Waits for a condition that another process brings about: polled, with a
// deadline long enough for a loaded machine.
bool Await(const std::function<bool()>& Condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct FoundWindow {
  DWORD ProcessId;
  HWND Window;
};

BOOL CALLBACK FindMainForm(HWND Window, LPARAM Param) {
  auto* found = reinterpret_cast<FoundWindow*>(Param);
  DWORD process = 0;
  GetWindowThreadProcessId(Window, &process);
  if (process == found->ProcessId && IsWindowVisible(Window) && WindowText(Window) == L"MainForm") {
    found->Window = Window;
    return FALSE;
  }
  return TRUE;
}

// The controls a user works with, found as a user finds them: by their
// kind and caption.
struct Controls {
  HWND Go = nullptr, Stop = nullptr, Raw = nullptr, Devices = nullptr, Log = nullptr, ChEdit = nullptr;
};

BOOL CALLBACK FindControl(HWND Window, LPARAM Param) {
  auto* controls = reinterpret_cast<Controls*>(Param);
  const std::wstring kind = ClassOf(Window);
  const std::wstring text = WindowText(Window);
  const LONG style = GetWindowLongW(Window, GWL_STYLE);
  if (_wcsicmp(kind.c_str(), L"Button") == 0) {
    if (text == L"&Go") controls->Go = Window;
    if (text == L"&Stop") controls->Stop = Window;
    if (text == L"Raw (.bin)") controls->Raw = Window;
  } else if (_wcsicmp(kind.c_str(), L"ComboBox") == 0) {
    controls->Devices = Window;
  } else if (_wcsicmp(kind.c_str(), L"Edit") == 0) {
    if (style & ES_MULTILINE) {
      controls->Log = Window;
    } else if (text == L"16") {
      controls->ChEdit = Window;
    }
  }
  return TRUE;
}

std::vector<std::string> Lines(const std::wstring& Text) {
  std::vector<std::string> lines;
  std::istringstream in(Narrow(Text));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::wstring> FilesIn(const std::wstring& Dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((Dir + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(entry.cFileName);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

uint64_t SizeOf(const std::wstring& Path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

std::string Contents(const std::wstring& Path) {
  std::ifstream in(Path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key as the keyboard sends it: into the program's queue, to the control
// that has the focus, or to the active window as a system key when no
// control has it; the program's message loop gives Enter and Esc their
// meaning.
void PressKey(HWND Form, WPARAM Key) {
  GUITHREADINFO gui = {};
  gui.cbSize = sizeof gui;
  const DWORD thread = GetWindowThreadProcessId(Form, nullptr);
  HWND target = Form;
  UINT down = WM_SYSKEYDOWN, up = WM_SYSKEYUP;
  if (GetGUIThreadInfo(thread, &gui) && gui.hwndFocus != nullptr) {
    target = gui.hwndFocus;
    down = WM_KEYDOWN;
    up = WM_KEYUP;
  }
  PostMessageW(target, down, Key, 1);
  PostMessageW(target, up, Key, LPARAM(1u | 3u << 30));
}

// The window as the screen shows it, as a 24-bit BMP.
bool SaveWindowPicture(HWND Window, const std::wstring& Path) {
  RECT rect;
  if (!GetWindowRect(Window, &rect)) return false;
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const bool copied = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != 0;
  SelectObject(memory, old);
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  const DWORD stride = (DWORD(width) * 3 + 3) & ~3u;
  std::vector<char> pixels(size_t(stride) * height);
  const bool read = copied && GetDIBits(memory, bitmap, 0, height, pixels.data(),
                                        reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) == height;
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!read) return false;
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + DWORD(pixels.size());
  std::ofstream out(Path.c_str(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(pixels.data(), std::streamsize(pixels.size()));
  return bool(out);
}

std::wstring LoggerPath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"Logger.exe";
}

class LoggerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(RunDir.empty()) << "usage: WindowDriverTest <run folder> <screenshot.bmp>";
    CreateDirectoryW(RunDir.c_str(), nullptr);
    for (const std::wstring& name : FilesIn(RunDir)) DeleteFileW((RunDir + L"\\" + name).c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    std::wstring command = L"\"" + LoggerPath() + L"\"";
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, RunDir.c_str(), &startup,
                               &process_))
        << "Logger.exe did not start: " << GetLastError();
    // The form exists once the program waits for input.
    ASSERT_EQ(WaitForInputIdle(process_.hProcess, 30000), 0u);
    FoundWindow found{process_.dwProcessId, nullptr};
    ASSERT_TRUE(Await([&] {
      EnumWindows(FindMainForm, LPARAM(&found));
      return found.Window != nullptr;
    }));
    form_ = found.Window;
    EnumChildWindows(form_, FindControl, LPARAM(&controls_));
  }

  void TearDown() override {
    if (process_.hProcess == nullptr) return;
    if (form_ != nullptr) PostMessageW(form_, WM_CLOSE, 0, 0);
    // The program ends by its own close; a hang fails here.
    const DWORD waited = WaitForSingleObject(process_.hProcess, 20000);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "Logger.exe did not end after its window was closed";
    if (waited != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(process_.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }

  std::vector<std::string> LogLines() const { return Lines(WindowText(controls_.Log)); }

  bool LastLineIs(const std::string& Line) const {
    const std::vector<std::string> lines = LogLines();
    return !lines.empty() && lines.back() == Line;
  }

  // The one log file of the run folder that has the extension.
  std::wstring LogFile(const std::wstring& Extension) const {
    for (const std::wstring& name : FilesIn(RunDir)) {
      if (name.size() > Extension.size() && name.compare(name.size() - Extension.size(), Extension.size(), Extension) == 0)
        return name;
    }
    return {};
  }

  PROCESS_INFORMATION process_ = {};
  HWND form_ = nullptr;
  Controls controls_;
};

TEST_F(LoggerWindow, TheFormAsItOpens) {
  ASSERT_TRUE(controls_.Go && controls_.Stop && controls_.Raw && controls_.Devices && controls_.Log && controls_.ChEdit);
  RECT rect;
  GetWindowRect(form_, &rect);
  EXPECT_EQ(rect.right - rect.left, 380);
  EXPECT_EQ(rect.bottom - rect.top, 408);
  EXPECT_TRUE(IsWindowEnabled(controls_.Go));
  EXPECT_FALSE(IsWindowEnabled(controls_.Stop));
  // The simulated machine's two boards, named from the registry's card list.
  std::vector<std::string> devices;
  for (LRESULT i = 0; i < Send(controls_.Devices, CB_GETCOUNT); ++i) {
    std::wstring entry(size_t(Send(controls_.Devices, CB_GETLBTEXTLEN, i)) + 1, L'\0');
    entry.resize(size_t(Send(controls_.Devices, CB_GETLBTEXT, i, LPARAM(entry.data()))));
    devices.push_back(Narrow(entry));
  }
  EXPECT_EQ(devices, (std::vector<std::string>{"[0] AIO-1100 16-bit analog I/O", "[1] AIO-805A 32-bit analog I/O"}));
  EXPECT_EQ(Send(controls_.Devices, CB_GETCURSEL), 0);
  EXPECT_TRUE(LogLines().empty());
}

// A CSV run started by a click and stopped by Esc, Enter during the run
// starting nothing; then a raw run started by Enter and stopped by a click.
TEST_F(LoggerWindow, RunsDrivenThroughTheControls) {
  ASSERT_TRUE(controls_.Go && controls_.Stop && controls_.Raw && controls_.Log && controls_.ChEdit);

  // A click is handled before SendMessage returns: the run has started.
  Send(controls_.Go, BM_CLICK);
  EXPECT_FALSE(IsWindowEnabled(controls_.Go));
  EXPECT_TRUE(IsWindowEnabled(controls_.Stop));
  const std::vector<std::string> started{"DMADataSize = F00", "Start/Stop = FCEF/FCEE"};
  EXPECT_EQ(LogLines(), started);
  ASSERT_TRUE(Await([&] {
    const std::wstring csv = LogFile(L".csv");
    return !csv.empty() && SizeOf(RunDir + L"\\" + csv) > 64 * 1024;
  })) << "no data reached the CSV file";

  // Enter while running reaches Go's handler, which starts nothing; Esc,
  // handled after it, stops the run.
  PressKey(form_, VK_RETURN);
  PressKey(form_, VK_ESCAPE);
  ASSERT_TRUE(Await([&] { return LastLineIs("Done."); })) << Narrow(WindowText(controls_.Log));
  const std::vector<std::string> csvRun{"DMADataSize = F00", "Start/Stop = FCEF/FCEE", "Worker thread was stopped.",
                                        "Done."};
  EXPECT_EQ(LogLines(), csvRun);
  EXPECT_TRUE(IsWindowEnabled(controls_.Go));
  EXPECT_FALSE(IsWindowEnabled(controls_.Stop));

  const std::wstring csv = LogFile(L".csv");
  EXPECT_TRUE(std::regex_match(Narrow(csv), std::regex(R"(\d{8}_\d{6} 62500 Hz @ 1 All\.csv)"))) << Narrow(csv);
  const std::string table = Contents(RunDir + L"\\" + csv);
  ASSERT_EQ(table.rfind("\"Row#\",\"Ch0\",", 0), 0u);
  // Every row after the header: its number in turn, then sixteen cells.
  std::istringstream rows(table.substr(table.find("\r\n") + 2));
  const std::regex invalidRow(R"(\d+,INVALID,[0-9A-F]{1,8}\r)");
  uint64_t expected = 0;
  for (std::string row; std::getline(rows, row); ++expected) {
    ASSERT_EQ(row.back(), '\r');
    ASSERT_EQ(row.substr(0, row.find(',')), std::to_string(expected));
    ASSERT_TRUE(std::regex_match(row, invalidRow) || std::count(row.begin(), row.end(), ',') == 16) << row;
  }
  EXPECT_GT(expected, 1000u);

  if (!ScreenshotPath.empty()) {
    EXPECT_TRUE(SaveWindowPicture(form_, ScreenshotPath));
  }

  // The raw format, then Enter starts the run; a click on Stop ends it
  // before SendMessage returns.
  Send(controls_.Raw, BM_CLICK);
  PressKey(form_, VK_RETURN);
  ASSERT_TRUE(Await([&] { return IsWindowEnabled(controls_.Stop) != FALSE; }));
  ASSERT_TRUE(Await([&] {
    const std::wstring raw = LogFile(L".bin");
    return !raw.empty() && SizeOf(RunDir + L"\\" + raw) >= 16 * 0xF00;
  })) << "no data reached the raw file";
  Send(controls_.Stop, BM_CLICK);
  std::vector<std::string> bothRuns = csvRun;
  bothRuns.insert(bothRuns.end(), csvRun.begin(), csvRun.end());
  EXPECT_EQ(LogLines(), bothRuns);
  const std::wstring raw = LogFile(L".bin");
  EXPECT_TRUE(std::regex_match(Narrow(raw), std::regex(R"(\d{8}_\d{6} 62500 Hz @ 1 Raw\.bin)"))) << Narrow(raw);
  EXPECT_EQ(SizeOf(RunDir + L"\\" + raw) % 4, 0u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The paths come from the test's script, in plain ASCII.
  const auto wide = [](const char* Text) { return std::wstring(Text, Text + std::strlen(Text)); };
  if (argc >= 2) RunDir = wide(argv[1]);
  if (argc >= 3) ScreenshotPath = wide(argv[2]);
  return RUN_ALL_TESTS();
}
