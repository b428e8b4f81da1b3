// The simulated board's analog outputs: the DACCommand words it takes, the
// ones it refuses, and the volts each output then puts out.
#include <array>

#include "tests/sim/AnalogClient.h"

using namespace simtest;
using sim::AnalogBus;

namespace {

// Register offset that every write and read in this file goes to, passed as the first argument of
// Client::Write and Client::Read.
constexpr uint16_t DACCommand = 0x04;

// What one output should show after a case: its range and count, plus how many count writes and
// range sets it has taken.
struct Expected {
  unsigned range;
  uint16_t count;
  uint32_t writes;
  uint32_t rangeSets;
};
using Outputs = std::array<Expected, 4>;
// State of every output before any command. By the volts table below, range 3 with count 0x8000 is
// 0 V.
constexpr Expected PowerUp{3, 0x8000, 0, 0};

struct DacCase {
  const char* name;
  std::vector<std::pair<uint8_t, uint32_t>> writes;  // width, value
  Outputs outputs;
  // How many writes the board must count as refused; most accepted cases leave it at 0.
  uint32_t refused = 0;
};

class AnalogOutputs : public AnalogBusTest {};

TEST_F(AnalogOutputs, CommandsDecodedOnEveryMap) {
  // Each case is read from its expectations. In "one output's count", only output index 3 changes,
  // to count 0x1234 with one write. In "all outputs' range, then one count", every output takes
  // range 4, but only output 0 gets the count 0 and a write.
  const std::vector<DacCase> cases = {
      {"power-up", {}, {PowerUp, PowerUp, PowerUp, PowerUp}},
      {"one output's count", {{4, 0x00331234}}, {PowerUp, PowerUp, PowerUp, Expected{3, 0x1234, 1, 0}}},
      {"all outputs' count",
       {{4, 0x00A0FFFF}},
       {Expected{3, 0xFFFF, 1, 0}, {3, 0xFFFF, 1, 0}, {3, 0xFFFF, 1, 0}, {3, 0xFFFF, 1, 0}}},
      {"one output's range", {{4, 0x00620001}}, {PowerUp, PowerUp, Expected{1, 0x8000, 0, 1}, PowerUp}},
      {"all outputs' range, then one count",
       {{4, 0x00E00004}, {4, 0x00300000}},
       {Expected{4, 0, 1, 1}, {4, 0x8000, 0, 1}, {4, 0x8000, 0, 1}, {4, 0x8000, 0, 1}}},
      {"a 16-bit write is no command", {{2, 0x1234}}, {PowerUp, PowerUp, PowerUp, PowerUp}, 1},
      {"an 8-bit write is no command", {{1, 0x12}}, {PowerUp, PowerUp, PowerUp, PowerUp}, 1},
      {"bits 24-31 set", {{4, 0x01301234}}, {PowerUp, PowerUp, PowerUp, PowerUp}, 1},
      {"unknown commands",
       {{4, 0x00001234}, {4, 0x00F01234}, {4, 0x00401234}},
       {PowerUp, PowerUp, PowerUp, PowerUp},
       3},
      {"output 4", {{4, 0x00341234}, {4, 0x00640001}}, {PowerUp, PowerUp, PowerUp, PowerUp}, 2},
      {"range 5", {{4, 0x00600005}, {4, 0x00E00005}}, {PowerUp, PowerUp, PowerUp, PowerUp}, 2},
      {"an output named in an all-outputs command",
       {{4, 0x00A11234}, {4, 0x00E10001}},
       {PowerUp, PowerUp, PowerUp, PowerUp},
       2},
  };
  // Every case runs once for each of the two device IDs, so both must decode the same words the
  // same way.
  for (uint32_t deviceId : {0x1100u, 0x805Cu}) {
    for (const DacCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", device 0x" << std::hex << deviceId);
      // Without this reset, each case would inherit the previous board, and the writes and
      // rangeSets counters would carry over.
      AnalogBus::Reset();
      sim::AnalogBoard& board = AnalogBus::Add({.deviceId = deviceId});
      Client client(board);
      for (auto [width, value] : c.writes) client.Write(DACCommand, width, value);
      for (unsigned ch = 0; ch < 4; ++ch) {
        const sim::DacOutputState out = board.DacOutput(ch);
        const Expected& e = c.outputs[ch];
        EXPECT_EQ(out.range, e.range) << "output " << ch;
        EXPECT_EQ(out.count, e.count) << "output " << ch;
        EXPECT_EQ(out.writes, e.writes) << "output " << ch;
        EXPECT_EQ(out.rangeSets, e.rangeSets) << "output " << ch;
      }
      EXPECT_EQ(board.RefusedDacCommands(), c.refused);
    }
  }
}

TEST_F(AnalogOutputs, VoltsFollowCountAndRange) {
  struct VoltsCase {
    unsigned range;
    uint16_t count;
    double volts;
  };
  // The expected values are exact binary fractions, so EXPECT_EQ on doubles can match. From the
  // table: range 0 spans 0 to 5 V, range 1 spans 0 to 10 V, range 2 spans ±5 V, range 3 spans ±10
  // V and range 4 spans ±2.5 V. The top count, 0xFFFF, falls one step (full span / 65536) short of
  // the upper end.
  const VoltsCase cases[] = {
      {0, 0, 0.0},        {0, 0x8000, 2.5},
      {1, 0x4000, 2.5},   {1, 0xFFFF, 10.0 - 10.0 / 65536},
      {2, 0, -5.0},       {2, 0xC000, 2.5},
      {3, 0x8000, 0.0},   {3, 0, -10.0},
      {4, 0x4000, -1.25}, {4, 0xFFFF, 2.5 - 5.0 / 65536},
  };
  for (const VoltsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.range << ", count " << c.count);
    EXPECT_EQ((sim::DacOutputState{.range = c.range, .count = c.count}.Volts()), c.volts);
  }
}

// A board reset and a read of the register leave the outputs as they are.
TEST_F(AnalogOutputs, ResetLeavesTheOutputs) {
  sim::AnalogBoard& board = AnalogBus::Add({.deviceId = 0x1100});
  Client client(board);
  client.Write(DACCommand, 4, 0x00610002);
  client.Write(DACCommand, 4, 0x00311111);
  client.Write(0x00, 1, 0xFF);
  // The read returns the last word written, the count command, not the range command before it.
  EXPECT_EQ(client.Read(DACCommand, 4), 0x00311111u);
  EXPECT_EQ(board.DacOutput(1), (sim::DacOutputState{.range = 2, .count = 0x1111, .writes = 1, .rangeSets = 1}));
  // Outputs are indexed 0 to 3, so index 4 throws.
  EXPECT_THROW(board.DacOutput(4), std::out_of_range);
}

}  // namespace
