// The watchdog exports on the wire: the seconds a timeout or reset duration
// becomes, the configuration block written back, the temperature and status
// read from the board, and the forced restart through the shutdown recorder.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/devices/Shutdown.h"
#include "tests/support/GuardedPages.h"
#include "tests/support/OstrixLib.h"

#if !defined(_WIN32)
#  include "platform/posix/WinSim.h"
#endif

namespace {

using namespace ostrixtest;
using Config = std::array<uint8_t, 14>;

constexpr uint8_t Wdg = 0x40;
const Config LibraryDefaults{14, 1, 0xFF, 10, 0, 1, 1, 1, 0, 1, 0xFF, 0, 0, 0};
const Sent ConfigRead = Control(0xC0, Wdg, 0, 0, 14);
const Sent ConfigWrite = Control(0x40, Wdg, 0, 0, 14);
const Sent StatusRead = Control(0xC0, Wdg, 0, 0, 23);

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The data of the last OUT request the card saw.
std::vector<uint8_t> LastWritten(const sim::UsbCard& card) {
  const std::vector<sim::UsbLogEntry> log = card.Log();
  for (auto e = log.rbegin(); e != log.rend(); ++e)
    if (e->code == sim::IoctlControlTransfer && (e->header.bmRequestType & 0x80) == 0) return e->data;
  return {};
}

std::vector<uint8_t> Bytes(Config c) { return {c.begin(), c.end()}; }

class Watchdog : public OstrixTest {
 protected:
  sim::UsbCard& OneCard() {
    sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
    card.ClearLog();
    return card;
  }
  // A control reply of `bytes` data bytes to the watchdog's IN request.
  static sim::UsbFault ShortRead(DWORD bytes) {
    sim::UsbFault f;
    f.bmRequestType = 0xC0;
    f.bRequest = Wdg;
    f.action = sim::UsbFault::Action::ShortReply;
    f.bytes = DWORD(sim::TransferHeaderSize) + bytes;
    return f;
  }
};

TEST_F(Watchdog, TimeoutIsSentInWholeSecondsAndWrittenBack) {
  sim::UsbCard& card = OneCard();
  const struct {
    double ms;
    uint16_t seconds;
  } cases[] = {
      {0, 0},         {400, 1},         {1500, 2},         {2500, 2},      {3500, 4},
      {65535000, 65535}, {65535600, 65535}, {1e300, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    card.ClearLog();
    double value = c.ms;
    EXPECT_EQ(lib.WDG_SetTimeout(0, &value), 0u);
    EXPECT_EQ(value, c.seconds * 1000.0);
    EXPECT_EQ(SentTo(card), std::vector<Sent>{Control(0x40, Wdg, c.seconds, 'T', 0)});
    EXPECT_EQ(card.Watchdog().timeoutSeconds, c.seconds);
  }
  // Written back before the card number is tested.
  double value = 5000;
  EXPECT_EQ(lib.VBWDG_SetTimeout(40, &value), 1413u);
  EXPECT_EQ(value, 5000.0);
}

TEST_F(Watchdog, TimeoutThatIsNoDurationIsRefusedBeforeAnything) {
  sim::UsbCard& card = OneCard();
  for (const double ms : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), -1.0, -1e9}) {
    SCOPED_TRACE(ms);
    double value = ms;
    EXPECT_EQ(lib.WDG_SetTimeout(0, &value), 87u);
    EXPECT_EQ(Bits(value), Bits(ms));
    // Even a bad card number answers 87.
    EXPECT_EQ(lib.WDG_SetTimeout(40, &value), 87u);
  }
  EXPECT_EQ(SentTo(card), std::vector<Sent>{});
  EXPECT_EQ(card.Watchdog().timeoutSeconds, sim::UsbWatchdogPowerOnTimeout);
  EXPECT_EQ(lib.WDG_SetTimeout(0, nullptr), 998u);
}

// The value is read first (a fault there is 998, as the nil pointer above
// shows) and written back later: a value that can be read but not written
// faults on that later store, which answers 1359. Nothing reaches the card.
TEST_F(Watchdog, ValueThatCannotBeWrittenBackAnswers1359) {
  sim::UsbCard& card = OneCard();
  testsupport::GuardedPages pages(testsupport::GuardedPages::BadPage::ReadOnly);
  auto* readOnly = reinterpret_cast<double*>(pages.Bad());
  EXPECT_EQ(lib.WDG_SetTimeout(0, readOnly), 1359u);
  EXPECT_EQ(lib.WDG_SetResetDuration(0, readOnly), 1359u);
  EXPECT_EQ(*readOnly, 0.0);
  EXPECT_EQ(SentTo(card), std::vector<Sent>{});
  // A store that cannot be made at all is the first one: 998.
  EXPECT_EQ(lib.WDG_ReadTemp(0, readOnly), 998u);
}

