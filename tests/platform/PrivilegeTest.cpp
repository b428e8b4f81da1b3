// The privilege calls and the shutdown recorder. The token calls are the
// system's on Windows and the stand-in's on Linux, so the cases that hold on
// both check the stand-in against the system; the recorder answers
// ExitWindowsEx on both builds and never lets it act.
#include "tests/platform/PlatformTestSupport.h"
#include "platform/devices/Shutdown.h"
#include "tests/support/TestThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

using winsim::SecurityCall;

LUID Lookup(const char* name) {
  LUID luid{};
  EXPECT_TRUE(LookupPrivilegeValueA(nullptr, name, &luid)) << name << ": " << GetLastError();
  return luid;
}

TOKEN_PRIVILEGES One(LUID luid, DWORD attributes) {
  TOKEN_PRIVILEGES p{};
  p.PrivilegeCount = 1;
  p.Privileges[0].Luid = luid;
  p.Privileges[0].Attributes = attributes;
  return p;
}

bool SameLuid(LUID a, LUID b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// A token handle of the test's own, closed at the end.
class Token {
 public:
  explicit Token(DWORD rights) { EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), rights, &handle_)); }
  ~Token() { CloseHandle(handle_); }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

class Privileges : public ::testing::Test {
 protected:
  void SetUp() override {
    shutdown = Lookup(SE_SHUTDOWN_NAME);
    ASSERT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME)) << "a process starts without it enabled";
    winsim::ClearSecurityCalls();
    handlesBefore = winsim::OpenHandleCount();
  }
  void TearDown() override {
    winsim::SetExitWindowsRefusal(std::nullopt);
    EXPECT_EQ(winsim::OpenHandleCount(), handlesBefore);
  }
  // Sets the shutdown privilege's state through the token calls.
  void SetShutdown(bool enabled) {
    Token token(TOKEN_ADJUST_PRIVILEGES);
    TOKEN_PRIVILEGES p = One(shutdown, enabled ? SE_PRIVILEGE_ENABLED : 0);
    ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &p, 0, nullptr, nullptr));
    ASSERT_EQ(GetLastError(), 0u);
    ASSERT_EQ(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME), enabled);
  }
  LUID shutdown{};
  size_t handlesBefore = 0;
};

// Enabling reports what it changed, so that handing the report back restores
// it; a second enabling changes nothing and reports nothing, and handing that
// back leaves the privilege enabled.
TEST_F(Privileges, PreviousStateHoldsExactlyWhatChanged) {
  Token token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  TOKEN_PRIVILEGES enable = One(shutdown, SE_PRIVILEGE_ENABLED);
  TOKEN_PRIVILEGES first{}, second{};
  DWORD length = 0;
  SetLastError(1234);
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &enable, sizeof first, &first, &length));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(length, 16u);
  ASSERT_EQ(first.PrivilegeCount, 1u);
  EXPECT_TRUE(SameLuid(first.Privileges[0].Luid, shutdown));
  EXPECT_EQ(first.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);
  EXPECT_TRUE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));

  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &enable, sizeof second, &second, &length));
  // Wine reports a privilege it left as it was too, as already enabled, so
  // that handing the report back leaves it enabled all the same.
  if (platform_test::UnderWine())
    std::fprintf(stderr, "not tested under Wine: an unchanged privilege left out of the previous state\n");
  else
    EXPECT_EQ(second.PrivilegeCount, 0u);
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &second, 0, nullptr, nullptr));
  EXPECT_TRUE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));

  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &first, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
}

// Refusals that change nothing: the previous state without TOKEN_QUERY,
// any adjustment without TOKEN_ADJUST_PRIVILEGES, a previous-state buffer too
// small (which tells the size it needs).
TEST_F(Privileges, RefusedAdjustmentsChangeNothing) {
  const struct {
    const char* what;
    DWORD rights;
    DWORD bufferLength;
    DWORD error;
  } cases[] = {
      {"no query right", TOKEN_ADJUST_PRIVILEGES, 16, ERROR_ACCESS_DENIED},
      {"no adjust right", TOKEN_QUERY, 16, ERROR_ACCESS_DENIED},
      {"buffer too small", TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, 15, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == ERROR_INSUFFICIENT_BUFFER && platform_test::UnderWine()) {
      // Wine makes the change and reports a record of no entries.
      std::fprintf(stderr, "not tested under Wine: %s\n", c.what);
      continue;
    }
    Token token(c.rights);
    TOKEN_PRIVILEGES enable = One(shutdown, SE_PRIVILEGE_ENABLED);
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    EXPECT_FALSE(AdjustTokenPrivileges(token.get(), FALSE, &enable, c.bufferLength, &previous, &length));
    EXPECT_EQ(GetLastError(), c.error);
    if (c.error == ERROR_INSUFFICIENT_BUFFER) {
      EXPECT_EQ(length, 16u);
    }
    EXPECT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
  }
}

