// A library with a worker thread of its own, for the loader's rule: a thread
// cannot end while another thread is inside a process-detach notification,
// because ending a thread notifies every library under the same loader lock.
// So a library that waits for its thread there waits in vain.
//
// The worker runs the caller's code, not the library's: the thread that the
// detach gave up on ends only after the library is gone.
#include "platform/win32.h"

namespace {

HANDLE gStop = nullptr;
HANDLE gWorker = nullptr;
DWORD* gDetachWait = nullptr;
DWORD gDetachTimeout = 0;

}  // namespace

// Starts `work(stop)` on a thread of the library's. At process detach the
// library sets `stop`, waits up to `detachTimeout` ms for the thread to end
// and stores the wait's result in *detachWait.
extern "C" __declspec(dllexport) BOOL ProbeStart(LPTHREAD_START_ROUTINE work, HANDLE stop, DWORD* detachWait,
                                                 DWORD detachTimeout, DWORD* threadId) {
  gStop = stop;
  gDetachWait = detachWait;
  gDetachTimeout = detachTimeout;
  gWorker = CreateThread(nullptr, 0, work, stop, 0, threadId);
  return gWorker != nullptr;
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
  }
  return TRUE;
}
