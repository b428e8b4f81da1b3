// The Win32 window behind the form logic: what code sets fires no handler,
// what the user does reaches the handlers (Enter and Esc included, whatever
// the buttons' state), and what other threads post arrives, in order, on the
// window's thread. Runs under Wine on a virtual display
// (scripts/in-wine-desktop.sh).
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "logger/ui/Win32Form.h"

namespace {

using logger::TControl;

// Every call the window makes to the form logic, in order.
class Recorder : public logger::TFormEvents {
 public:
  void DeviceComboChange() override { Calls.push_back("DeviceComboChange"); }
  void DifferentialCheckClick() override { Calls.push_back("DifferentialCheckClick"); }
  void GoButtonClick() override { Calls.push_back("GoButtonClick"); }
  void StopButtonClick() override { Calls.push_back("StopButtonClick"); }
  void WMQueueDepth(intptr_t LParam) override { Calls.push_back("WMQueueDepth " + std::to_string(LParam)); }
  void WMLogLine(intptr_t LParam) override {
    std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(LParam));
    Calls.push_back("WMLogLine " + *line);
  }
  bool CloseQuery() override {
    Calls.push_back("CloseQuery");
    return true;
  }
  std::vector<std::string> Calls;
};

std::wstring TextOf(HWND Window) {
  std::wstring text(size_t(GetWindowTextLengthW(Window)) + 1, L'\0');
  text.resize(size_t(GetWindowTextW(Window, text.data(), int(text.size()))));
  return text;
}

class Win32Form : public ::testing::Test {
 protected:
  void SetUp() override {
    form_ = std::make_unique<logger::TWin32Form>();
    form_->SetEvents(&events_);
    // Shown, as the program shows it: a button is clicked where it lies.
    form_->Show(SW_SHOWNOACTIVATE);
    window_ = FindWindowW(L"LoggerMainForm", L"MainForm");
    ASSERT_NE(window_, nullptr);
  }

  void TearDown() override {
    form_.reset();
    // The quit the window posted as it went: the next test's window has a
    // message loop of its own.
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }

  // The control of that class whose text is Text, or the multi-line edit
  // (the log) when Text is null.
  HWND Child(const wchar_t* Class, const wchar_t* Text) const {
    struct Search {
      const wchar_t* Class;
      const wchar_t* Text;
      HWND Found = nullptr;
    } search{Class, Text};
    EnumChildWindows(
        window_,
        [](HWND Child, LPARAM Param) -> BOOL {
          auto* search = reinterpret_cast<Search*>(Param);
          wchar_t kind[32] = {};
          GetClassNameW(Child, kind, 32);
          if (_wcsicmp(kind, search->Class) != 0) return TRUE;
          const bool multiLine = GetWindowLongW(Child, GWL_STYLE) & ES_MULTILINE;
          if (search->Text == nullptr ? !multiLine : TextOf(Child) != search->Text) return TRUE;
          search->Found = Child;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    EXPECT_NE(search.Found, nullptr) << "no such control";
    return search.Found;
  }

  std::unique_ptr<logger::TWin32Form> form_;
  Recorder events_;
  HWND window_ = nullptr;
};

TEST_F(Win32Form, WhatCodeSetsFiresNoHandler) {
  form_->AddDevice("[0] first");
  form_->AddDevice("[1] second");
  // Adding entries selects none.
  EXPECT_EQ(form_->SelectedDevice(), -1);
  form_->SelectDevice(1);
  form_->SetChText("8");
  form_->SetEnabled(TControl::GoButton, false);
  form_->SetEnabled(TControl::StopButton, true);
  form_->SetDepthText("Backed Up 3");
  form_->AppendLog("DMADataSize = F00");
  form_->AppendLog("±20V");
  form_->ProcessMessages();
  EXPECT_EQ(events_.Calls, std::vector<std::string>{});

  EXPECT_EQ(form_->DeviceCount(), 2);
  EXPECT_EQ(form_->SelectedDevice(), 1);
  EXPECT_EQ(form_->ChText(), "8");
  EXPECT_EQ(form_->HzText(), "62500");
  EXPECT_FALSE(form_->Enabled(TControl::GoButton));
  EXPECT_TRUE(form_->Enabled(TControl::StopButton));
  EXPECT_EQ(form_->RangeIndex(), 1);
  EXPECT_EQ(form_->LogFormatIndex(), 1);
  EXPECT_FALSE(form_->Differential());
  // The log's lines as a memo holds them, UTF-8 turned to the control's text.
  EXPECT_EQ(TextOf(Child(L"Edit", nullptr)), L"DMADataSize = F00\r\n\x00B1"
                       L"20V\r\n");
  form_->ClearDevices();
  EXPECT_EQ(form_->DeviceCount(), 0);
  EXPECT_EQ(events_.Calls, std::vector<std::string>{});
}

TEST_F(Win32Form, TheUsersActionsReachTheHandlers) {
  SendMessageW(Child(L"Button", L"&Go"), BM_CLICK, 0, 0);
  SendMessageW(Child(L"Button", L"Differential"), BM_CLICK, 0, 0);
  EXPECT_TRUE(form_->Differential());
  // Enter and Esc from a control that has the keyboard's focus, and with
  // no control focused (as system keys to the window): Go's and Stop's
  // handlers hear them even while Stop is disabled, as they decide.
  HWND edit = Child(L"Edit", L"16");
  ASSERT_NE(edit, nullptr);
  for (HWND target : {edit, window_}) {
    const UINT down = target == window_ ? WM_SYSKEYDOWN : WM_KEYDOWN;
    PostMessageW(target, down, VK_RETURN, 1);
    PostMessageW(target, down, VK_ESCAPE, 1);
  }
  form_->ProcessMessages();
  EXPECT_EQ(events_.Calls,
            (std::vector<std::string>{"GoButtonClick", "DifferentialCheckClick", "GoButtonClick", "StopButtonClick",
                                      "GoButtonClick", "StopButtonClick"}));
}

// The log is the program's record: keys typed into it change nothing, and
// Enter there is Go, as anywhere in the window.
TEST_F(Win32Form, TheLogTakesNoTypingAndItsEnterIsGo) {
  form_->AppendLog("DMADataSize = F00");
  HWND log = Child(L"Edit", nullptr);
  ASSERT_NE(log, nullptr);
  for (const wchar_t key : {L'x', L'y'}) PostMessageW(log, WM_CHAR, key, 1);
  PostMessageW(log, WM_KEYDOWN, VK_RETURN, 1);
  form_->ProcessMessages();
  EXPECT_EQ(TextOf(log), L"DMADataSize = F00\r\n");
  EXPECT_EQ(events_.Calls, std::vector<std::string>{"GoButtonClick"});
}

TEST_F(Win32Form, PostsFromAnotherThreadArriveInOrderOnTheWindowsThread) {
  struct Job {
    logger::TWin32Form* Form;
    int Refused = 0;
  } job{form_.get()};
  HANDLE poster = CreateThread(
      nullptr, 0,
      [](LPVOID Param) -> DWORD {
        auto* job = static_cast<Job*>(Param);
        for (int i = 0; i < 100; ++i) {
          auto* line = new std::string("line " + std::to_string(i));
          if (!job->Form->Post(logger::WM_LOGLINE, reinterpret_cast<intptr_t>(line))) {
            delete line;
            ++job->Refused;
          }
          if (!job->Form->Post(logger::WM_QUEUEDEPTH, i)) ++job->Refused;
        }
        return 0;
      },
      &job, 0, nullptr);
  ASSERT_NE(poster, nullptr);
  // The watchdog fails the test; the poster still uses the job and the form,
  // so it is waited for to its end before either goes.
  const DWORD waited = WaitForSingleObject(poster, 20000);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the posting thread did not end";
  if (waited != WAIT_OBJECT_0) WaitForSingleObject(poster, INFINITE);
  CloseHandle(poster);
  EXPECT_EQ(job.Refused, 0);
  form_->ProcessMessages();
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    expected.push_back("WMLogLine line " + std::to_string(i));
    expected.push_back("WMQueueDepth " + std::to_string(i));
  }
  EXPECT_EQ(events_.Calls, expected);
}

TEST_F(Win32Form, AClosedWindowRefusesPostsAndItsPosterKeepsTheLine) {
  form_->Close();
  EXPECT_EQ(events_.Calls, std::vector<std::string>{"CloseQuery"});
  EXPECT_FALSE(IsWindow(window_));
  std::string line = "late";
  EXPECT_FALSE(form_->Post(logger::WM_LOGLINE, reinterpret_cast<intptr_t>(&line)));
  // The window posted its quit; the message loop ends with it.
  EXPECT_EQ(form_->RunMessageLoop(), 0);
}

}  // namespace