TEST_F(Watchdog, ResetDurationGoesIntoByteFiveOfTheBoardsBlock) {
  sim::UsbCard& card = OneCard();
  const struct {
    double ms;
    uint8_t seconds;
  } cases[] = {
      {-1, 0},  {0, 0}, {0.5, 1}, {1, 1}, {600, 1}, {254600, 255}, {255000, 255}, {1e7, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    card.ClearLog();
    double value = c.ms;
    EXPECT_EQ(lib.WDG_SetResetDuration(0, &value), 0u);
    EXPECT_EQ(value, c.seconds * 1000.0);
    EXPECT_EQ(SentTo(card), (std::vector<Sent>{ConfigRead, ConfigWrite}));
    Config expected = sim::UsbWatchdogPowerOnConfig;
    expected[5] = c.seconds;
    EXPECT_EQ(LastWritten(card), Bytes(expected));
    EXPECT_EQ(card.Watchdog().config, expected);
  }
  double value = 5000;
  EXPECT_EQ(lib.VBWDG_SetResetDuration(40, &value), 1413u);
  EXPECT_EQ(value, 5000.0);
}

TEST_F(Watchdog, StartSetsByteTwoOfTheBoardsBlockOrOfTheDefaults) {
  sim::UsbCard& card = OneCard();
  Config fromBoard = sim::UsbWatchdogPowerOnConfig;
  fromBoard[2] = 0xFF;
  Config defaults = LibraryDefaults;
  // A failed read leaves the library's defaults, and a failed start request
  // is not the result.
  const struct {
    std::optional<uint16_t> failing;  // wIndex of the request that fails
    Config written;
  } cases[] = {{std::nullopt, fromBoard}, {uint16_t{'R'}, fromBoard}, {uint16_t{0}, defaults}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing.value_or(0xFFFF));
    card.ClearFaults();
    card.ClearLog();
    if (c.failing) {
      sim::UsbFault f;
      f.bRequest = Wdg;
      f.wIndex = *c.failing;
      f.bmRequestType = *c.failing == 0 ? 0xC0 : 0x40;
      card.AddFault(f);
    }
    EXPECT_EQ(lib.VBWDG_Start(0), 0u);
    EXPECT_EQ(SentTo(card), (std::vector<Sent>{ConfigRead, Control(0x40, Wdg, 0, 'R', 0), ConfigWrite}));
    EXPECT_EQ(LastWritten(card), Bytes(c.written));
    EXPECT_EQ(card.Watchdog().config, c.written);
  }
}

// A block that came back short would be written back without the byte that
// was changed.
TEST_F(Watchdog, ShortConfigurationBlockWritesNothing) {
  sim::UsbCard& card = OneCard();
  card.AddFault(ShortRead(13));
  double value = 3000;
  EXPECT_EQ(lib.WDG_SetResetDuration(0, &value), 13u);
  EXPECT_EQ(lib.WDG_Start(0), 13u);
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{ConfigRead, ConfigRead}));
  EXPECT_EQ(card.Watchdog().config, sim::UsbWatchdogPowerOnConfig);
  EXPECT_FALSE(card.Watchdog().running);
}

TEST_F(Watchdog, CommandsAndTheirRequests) {
  sim::UsbCard& card = OneCard();
  EXPECT_EQ(lib.WDGInit(0), 0u);
  EXPECT_EQ(lib.VBWDGInit(1), 2u);
  EXPECT_EQ(lib.WDG_Start(0), 0u);
  EXPECT_TRUE(card.Watchdog().running);
  EXPECT_EQ(lib.VBWDG_Pet(0), 0u);
  EXPECT_EQ(lib.VBWDG_Stop(0), 0u);
  EXPECT_FALSE(card.Watchdog().running);
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{ConfigRead, Control(0x40, Wdg, 0, 'R', 0), ConfigWrite,
                                             Control(0x40, Wdg, 0, 'P', 0), Control(0x40, Wdg, 0, 'D', 0)}));
  EXPECT_EQ(lib.WDG_Pet(3), 2u);
  EXPECT_EQ(lib.WDG_Stop(40), 1413u);
}

TEST_F(Watchdog, TemperatureInFahrenheit) {
  sim::UsbCard& card = OneCard();
  const struct {
    uint16_t raw;
    double fahrenheit;
  } cases[] = {{0, -52.330000000000005}, {32767, 105.8131737060547}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    card.ClearLog();
    card.SetAnalogWord(sim::TemperatureWord, c.raw);
    double tempF = 1;
    EXPECT_EQ(lib.WDG_ReadTemp(0, &tempF), 0u);
    EXPECT_EQ(Bits(tempF), Bits(c.fahrenheit)) << tempF;
    EXPECT_EQ(SentTo(card), std::vector<Sent>{StatusRead});
  }
}

