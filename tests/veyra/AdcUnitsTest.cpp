// The analog-input exports linked directly, for what a client cannot bring
// about through them yet: a sequencer that acquires (no export can start an
// acquisition yet, so the tests mark it in the board table), and the
// rounding of the rate under a caller's own floating-point settings.
#include "veyra/ADCExports.h"
#include "veyra/CoreExports.h"
#include "sim/analog/AnalogBoard.h"
#include "tests/support/FloatSettings.h"
#include "veyra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

class AdcUnits : public testing::Test {
 protected:
  sim::AnalogBoard& Start(const sim::AnalogBoardConfig& config) {
    sim::AnalogBus::Reset();
    sim::AnalogBoard& board = sim::AnalogBus::Add(config);
    veyra::BuildDeviceTable();
    EXPECT_EQ(veyra::DeviceData.size(), 1u);
    board.ClearLog();
    return board;
  }
  // Any non-nil acquire thread makes the sequencer busy; the tests never
  // run it.
  void MarkBusy(unsigned s) {
    veyra::DeviceData[0].SequencerAcq[s].AcquireThread = reinterpret_cast<veyra::TPoolAcquireThread*>(this);
  }
  void TearDown() override {
    for (veyra::TDeviceData& board : veyra::DeviceData) {
      for (veyra::TSequencerAcq& acq : board.SequencerAcq) acq.AcquireThread = nullptr;
    }
    veyra::LibraryDetach(DLL_PROCESS_DETACH);
    veyra::DeviceData.clear();
  }

  // The register offsets the board was sent requests for.
  static std::vector<uint16_t> Offsets(const sim::AnalogBoard& board) {
    std::vector<uint16_t> offsets;
    for (const sim::RequestLogEntry& e : board.Log()) offsets.push_back(e.offset);
    return offsets;
  }
};

struct Call {
  std::string name;
  std::function<TResultCode(uint32_t s)> run;
  TResultCode whenBusy;  // argument errors come before the busy test
};

TEST_F(AdcUnits, ConfigurationOfAnAcquiringSequencerIsRefusedUntouched) {
  const uint32_t ranges[2] = {1, 2};
  const std::vector<Call> calls = {
      {"SetRange1 one channel", [](uint32_t s) { return ADC_SetRange1(0, s, 3, 2); }, 170},
      {"SetRange1 all channels", [](uint32_t s) { return ADC_SetRange1(0, s, 0xFFFFFFFF, 2); }, 170},
      {"SetRange1 keep ranges", [](uint32_t s) { return ADC_SetRange1(0, s, 3, 0xFFFFFFFF); }, 0},
      {"SetRange1 bad code", [](uint32_t s) { return ADC_SetRange1(0, s, 3, 6); }, 87},
      {"SetRange1 bad channel", [](uint32_t s) { return ADC_SetRange1(0, s, 8, 2); }, 170},
      {"SetRangeAll", [&](uint32_t s) { return ADC_SetRangeAll(0, s, 2, ranges); }, 170},
      {"SetRate", [](uint32_t s) { return ADC_SetRate(0, s, 1000.0); }, 170},
      {"SetRate NaN", [](uint32_t s) { return ADC_SetRate(0, s, std::nan("")); }, 13},
      {"SetChannelCount", [](uint32_t s) { return ADC_SetChannelCount(0, s, 4); }, 170},
      {"SetChannelCount 9", [](uint32_t s) { return ADC_SetChannelCount(0, s, 9); }, 1413},
      {"SetDifferential on", [](uint32_t) { return ADC_SetDifferential(0, 1); }, 170},
      {"SetDifferential off", [](uint32_t) { return ADC_SetDifferential(0, 0); }, 170},
  };
  for (uint32_t deviceId : {0x1100u, 0x805Cu}) {
    for (unsigned s = 0; s < 2; ++s) {
      sim::AnalogBoard& board = Start({.deviceId = deviceId});
      MarkBusy(s);
      for (const Call& call : calls) {
        EXPECT_EQ(call.run(s), call.whenBusy) << call.name << ", sequencer " << s << ", device " << deviceId;
        EXPECT_TRUE(board.Log().empty()) << call.name << " touched a register, sequencer " << s;
      }
      // The other sequencer is free to be configured.
      EXPECT_EQ(ADC_SetRate(0, 1 - s, 10'000'000 / 4.0), 0u);
      EXPECT_EQ(board.Register(uint16_t(0x10 + 4 * (1 - s)), 4), 4u);
      TearDown();
    }
  }
}

// On the 16-bit map each sequencer is scanned under its own lock: sequencer
// 0 is scanned, then sequencer 1 refuses, and the whole result says so.
TEST_F(AdcUnits, SixteenBitScanStopsAtTheAcquiringSequencer) {
  sim::AnalogBoard& board = Start({.deviceId = 0x1100});
  MarkBusy(1);
  uint32_t raw[16] = {};
  EXPECT_EQ(ADC_GetImmediateScanRaw(0, raw, 3), 170u);
  EXPECT_TRUE(std::all_of(std::begin(raw), std::end(raw), [](uint32_t w) { return w == 0x80000000; }));

  const std::vector<uint16_t> offsets = Offsets(board);
  EXPECT_EQ(board.Register(0x18, 4), 0x33333333u);
  EXPECT_EQ(board.Register(0x1C, 4), 0x33333333u);
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0x38), 16) << "sequencer 0: one read, 15 commands";
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0x3C), 0);
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0x34), 0);
}

