// The privilege held for one act: enabled only around it, given back as it
// was, its token closed. The token calls are the system's on Windows and
// the stand-in's on Linux; the act is ExitWindowsEx, which the shutdown
// recorder answers on both builds without acting.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/devices/Devices.h"
#include "platform/devices/Shutdown.h"
#include "ostrix/TheseUtils.h"

#if !defined(_WIN32)
#  include "platform/posix/WinSim.h"
#endif

namespace {

using winsim::SecurityCall;

class PrivilegeScope : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
    handlesBefore = winsim::OpenHandleCount();
    winsim::ClearSecurityCalls();
  }
  void TearDown() override {
    winsim::SetExitWindowsRefusal(std::nullopt);
    EXPECT_EQ(winsim::OpenHandleCount(), handlesBefore) << "the token handle leaked";
  }
  // ExitWindowsEx inside a scope that enables `name`; its result, and the
  // last error read after the scope ended.
  BOOL ActUnder(const char* name, DWORD& errorAfter) {
    BOOL result;
    {
      const ostrix::EnablePrivilege privilege(name);
      result = ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
    }
    errorAfter = GetLastError();
    return result;
  }
  size_t handlesBefore = 0;
};

// Enabled for the act, disabled again after it.
TEST_F(PrivilegeScope, EnabledOnlyAroundTheAct) {
  DWORD errorAfter = 0;
  EXPECT_TRUE(ActUnder(SE_SHUTDOWN_NAME, errorAfter));
  const std::vector<SecurityCall> acts = winsim::ExitWindowsCalls();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_TRUE(acts[0].shutdownPrivilegeEnabled);
  EXPECT_EQ(acts[0].flags, 6u);
  EXPECT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
}

// A privilege the caller had enabled already stays enabled.
TEST_F(PrivilegeScope, APrivilegeEnabledBeforeStaysEnabled) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  LUID luid;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &luid));
  TOKEN_PRIVILEGES p{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr));
  DWORD errorAfter = 0;
  EXPECT_TRUE(ActUnder(SE_SHUTDOWN_NAME, errorAfter));
  EXPECT_TRUE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
  p.Privileges[0].Attributes = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr));
  CloseHandle(token);
}

// Giving the privilege back must not hide the act's error from the caller,
// 0 included; an unknown privilege opens nothing and the act still runs.
TEST_F(PrivilegeScope, TheActsErrorSurvivesTheScope) {
  const struct {
    const char* privilege;
    std::optional<DWORD> refusal;
    DWORD error;
  } cases[] = {
      {SE_SHUTDOWN_NAME, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {SE_SHUTDOWN_NAME, 0u, 0},
      {"SeNoSuchPrivilege", std::nullopt, ERROR_PRIVILEGE_NOT_HELD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.privilege);
    winsim::SetExitWindowsRefusal(c.refusal);
    SetLastError(1234);
    DWORD errorAfter = 1234;
    EXPECT_FALSE(ActUnder(c.privilege, errorAfter));
    EXPECT_EQ(errorAfter, c.error);
    EXPECT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
  }
}

#if !defined(_WIN32)
// The whole road on the stand-in: look-up, the token opened with the rights
// to adjust and to query, the privilege enabled with its previous state
// asked, the act, the previous state given back, the same token closed.
TEST_F(PrivilegeScope, TheRoadToTheAct) {
  DWORD errorAfter = 0;
  ASSERT_TRUE(ActUnder(SE_SHUTDOWN_NAME, errorAfter));
  const std::vector<SecurityCall> calls = winsim::SecurityCalls();
  using K = SecurityCall::Kind;
  ASSERT_EQ(calls.size(), 6u);
  const K road[] = {K::LookupPrivilegeValue, K::OpenProcessToken, K::AdjustTokenPrivileges,
                    K::ExitWindowsEx,        K::AdjustTokenPrivileges, K::CloseToken};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(calls[i].kind, road[i]) << i;
  EXPECT_EQ(calls[0].privilege, SE_SHUTDOWN_NAME);
  EXPECT_EQ(calls[1].rights, static_cast<DWORD>(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY));
  ASSERT_EQ(calls[2].entries.size(), 1u);
  EXPECT_EQ(calls[2].entries[0].Luid.LowPart, calls[0].luid.LowPart);
  EXPECT_EQ(calls[2].entries[0].Attributes, SE_PRIVILEGE_ENABLED);
  EXPECT_TRUE(calls[2].previousStateAsked);
  ASSERT_EQ(calls[4].entries.size(), 1u);
  EXPECT_EQ(calls[4].entries[0].Luid.LowPart, calls[0].luid.LowPart);
  EXPECT_EQ(calls[4].entries[0].Attributes, 0u);
  for (size_t i : {2u, 4u, 5u}) EXPECT_EQ(calls[i].token, calls[1].token) << i;
}

// A token without the privilege: nothing to enable, nothing to give back,
// the token still closed, and the act refused as the system refuses it.
TEST_F(PrivilegeScope, APrivilegeNotHeldIsNotRestored) {
  winsim::SetTokenPrivilege(SE_SHUTDOWN_NAME, std::nullopt);
  DWORD errorAfter = 0;
  EXPECT_FALSE(ActUnder(SE_SHUTDOWN_NAME, errorAfter));
  EXPECT_EQ(errorAfter, static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  size_t adjustments = 0;
  for (const SecurityCall& c : winsim::SecurityCalls()) adjustments += c.kind == SecurityCall::Kind::AdjustTokenPrivileges;
  EXPECT_EQ(adjustments, 1u);
  EXPECT_EQ(winsim::SecurityCalls().back().kind, SecurityCall::Kind::CloseToken);
}
#endif

}  // namespace