TEST_F(Watchdog, StatusByte) {
  sim::UsbCard& card = OneCard();
  uint32_t status = 7;
  EXPECT_EQ(lib.WDG_ReadStatus(1, &status), 2u);
  EXPECT_EQ(status, 0x1000u);
  ASSERT_EQ(lib.WDG_Start(0), 0u);
  card.ClearLog();
  EXPECT_EQ(lib.VBWDG_ReadStatus(0, &status), 0u);
  EXPECT_EQ(status, uint32_t(card.Watchdog().status));
  EXPECT_EQ(status & 1, 1u);
  EXPECT_EQ(SentTo(card), std::vector<Sent>{StatusRead});
  EXPECT_EQ(lib.WDG_ReadStatus(0, nullptr), 998u);
  EXPECT_EQ(lib.WDG_ReadTemp(0, nullptr), 998u);
}

// A reply too short for the field keeps the preset and answers 13.
TEST_F(Watchdog, ShortStatusReplyKeepsThePresets) {
  sim::UsbCard& card = OneCard();
  card.SetAnalogWord(sim::TemperatureWord, 0);
  const struct {
    DWORD bytes;
    TResultCode temp, status;
  } cases[] = {{15, 13, 13}, {16, 13, 13}, {17, 0, 13}, {18, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    card.ClearFaults();
    card.AddFault(ShortRead(c.bytes));
    double tempF = 1;
    uint32_t status = 7;
    EXPECT_EQ(lib.WDG_ReadTemp(0, &tempF), c.temp);
    EXPECT_EQ(tempF, c.temp == 0 ? -52.330000000000005 : 0.0);
    EXPECT_EQ(lib.WDG_ReadStatus(0, &status), c.status);
    EXPECT_EQ(status, c.status == 0 ? uint32_t(card.Watchdog().status) : 0x1000u);
  }
}

class EmergencyRestart : public OstrixTest {
 protected:
  void TearDown() override {
    winsim::SetExitWindowsRefusal(std::nullopt);
#if !defined(_WIN32)
    winsim::SetVersion(VER_PLATFORM_WIN32_NT, 6, 1);
#endif
    OstrixTest::TearDown();
  }
};

// Restart by force with reason 0, the privilege enabled only for the call;
// a refusal is the result, 31 when the system gives no reason.
TEST_F(EmergencyRestart, ThroughTheRecorderWithThePrivilegeOnlyAroundIt) {
  struct Case {
    DWORD platform, major, minor;
    std::optional<DWORD> refusal;
    bool privileged;
    TResultCode result;
  };
#if defined(_WIN32)
  // The system's own class: the token calls are the real ones.
  const Case cases[] = {{0, 0, 0, std::nullopt, true, 0}, {0, 0, 0, 0, true, 31}, {0, 0, 0, 5, true, 5}};
#else
  const Case cases[] = {
      {VER_PLATFORM_WIN32_NT, 5, 1, std::nullopt, true, 0},
      {VER_PLATFORM_WIN32_NT, 4, 0, std::nullopt, true, 0},
      // A system without privileges: nothing enables one, and the recorder
      // refuses as a system would without it.
      {VER_PLATFORM_WIN32_WINDOWS, 4, 10, std::nullopt, false, 1314},
      {VER_PLATFORM_WIN32_NT, 6, 1, 0, true, 31},
      {VER_PLATFORM_WIN32_NT, 6, 1, 5, true, 5},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platform << " " << c.major << "." << c.minor);
#if !defined(_WIN32)
    winsim::SetVersion(c.platform, c.major, c.minor);
#endif
    sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
    card.ClearLog();
    winsim::ClearSecurityCalls();
    winsim::SetExitWindowsRefusal(c.refusal);
    EXPECT_EQ(c.result == 31 ? lib.VBWDG_EmergencyReboot() : lib.WDG_EmergencyReboot(), c.result);
    const std::vector<winsim::SecurityCall> acts = winsim::ExitWindowsCalls();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].flags, UINT(EWX_REBOOT | EWX_FORCE));
    EXPECT_EQ(acts[0].reason, 0u);
    EXPECT_EQ(acts[0].shutdownPrivilegeEnabled, c.privileged);
    EXPECT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
    // It names no card and sends it nothing.
    EXPECT_EQ(SentTo(card), std::vector<Sent>{});
    lib.Unload();
  }
}

}  // namespace
