// Logger.exe: one window that streams a board's DMA data to a file.
#include <exception>

#include "logger/MainUnit.h"
#include "logger/ui/Win32Form.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int CmdShow) {
  try {
    logger::TWin32Form window;
    logger::TMainForm form(window);
    form.FormCreate();
    window.Show(CmdShow);
    return window.RunMessageLoop();
  } catch (const std::exception&) {
    // The system refused the window: there is nowhere to say so.
    return 1;
  }
}
