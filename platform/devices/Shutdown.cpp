// The shutdown recorder (Shutdown.h): the same on both builds.
#include "platform/devices/Shutdown.h"

#include "platform/devices/DeviceCalls.h"
#include "platform/devices/Locks.h"

#include <utility>

namespace winsim {
namespace {

struct Recorder {
  Mutex lock;
  std::vector<SecurityCall> calls;
  std::optional<DWORD> refusal;
};

// Never destroyed: a library may still shut down from its own static
// destructors at exit.
Recorder& TheRecorder() {
  static Recorder* recorder = new Recorder;
  return *recorder;
}

}  // namespace

std::vector<SecurityCall> SecurityCalls() {
  Recorder& r = TheRecorder();
  std::lock_guard<Mutex> g(r.lock);
  return r.calls;
}

std::vector<SecurityCall> ExitWindowsCalls() {
  std::vector<SecurityCall> acts = SecurityCalls();
  std::erase_if(acts, [](const SecurityCall& c) { return c.kind != SecurityCall::Kind::ExitWindowsEx; });
  return acts;
}

void ClearSecurityCalls() {
  Recorder& r = TheRecorder();
  std::lock_guard<Mutex> g(r.lock);
  r.calls.clear();
}

void RecordSecurityCall(SecurityCall call) {
  Recorder& r = TheRecorder();
  std::lock_guard<Mutex> g(r.lock);
  r.calls.push_back(std::move(call));
}

void SetExitWindowsRefusal(std::optional<DWORD> error) {
  Recorder& r = TheRecorder();
  std::lock_guard<Mutex> g(r.lock);
  r.refusal = error;
}

}  // namespace winsim

// The privilege is read before the lock is taken (on Windows that asks the
// system), and the answer and the log entry are made under it, so that a
// refusal chosen by a test applies to every call that logs after it.
extern "C" BOOL WINAPI SimExitWindowsEx(UINT uFlags, DWORD dwReason) {
  winsim::SecurityCall call;
  call.kind = winsim::SecurityCall::Kind::ExitWindowsEx;
  call.flags = uFlags;
  call.reason = dwReason;
  call.shutdownPrivilegeEnabled = winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME);
  winsim::Recorder& r = winsim::TheRecorder();
  {
    std::lock_guard<winsim::Mutex> g(r.lock);
    if (r.refusal) {
      call.error = *r.refusal;
    } else if (!call.shutdownPrivilegeEnabled) {
      call.error = ERROR_PRIVILEGE_NOT_HELD;
    } else {
      call.result = TRUE;
    }
    r.calls.push_back(call);
  }
  if (!call.result) return winsim::devices::Fail(call.error);
  return TRUE;
}
