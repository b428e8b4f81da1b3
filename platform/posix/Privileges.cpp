// The simulated process token and its privilege calls. They change only the
// simulated token, and log every call with the shutdown recorder
// (devices/Shutdown.h) so that a test sees the whole road to ExitWindowsEx.
#include "platform/posix/Kernel.h"
#include "platform/posix/WinSim.h"
#include "platform/devices/Shutdown.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <utility>

using namespace winsim::kernel;

namespace {

// The well-known privileges, with the LUIDs Windows gives them.
struct KnownPrivilege {
  // Matched against a caller's name by FindPrivilege, compared without case.
  const char* name;
  // The LowPart of the privilege's LUID; every LUID built from this table has HighPart 0.
  DWORD luid;
};
constexpr KnownPrivilege kKnownPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},          {"SeAssignPrimaryTokenPrivilege", 3},
    {"SeLockMemoryPrivilege", 4},           {"SeIncreaseQuotaPrivilege", 5},
    {"SeMachineAccountPrivilege", 6},       {"SeTcbPrivilege", 7},
    {"SeSecurityPrivilege", 8},             {"SeTakeOwnershipPrivilege", 9},
    {"SeLoadDriverPrivilege", 10},          {"SeSystemProfilePrivilege", 11},
    {"SeSystemtimePrivilege", 12},          {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14}, {"SeCreatePagefilePrivilege", 15},
    {"SeCreatePermanentPrivilege", 16},     {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},             {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},               {"SeAuditPrivilege", 21},
    {"SeSystemEnvironmentPrivilege", 22},   {"SeChangeNotifyPrivilege", 23},
    {"SeRemoteShutdownPrivilege", 24},      {"SeUndockPrivilege", 25},
};

// Scans the table in order and returns a pointer into it, or nullptr for an unknown name;
// "seshutdownprivilege" finds the entry with LUID 19. The name must not be null:
// LookupPrivilegeValueA checks that before calling.
const KnownPrivilege* FindPrivilege(const char* name) {
  for (const KnownPrivilege& p : kKnownPrivileges)
    if (strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}

// The process token: each privilege it holds (by LUID) and whether it is
// enabled. Guarded by its own lock, never held while logging.
struct Token {
  std::mutex lock;
  // Keyed by LUID LowPart. A missing key means the token does not hold the privilege at all, while
  // false means it is held but disabled; AdjustTokenPrivileges only changes keys already here.
  std::map<DWORD, bool> held;
};

// 19, 23 and 25 are the table's LUIDs of SeShutdownPrivilege, SeChangeNotifyPrivilege and
// SeUndockPrivilege.
std::map<DWORD, bool> DefaultPrivileges() { return {{19, false}, {23, true}, {25, false}}; }

Token& TheToken() {
  // Built on first use (a function-local static, so its initialisation is thread-safe) and never
  // deleted, so no destructor runs at exit.
  static Token* token = new Token{{}, DefaultPrivileges()};
  return *token;
}

// A record with only its kind set; each caller fills the other fields as its checks get that far,
// so a failed call logs what it had reached.
winsim::SecurityCall Call(winsim::SecurityCall::Kind kind) {
  winsim::SecurityCall call;
  call.kind = kind;
  return call;
}

// Logs the call, sets the last error when given one, and returns its result.
BOOL Finish(winsim::SecurityCall call, BOOL result, std::optional<DWORD> error) {
  call.result = result;
  if (error) call.error = *error;
  winsim::RecordSecurityCall(std::move(call));
  // With no error the last error is left as it was, which is how a successful OpenProcessToken
  // leaves it alone; AdjustTokenPrivileges passes ERROR_SUCCESS explicitly to clear it.
  if (error) SetLastError(*error);
  return result;
}

}  // namespace

namespace winsim::kernel {

// Logs the closing of a token handle as a successful call and leaves the last error unchanged.
void RecordTokenClosed(HANDLE token) {
  SecurityCall call = Call(SecurityCall::Kind::CloseToken);
  call.token = token;
  Finish(std::move(call), TRUE, std::nullopt);
}

}  // namespace winsim::kernel

