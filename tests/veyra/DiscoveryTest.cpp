// Discovery at load: which devices become boards, under which index, and
// what discovery sends to each; the board-index test.
#include <cctype>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/VeyraLib.h"

namespace {

using veyratest::Sent;
using veyratest::SentTo;

// Which path discovery takes for a device ID, as Expected spells it out. None is refused after the
// ID request. Native16 always gets the idle words. Probed reads register 0x68 to choose. Brisk
// only has 0x0C read.
enum class Group { None, Native16, Probed, Brisk };

// registerMapId is what the simulated board answers for its 0x68 read; mapReadFails makes that
// read fail instead.
struct IdCase {
  uint32_t deviceId;
  Group group;
  uint32_t registerMapId = 0;
  bool mapReadFails = false;
};

// Every range end of every group, the gaps between ranges and the IDs just
// outside them.
const IdCase IdCases[] = {
    {0x1100, Group::Native16}, {0x10FF, Group::None}, {0x1101, Group::None},
    {0x8258, Group::Native16}, {0x825A, Group::Native16}, {0x8257, Group::None}, {0x825B, Group::None},
    {0x82E8, Group::Native16}, {0x82EA, Group::Native16}, {0x82E7, Group::None}, {0x82EB, Group::None},
    {0xC258, Group::Native16}, {0xC25A, Group::Native16}, {0xC257, Group::None}, {0xC25B, Group::None},
    {0xC2E8, Group::Native16}, {0xC2EA, Group::Native16}, {0xC2E7, Group::None}, {0xC2EB, Group::None},
    {0x8058, Group::Probed, 0x00010007}, {0x805A, Group::Probed, 0x00000001}, {0x8057, Group::None},
    {0x80E8, Group::Probed, 0x00020000}, {0x80EA, Group::Probed, 0x00010000}, {0x80E7, Group::None},
    {0xC058, Group::Probed, 0x0001FFFF}, {0xC05A, Group::Probed, 0x0000FFFF}, {0xC057, Group::None},
    {0xC0E8, Group::Probed, 0x00010007, true}, {0xC0EA, Group::Probed, 0xFFFF0001}, {0xC0E7, Group::None},
    {0x805B, Group::None}, {0x80EB, Group::None}, {0xC05B, Group::None}, {0xC0EB, Group::None},
    {0x805C, Group::Brisk}, {0x805E, Group::Brisk}, {0x805F, Group::None},
    {0x80EC, Group::Brisk}, {0x80EE, Group::Brisk}, {0x80EF, Group::None},
    {0xC05C, Group::Brisk}, {0xC05E, Group::Brisk}, {0xC05F, Group::None},
    {0xC0EC, Group::Brisk}, {0xC0EE, Group::Brisk}, {0xC0EF, Group::None},
    {0x0000, Group::None}, {0xFFFF, Group::None}, {0x00011100, Group::None},
};

// Each case gets its own clock rate, so reading 0x0C tells which simulated board answered a board
// index; case 3, for example, answers 1'000'003.
constexpr uint32_t ClockOf(size_t i) { return 1'000'000 + uint32_t(i); }

// What discovery must send to a board of this case.
std::vector<Sent> Expected(const IdCase& c) {
  // Every device gets the device ID request; a refused one gets nothing more.
  std::vector<Sent> sent{{sim::IoctlGetDeviceID}};
  if (c.group == Group::None) return sent;
  // Every accepted board has its 4-byte register 0x0C read.
  sent.push_back({sim::IoctlReadRegister, 0x0C, 4});
  bool idleWords = c.group == Group::Native16;
  if (c.group == Group::Probed) {
    sent.push_back({sim::IoctlReadRegister, 0x68, 4});
    // Only a successful map read whose upper 16 bits are 1 skips the idle words. 0x00010007 gives
    // 1 and skips them. 0x00020000 and 0xFFFF0001 do not. 0x00010007 with a failing read also gets
    // them.
    const bool newer32 = !c.mapReadFails && (c.registerMapId >> 16) == 1;
    idleWords = !newer32;
  }
  // Two 2-byte writes of 0xFCEE, to 0x38 and then 0x3C.
  if (idleWords) {
    sent.push_back({sim::IoctlWriteRegister, 0x38, 2, 0xFCEE});
    sent.push_back({sim::IoctlWriteRegister, 0x3C, 2, 0xFCEE});
  }
  return sent;
}

class Discovery : public veyratest::VeyraTest {};

TEST_F(Discovery, DeviceIdsDecideAcceptanceAndRegisterTraffic) {
  // The bus is emptied first, so the boards added below are the only devices; the test relies on
  // them being enumerated in IdCases order.
  sim::AnalogBus::Reset();
  std::vector<sim::AnalogBoard*> boards;
  for (size_t i = 0; i < std::size(IdCases); ++i) {
    const IdCase& c = IdCases[i];
    sim::AnalogBoard& board =
        sim::AnalogBus::Add({.deviceId = c.deviceId, .clockRate = ClockOf(i), .registerMapId = c.registerMapId});
    // Only the 0x68 read fails, so this case ends on the idle-word path although its map ID would
    // skip it.
    if (c.mapReadFails)
      board.AddFault({.code = sim::IoctlReadRegister, .offset = 0x68, .action = sim::Fault::Action::Fail});
    boards.push_back(&board);
  }
  Load();
  // Discovery must free the device information set it enumerated with, whatever each device's
  // outcome.
  EXPECT_EQ(winsim::DeviceInfoSetCount(), 0u) << "the enumeration's device set is left open";

  // Counts accepted boards only, so refused IDs leave no gap in the numbering.
  uint64_t index = 0;
  for (size_t i = 0; i < std::size(IdCases); ++i) {
    const IdCase& c = IdCases[i];
    SCOPED_TRACE(testing::Message() << "device ID 0x" << std::hex << c.deviceId << ", RegisterMapId 0x"
                                    << c.registerMapId);
    sim::AnalogBoard& board = *boards[i];
    EXPECT_EQ(SentTo(board), Expected(c));
    if (c.group == Group::None) {
      EXPECT_EQ(board.OpenHandles(), 0u) << "a refused device stays open";
      continue;
    }
    // Accepted boards are numbered in enumeration order without gaps: board
    // `index` is the one with this clock.
    SetLastError(0xBEEF);
    EXPECT_EQ(lib.PIO_In32(index, 0x0C), ClockOf(i));
    EXPECT_EQ(GetLastError(), 0u);
    ++index;
  }
  // Here index equals the number of accepted boards, one past the last valid index.
  SetLastError(0);
  EXPECT_EQ(lib.PIO_In32(index, 0x0C), 0xAA55AA55u) << "more boards than accepted devices";
  EXPECT_EQ(GetLastError(), 1413u);
}

// Arms the simulator's fault on the interface-detail query for this board's path: the size query's
// error, an optional size it reports, and the error of the fill call.
void Detail(const sim::AnalogBoard& board, DWORD sizeQueryError, std::optional<DWORD> reportedSize, DWORD fillError) {
  winsim::DetailFault fault;
  fault.sizeQueryError = sizeQueryError;
  fault.reportedSize = reportedSize;
  fault.fillError = fillError;
  winsim::SetDetailFault(board.Config().path, fault);
}

// Three interfaces whose middle one cannot become a board: the other two
// are boards 0 and 1, and the middle one is left closed.
struct MiddleCase {
  const char* name;
  // configure changes the middle board before it is added; arm adds faults once it exists. Either
  // may be null.
  std::function<void(sim::AnalogBoardConfig&)> configure;
  std::function<void(sim::AnalogBoard&)> arm;
};
// Keeps the parameter's bytes out of the listed test names.
void PrintTo(const MiddleCase& c, std::ostream* os) { *os << c.name; }

const MiddleCase MiddleCases[] = {
    {"cannot be opened", [](sim::AnalogBoardConfig& c) { c.openFails = true; }, nullptr},
    {"ID in no group", [](sim::AnalogBoardConfig& c) { c.deviceId = 0x1234; }, nullptr},
    {"device ID request fails", nullptr,
     [](sim::AnalogBoard& b) { b.AddFault({.code = sim::IoctlGetDeviceID, .error = 1167}); }},
    {"device ID reply short", nullptr,
     [](sim::AnalogBoard& b) {
       b.AddFault({.code = sim::IoctlGetDeviceID, .action = sim::Fault::Action::ShortReply, .bytes = 4});
     }},
    {"detail fill fails", nullptr, [](sim::AnalogBoard& b) { Detail(b, ERROR_INSUFFICIENT_BUFFER, {}, 31); }},
    {"size query fails otherwise", nullptr, [](sim::AnalogBoard& b) { Detail(b, ERROR_NOT_ENOUGH_MEMORY, {}, 0); }},
    {"size query gives only the header", nullptr,
     [](sim::AnalogBoard& b) { Detail(b, ERROR_INSUFFICIENT_BUFFER, 4, 0); }},
    {"size query gives 0", nullptr, [](sim::AnalogBoard& b) { Detail(b, ERROR_INSUFFICIENT_BUFFER, 0, 0); }},
};

class MiddleInterface : public veyratest::VeyraTest, public testing::WithParamInterface<MiddleCase> {};

TEST_P(MiddleInterface, IsSkippedAndTheOthersAreZeroAndOne) {
  // 0x805C is a Brisk ID, which would be accepted; each case breaks it in one way.
  sim::AnalogBoardConfig middle{.deviceId = 0x805C, .clockRate = 222};
  if (GetParam().configure) GetParam().configure(middle);
  // A Native16 and a Brisk board around it, with clocks 111 and 333 to tell them apart.
  const auto boards = Start({{.deviceId = 0x1100, .clockRate = 111}, middle, {.deviceId = 0xC0EE, .clockRate = 333}});
  if (GetParam().arm) GetParam().arm(*boards[1]);
  Load();

  EXPECT_EQ(boards[1]->OpenHandles(), 0u);
  EXPECT_EQ(lib.PIO_In32(0, 0x0C), 111u);
  EXPECT_EQ(lib.PIO_In32(1, 0x0C), 333u);
  // Index 2 lies past the two accepted boards.
  EXPECT_EQ(lib.PIO_In32(2, 0x0C), 0xAA55AA55u);
  EXPECT_EQ(GetLastError(), 1413u);
}

INSTANTIATE_TEST_SUITE_P(Discovery, MiddleInterface, testing::ValuesIn(MiddleCases),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "ID in
                           // no group" becomes "ID_in_no_group". The unsigned char cast keeps
                           // isalnum defined for bytes above 127.
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(Discovery, NoBoardsWhenTheClassQueryFails) {
  Start({{.deviceId = 0x1100}});
  winsim::SetClassDevsFailure(ERROR_GEN_FAILURE);
  Load();
  // Cleared right after Load, so the failure affects only that one enumeration.
  winsim::SetClassDevsFailure(0);
  // PIO_Out32 returns its error directly; 1413 shows no board 0 exists.
  EXPECT_EQ(lib.PIO_Out32(0, 0x10, 1), 1413u);
  // Not even the device ID request reached the device.
  EXPECT_EQ(sim::AnalogBus::At(0).Log().size(), 0u);
}

// The board index is 64 bits wide and compared whole.
TEST_F(Discovery, BoardIndexTest) {
  auto boards = StartAndLoad({{.deviceId = 0x1100, .clockRate = 4242}});
  // The start-up traffic is dropped, so the log counts only the loop's requests.
  boards[0]->ClearLog();
  const struct {
    uint64_t iBoard;
    uint32_t value;
    DWORD lastError;
  } cases[] = {
      {0, 4242, 0},
      {1, 0xAA55AA55, 1413},                     // the count
      {0x100000000, 0xAA55AA55, 1413},           // low word 0: must not reach board 0
      {0xFFFFFFFF00000000, 0xAA55AA55, 1413},
      {0xFFFFFFFFFFFFFFFF, 0xAA55AA55, 1413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "iBoard 0x" << std::hex << c.iBoard);
    // Set to a nonzero value so that case 0 proves success clears it and the other cases prove
    // 1413 is set.
    SetLastError(0xBEEF);
    EXPECT_EQ(lib.PIO_In32(c.iBoard, 0x0C), c.value);
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_EQ(lib.PIO_Out32(c.iBoard, 0x10, 7), c.lastError);
  }
  // Case 0's read and write are the only requests that reach board 0. Every other index is
  // refused, including 0x100000000, whose low 32 bits alone would name board 0.
  EXPECT_EQ(boards[0]->Log().size(), 2u) << "only the two requests for board 0 reach it";
}

// Each load finds the board again, each unload gives back everything the
// library took: the process may load the library as often as it likes.
TEST_F(Discovery, LoadRunUnloadSeveralTimes) {
  // Boards are added without loading, so each round does its own Load and Unload.
  auto boards = Start({{.deviceId = 0x1100, .clockRate = 4242}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Taken before each load; the unload must bring the count back to it.
    const size_t handles = winsim::OpenHandleCount();
    boards[0]->ClearLog();
    lib.Load();
    // ASSERT ends the round on an empty log, where front() below would be undefined.
    ASSERT_FALSE(boards[0]->Log().empty());
    EXPECT_EQ(boards[0]->Log().front().code, sim::IoctlGetDeviceID) << "start-up did not run";
    EXPECT_EQ(lib.PIO_In32(0, 0x0C), 4242u);
    // The interrupt is raised before the wait, so the wait returns 0 without blocking.
    boards[0]->RaiseInterrupt();
    EXPECT_EQ(lib.PIO_WaitForIRQ(0, 0), 0u);
    lib.Unload();
    EXPECT_EQ(boards[0]->OpenHandles(), 0u) << "shut-down did not run";
    // No handle the library opened in this round may outlive its unload.
    EXPECT_EQ(winsim::OpenHandleCount(), handles);
  }
}

}  // namespace