// The 32-bit scan refuses when a sequencer it would convert on acquires:
// sequencer 0 on the one-row map, either on the two-row map.
TEST_F(AdcUnits, ThirtyTwoBitScanRefusesASequencerItTouches) {
  const struct {
    sim::AnalogBoardConfig config;
    unsigned busy;
    TResultCode result;
  } cases[] = {
      {{.deviceId = 0x805C}, 0, 170},
      {{.deviceId = 0x805C}, 1, 0},
      {{.deviceId = 0x805A, .registerMapId = 0x00010000}, 0, 170},
      {{.deviceId = 0x805A, .registerMapId = 0x00010000}, 1, 170},
  };
  for (const auto& c : cases) {
    sim::AnalogBoard& board = Start(c.config);
    MarkBusy(c.busy);
    uint32_t raw[16];
    std::fill(std::begin(raw), std::end(raw), 0x12345678u);
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, raw, 0xFFFFFFFF), c.result) << c.config.deviceId << " busy " << c.busy;
    const unsigned rows = c.config.deviceId == 0x805C ? 1 : 2;
    if (c.result != 0) {
      for (unsigned i = 0; i < 8 * rows; ++i) EXPECT_EQ(raw[i], 0x80000000u) << i;
      const std::vector<uint16_t> offsets = Offsets(board);
      EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0x38), 0) << "a command was written";
      EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0x10), 0) << "the clock was stopped";
    }
    for (unsigned i = 8 * rows; i < 16; ++i) EXPECT_EQ(raw[i], 0x12345678u) << i;
    TearDown();
  }
}

// The divisor is the exact quotient rounded, halves to even, and the rate
// read back the quotient rounded once to the nearest double, whatever
// floating-point settings the caller left behind; the caller gets them back.
TEST_F(AdcUnits, RatesDoNotDependOnTheCallersFloatingPointSettings) {
  const struct {
    DWORD clock;
    double hz;
    DWORD divisor;  // 0: refused with 13
    const char* why;
  } setRates[] = {
      {7'000'000, 2'800'000.0, 2, "2.5 goes down to even"},
      {7'000'000, 2'000'000.0, 4, "3.5 goes up to even"},
      // Rates meant as the clock over a half-odd divisor, off in their last
      // place: the exact quotient is not the half, though in double it is.
      {10'000'000, 0x1.96e6aaaaaaaabp+22, 1, "10 MHz / 1.5, rounded up: quotient just below 1.5"},
      {10'000'000, 0x1.0f4471c71c71cp+21, 5, "10 MHz / 4.5, rounded down: quotient just above 4.5"},
      // 9631.49999999999999989, which a 64-bit mantissa rounds to the half.
      {10'000'000, 0x1.0390a1d0d24bfp+10, 9631, "quotient 1.1e-16 below 9631.5"},
      {10'000'000, 0x1.312d000098969p-9, 0xFFFFFFFF, "quotient 0.4999992 above 2^32 - 1"},
      {10'000'000, 0x1.312d000098968p-9, 0, "quotient 0.49999999994 below 2^32"},
      {10'000'000, 0x1.312cfffffffffp+24, 1, "quotient 9e-17 above 0.5"},
      {10'000'000, 20'000'000.0, 0, "quotient 0.5 goes down to 0"},
  };
  // The quotient rounded at 64 bits and then to double, as on the x87, is
  // one last place off for these divisors.
  const struct {
    DWORD clock;
    DWORD divisor;
    double hz;
  } getRates[] = {
      {10'000'000, 13235, 0x1.79c942a2abf4dp+9},   // not ...4cp+9
      {33'000'000, 6981, 0x1.2771dd04120adp+12},   // not ...acp+12
      {7'000'000, 4051, 0x1.affdfa500102dp+10},    // not ...2ep+10
      {10'000'000, 0xFFFFFFFF, 0x1.312d0001312d0p-9},
  };
  for (const auto& c : setRates) {
    SCOPED_TRACE(c.why);
    sim::AnalogBoard& board = Start({.deviceId = 0x1100, .clockRate = c.clock});
    floattest::UnderEachHostileSetting([&] {
      board.SetRegister(0x10, 4, 0x5A5A5A5A);
      EXPECT_EQ(ADC_SetRate(0, 0, c.hz), c.divisor ? 0u : 13u);
      EXPECT_EQ(board.Register(0x10, 4), c.divisor ? c.divisor : 0x5A5A5A5A);
    });
    TearDown();
  }
  for (const auto& c : getRates) {
    SCOPED_TRACE(testing::Message() << "divisor " << c.divisor << " at " << c.clock << " Hz");
    sim::AnalogBoard& board = Start({.deviceId = 0x1100, .clockRate = c.clock});
    board.SetRegister(0x10, 4, c.divisor);
    floattest::UnderEachHostileSetting([&] {
      double hz = 0;
      EXPECT_EQ(ADC_GetRate(0, 0, &hz), 0u);
      EXPECT_EQ(std::bit_cast<uint64_t>(hz), std::bit_cast<uint64_t>(c.hz)) << std::hexfloat << hz;
    });
    TearDown();
  }
}

}  // namespace
