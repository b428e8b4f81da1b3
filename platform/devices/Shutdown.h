// The shutdown recorder: ExitWindowsEx of both builds, and the log of the
// privilege calls that lead to it.
//
// No test may end the session it runs in, so ExitWindowsEx is routed here on
// both builds (the stand-in's entry on Linux, the routing DLL's export on
// Windows): it records the request and answers as the system would, and
// never acts. On Linux the stand-in's token calls add their own entries to
// the same log, in call order; on Windows those calls are the system's and
// only ExitWindowsEx is recorded.
#pragma once

#include "platform/win32.h"

#include <optional>
#include <string>
#include <vector>

namespace winsim {

// One call, with what it was asked and how it ended.
struct SecurityCall {
  enum class Kind { LookupPrivilegeValue, OpenProcessToken, AdjustTokenPrivileges, CloseToken, ExitWindowsEx };
  Kind kind = Kind::ExitWindowsEx;
  // LookupPrivilegeValue: the name asked and the LUID given (0 on failure).
  std::string privilege;
  LUID luid{};
  // OpenProcessToken: the rights asked. Token calls: the token handle (the
  // one opened, adjusted or closed).
  DWORD rights = 0;
  HANDLE token = nullptr;
  // AdjustTokenPrivileges: its arguments, the record's entries as passed.
  bool disableAll = false;
  std::vector<LUID_AND_ATTRIBUTES> entries;
  bool previousStateAsked = false;
  // ExitWindowsEx: its flags and reason, and whether SeShutdownPrivilege was
  // enabled in the process token at the call.
  UINT flags = 0;
  DWORD reason = 0;
  bool shutdownPrivilegeEnabled = false;
  // Every call: its result and the last error it left (that of a success
  // only where the call sets one).
  BOOL result = FALSE;
  DWORD error = 0;
};

// The calls so far, oldest first, and forgetting them.
std::vector<SecurityCall> SecurityCalls();
// Only the ExitWindowsEx calls among them.
std::vector<SecurityCall> ExitWindowsCalls();
void ClearSecurityCalls();
// Adds a call to the log (the stand-in's token calls).
void RecordSecurityCall(SecurityCall call);

// How ExitWindowsEx answers. By default it succeeds only while the process
// token has SeShutdownPrivilege enabled and otherwise fails with
// ERROR_PRIVILEGE_NOT_HELD, as Windows does. With a chosen error every call
// fails with that error, 0 included (a refusal that gives no reason).
void SetExitWindowsRefusal(std::optional<DWORD> error);

// Whether the process token holds the named privilege enabled: the stand-in's
// simulated token on Linux, the real process token on Windows. False for a
// privilege unknown or not held.
bool PrivilegeEnabled(const char* name);

}  // namespace winsim