// The recorder's answer: the default rule follows the shutdown privilege at
// the call; a chosen refusal holds whatever the privilege, 0 included.
TEST_F(Privileges, ExitWindowsExIsRecordedAndAnsweredByTheRule) {
  const struct {
    std::optional<DWORD> refusal;
    bool privilege;
    BOOL result;
    DWORD error;
  } cases[] = {
      {std::nullopt, false, FALSE, ERROR_PRIVILEGE_NOT_HELD},
      {std::nullopt, true, TRUE, 0},
      {0u, true, FALSE, 0},
      {ERROR_ACCESS_DENIED, true, FALSE, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "refusal " << c.refusal.value_or(~0u) << ", privilege " << c.privilege);
    SetShutdown(c.privilege);
    winsim::SetExitWindowsRefusal(c.refusal);
    winsim::ClearSecurityCalls();
    SetLastError(1234);
    EXPECT_EQ(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0x80020003), c.result);
    EXPECT_EQ(GetLastError(), c.result ? 1234u : c.error);
    const std::vector<SecurityCall> calls = winsim::SecurityCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, SecurityCall::Kind::ExitWindowsEx);
    EXPECT_EQ(calls[0].flags, 6u);
    EXPECT_EQ(calls[0].reason, 0x80020003u);
    EXPECT_EQ(calls[0].shutdownPrivilegeEnabled, c.privilege);
    EXPECT_EQ(calls[0].result, c.result);
    EXPECT_EQ(calls[0].error, c.error);
  }
  SetShutdown(false);
}

// Two threads enable and restore two privileges of the one process token at
// once. Each restore must find its own privilege reported as it was; a
// token whose update is not under its lock loses one thread's change to the
// other's, and the sanitizer sees the race.
TEST_F(Privileges, TwoThreadsAdjustTheOneTokenAtOnce) {
  constexpr int kRounds = 200;
  const char* const names[] = {SE_SHUTDOWN_NAME, "SeUndockPrivilege"};
  int mismatches[2] = {0, 0};
  std::vector<testsupport::Thread> threads;
  for (int i = 0; i < 2; ++i) {
    const LUID luid = Lookup(names[i]);
    threads.emplace_back([&, i, luid] {
      Token token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
      for (int round = 0; round < kRounds; ++round) {
        TOKEN_PRIVILEGES enable = One(luid, SE_PRIVILEGE_ENABLED);
        TOKEN_PRIVILEGES previous{};
        DWORD length = 0;
        if (!AdjustTokenPrivileges(token.get(), FALSE, &enable, sizeof previous, &previous, &length) ||
            previous.PrivilegeCount != 1 || !SameLuid(previous.Privileges[0].Luid, luid))
          ++mismatches[i];
        AdjustTokenPrivileges(token.get(), FALSE, &previous, 0, nullptr, nullptr);
      }
    });
  }
  for (testsupport::Thread& t : threads) t.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
  for (const char* name : names) EXPECT_FALSE(winsim::PrivilegeEnabled(name)) << name;
}

#if !defined(_WIN32)
// The stand-in's log: every token call in order, with its arguments and
// result, down to the handle's close.
TEST_F(Privileges, TheStandInLogsTheRoadToTheAct) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "seshutdownprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 19u);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES enable = One(luid, SE_PRIVILEGE_ENABLED);
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
  EXPECT_TRUE(ExitWindowsEx(EWX_SHUTDOWN, 0));
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr));
  ASSERT_TRUE(CloseHandle(token));

  const std::vector<SecurityCall> calls = winsim::SecurityCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].kind, SecurityCall::Kind::LookupPrivilegeValue);
  EXPECT_EQ(calls[0].privilege, "seshutdownprivilege");
  EXPECT_EQ(calls[0].luid.LowPart, 19u);
  EXPECT_EQ(calls[1].kind, SecurityCall::Kind::OpenProcessToken);
  EXPECT_EQ(calls[1].rights, 0x28u);
  EXPECT_EQ(calls[1].token, token);
  for (size_t i : {2u, 4u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].kind, SecurityCall::Kind::AdjustTokenPrivileges);
    EXPECT_EQ(calls[i].token, token);
    EXPECT_FALSE(calls[i].disableAll);
    ASSERT_EQ(calls[i].entries.size(), 1u);
    EXPECT_EQ(calls[i].entries[0].Luid.LowPart, 19u);
    EXPECT_EQ(calls[i].error, 0u);
  }
  EXPECT_EQ(calls[2].entries[0].Attributes, SE_PRIVILEGE_ENABLED);
  EXPECT_TRUE(calls[2].previousStateAsked);
  EXPECT_EQ(calls[4].entries[0].Attributes, 0u);
  EXPECT_FALSE(calls[4].previousStateAsked);
  EXPECT_EQ(calls[3].kind, SecurityCall::Kind::ExitWindowsEx);
  EXPECT_EQ(calls[3].flags, EWX_SHUTDOWN);
  EXPECT_TRUE(calls[3].shutdownPrivilegeEnabled);
  EXPECT_EQ(calls[5].kind, SecurityCall::Kind::CloseToken);
  EXPECT_EQ(calls[5].token, token);
}

// A privilege the token does not hold is left out: the call succeeds with
// ERROR_NOT_ALL_ASSIGNED, changes the others and reports only those.
TEST_F(Privileges, APrivilegeNotHeldIsLeftOut) {
  winsim::SetTokenPrivilege(SE_SHUTDOWN_NAME, std::nullopt);
  const LUID undock = Lookup("SeUndockPrivilege");
  Token token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  struct {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[2];
  } both{2, {{shutdown, SE_PRIVILEGE_ENABLED}, {undock, SE_PRIVILEGE_ENABLED}}}, previous{};
  DWORD length = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, reinterpret_cast<PTOKEN_PRIVILEGES>(&both),
                                    sizeof previous, reinterpret_cast<PTOKEN_PRIVILEGES>(&previous), &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  ASSERT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_TRUE(SameLuid(previous.Privileges[0].Luid, undock));
  EXPECT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
  EXPECT_TRUE(winsim::PrivilegeEnabled("SeUndockPrivilege"));
  winsim::ResetToken();
}

TEST_F(Privileges, LookupRefusesWhatItCannotName) {
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
  EXPECT_FALSE(LookupPrivilegeValueA("other-machine", SE_SHUTDOWN_NAME, &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}
#endif

}  // namespace
