// Privileges that the library needs for one act only.
#pragma once

#include "platform/win32.h"

namespace ostrix {

// Holds a privilege of the process token enabled for as long as it lives:
//
//   { const EnablePrivilege shutdown(SE_SHUTDOWN_NAME); ExitWindowsEx(...); }
//
// Construction looks the privilege up, opens the process token with
// TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY and enables the privilege, keeping
// the state it had; destruction gives the token back that state and closes
// it. A privilege that was enabled already stays enabled. A step that fails
// ends the attempt without a word: the caller acts anyway, and the system
// refuses what the privilege would have allowed, which the caller reports.
// Destruction leaves the thread's last error as the act left it, so the
// caller can read the act's error after the scope.
class EnablePrivilege {
 public:
  explicit EnablePrivilege(const char* Name) noexcept;
  ~EnablePrivilege();
  EnablePrivilege(const EnablePrivilege&) = delete;
  EnablePrivilege& operator=(const EnablePrivilege&) = delete;

 private:
  HANDLE hToken_ = nullptr;
  // What the enabling changed: no entry when the privilege was enabled
  // already (or not held), so that nothing is restored then.
  TOKEN_PRIVILEGES Previous_{};
};

}  // namespace ostrix