// Checks run in this order: null pointers (logged without a name), then a remote system, then the
// lookup. For example, "SeShutdownPrivilege" yields LUID {19, 0}.
BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
  winsim::SecurityCall call = Call(winsim::SecurityCall::Kind::LookupPrivilegeValue);
  if (lpName == nullptr || lpLuid == nullptr) return Finish(std::move(call), FALSE, ERROR_NOACCESS);
  call.privilege = lpName;
  if (lpSystemName != nullptr && lpSystemName[0] != 0) return Finish(std::move(call), FALSE, ERROR_NOT_SUPPORTED);
  const KnownPrivilege* p = FindPrivilege(lpName);
  if (p == nullptr) return Finish(std::move(call), FALSE, ERROR_NO_SUCH_PRIVILEGE);
  *lpLuid = LUID{p->luid, 0};
  call.luid = *lpLuid;
  return Finish(std::move(call), TRUE, std::nullopt);
}

// Each success makes a new TokenObject that carries only the rights asked. The privileges
// themselves live in the single Token of TheToken, which AdjustTokenPrivileges uses whichever
// token handle it is given.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  winsim::SecurityCall call = Call(winsim::SecurityCall::Kind::OpenProcessToken);
  call.rights = DesiredAccess;
  if (ProcessHandle != kCurrentProcessPseudoHandle) return Finish(std::move(call), FALSE, ERROR_INVALID_HANDLE);
  if (TokenHandle == nullptr) return Finish(std::move(call), FALSE, ERROR_NOACCESS);
  {
    // The kernel's handle lock covers only the insertion and is released before logging.
    Guard g(Lock());
    *TokenHandle = InsertHandleLocked(std::make_shared<TokenObject>(DesiredAccess));
  }
  call.token = *TokenHandle;
  return Finish(std::move(call), TRUE, std::nullopt);
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
  winsim::SecurityCall call = Call(winsim::SecurityCall::Kind::AdjustTokenPrivileges);
  call.token = TokenHandle;
  call.disableAll = DisableAllPrivileges != FALSE;
  call.previousStateAsked = PreviousState != nullptr;
  if (!DisableAllPrivileges) {
    if (NewState == nullptr) return Finish(std::move(call), FALSE, ERROR_NOACCESS);
    // The rest of the call reads this copy of PrivilegeCount entries. With DisableAllPrivileges,
    // NewState is not read and entries stays empty.
    call.entries.assign(NewState->Privileges, NewState->Privileges + NewState->PrivilegeCount);
  }
  DWORD rights = 0;
  {
    Guard g(Lock());
    auto token = LookupLocked<TokenObject>(TokenHandle, Kind::Token);
    if (!token) return Finish(std::move(call), FALSE, ERROR_INVALID_HANDLE);
    // Only the rights are kept, so the handle lock is released before the token lock is taken
    // below.
    rights = token->rights;
  }
  // With PreviousState this is 0x20 | 0x08 = 0x28. A handle opened with 0x20 alone gives 0x20 &
  // 0x28 = 0x20 ≠ 0x28, so the call fails with ERROR_ACCESS_DENIED.
  const DWORD needed = TOKEN_ADJUST_PRIVILEGES | (PreviousState != nullptr ? TOKEN_QUERY : 0);
  if ((rights & needed) != needed) return Finish(std::move(call), FALSE, ERROR_ACCESS_DENIED);
  if (PreviousState != nullptr && ReturnLength == nullptr) return Finish(std::move(call), FALSE, ERROR_NOACCESS);
  // Every entry is checked before anything is computed, so a removal anywhere fails the whole call
  // with the token unchanged.
  for (const LUID_AND_ATTRIBUTES& e : call.entries)
    if (e.Attributes & SE_PRIVILEGE_REMOVED) return Finish(std::move(call), FALSE, ERROR_INVALID_PARAMETER);

  // What the call asks, privilege by privilege, in the order given; the last
  // entry for a privilege named twice wins.
  Token& t = TheToken();
  std::lock_guard<std::mutex> g(t.lock);
  std::vector<std::pair<DWORD, bool>> asked;
  bool allAssigned = true;
  if (DisableAllPrivileges) {
    for (const auto& [luid, enabled] : t.held) asked.emplace_back(luid, false);
  } else {
    for (const LUID_AND_ATTRIBUTES& e : call.entries) {
      // An entry with a non-zero HighPart, or one the token does not hold, is skipped; it never
      // adds a privilege, and it turns success into ERROR_NOT_ALL_ASSIGNED.
      if (e.Luid.HighPart != 0 || !t.held.count(e.Luid.LowPart)) {
        allAssigned = false;
        continue;
      }
      asked.emplace_back(e.Luid.LowPart, (e.Attributes & SE_PRIVILEGE_ENABLED) != 0);
    }
  }
  // The previous state: each privilege whose state the call changes, once,
  // in the order first named, with the attributes it had.
  std::map<DWORD, bool> state = t.held;
  // Later entries overwrite earlier ones: {19 enable, 19 disable} ends with 19 disabled.
  for (const auto& [luid, enable] : asked) state[luid] = enable;
  std::vector<LUID_AND_ATTRIBUTES> previous;
  for (const auto& [luid, enable] : asked) {
    // The final state is compared with the old one. In the example above, with 19 held disabled,
    // nothing changes and 19 stays out of the previous state. Every luid in asked is already held,
    // so operator[] inserts nothing.
    const bool changed = state[luid] != t.held[luid];
    const bool listed = std::any_of(previous.begin(), previous.end(),
                                    [luid = luid](const LUID_AND_ATTRIBUTES& p) { return p.Luid.LowPart == luid; });
    if (changed && !listed)
      previous.push_back(LUID_AND_ATTRIBUTES{LUID{luid, 0}, t.held[luid] ? SE_PRIVILEGE_ENABLED : 0u});
  }
  if (PreviousState != nullptr) {
    // The header plus one entry per change: two changes need 4 + 2 × 12 = 28 bytes.
    const DWORD size = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                          previous.size() * sizeof(LUID_AND_ATTRIBUTES));
    *ReturnLength = size;
    // Returns before held is replaced, so a buffer that is too small changes nothing except
    // *ReturnLength.
    if (BufferLength < size) return Finish(std::move(call), FALSE, ERROR_INSUFFICIENT_BUFFER);
    PreviousState->PrivilegeCount = static_cast<DWORD>(previous.size());
    for (size_t i = 0; i < previous.size(); ++i) PreviousState->Privileges[i] = previous[i];
  }
  // The only write to the token, reached only after every check has passed.
  t.held = std::move(state);
  return Finish(std::move(call), TRUE, allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
}

namespace winsim {

// An unknown name and a privilege the token does not hold both read as false.
bool PrivilegeEnabled(const char* name) {
  const KnownPrivilege* p = FindPrivilege(name);
  if (p == nullptr) return false;
  Token& t = TheToken();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.held.find(p->luid);
  return it != t.held.end() && it->second;
}

// nullopt takes the privilege out of the token; an unknown name is ignored.
void SetTokenPrivilege(const char* name, std::optional<bool> enabled) {
  const KnownPrivilege* p = FindPrivilege(name);
  if (p == nullptr) return;
  Token& t = TheToken();
  std::lock_guard<std::mutex> g(t.lock);
  if (enabled)
    t.held[p->luid] = *enabled;
  else
    t.held.erase(p->luid);
}

// Restores the default privileges only; open token handles and their rights remain.
void ResetToken() {
  Token& t = TheToken();
  std::lock_guard<std::mutex> g(t.lock);
  t.held = DefaultPrivileges();
}

}  // namespace winsim
