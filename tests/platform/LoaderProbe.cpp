// A library with a worker thread of its own, for the loader's rule: a thread
// cannot end while another thread is inside a process-detach notification,
// because ending a thread notifies every library under the same loader lock.
// So a library that waits for its thread there waits in vain.
#include "win32.h"

namespace {

HANDLE gStop = nullptr;
HANDLE gWorker = nullptr;
DWORD* gDetachWait = nullptr;
DWORD gDetachTimeout = 0;

DWORD WINAPI Work(LPVOID) {
  WaitForSingleObject(gStop, INFINITE);
  return 0;
}

}  // namespace

// Starts the worker. At process detach the library asks it to stop, waits up
// to `detachTimeout` ms for it to end and stores the wait's result in
// *detachWait.
extern "C" __declspec(dllexport) BOOL ProbeStart(DWORD* detachWait, DWORD detachTimeout) {
  gDetachWait = detachWait;
  gDetachTimeout = detachTimeout;
  gStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gWorker = CreateThread(nullptr, 0, &Work, nullptr, 0, nullptr);
  return gStop != nullptr && gWorker != nullptr;
}

// Stops the worker from an ordinary call, outside any loader notification,
// and waits for it to end.
extern "C" __declspec(dllexport) DWORD ProbeStop(DWORD timeout) {
  SetEvent(gStop);
  return WaitForSingleObject(gWorker, timeout);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH && gWorker != nullptr) {
    SetEvent(gStop);
    *gDetachWait = WaitForSingleObject(gWorker, gDetachTimeout);
    CloseHandle(gWorker);
    CloseHandle(gStop);
  }
  return TRUE;
}
