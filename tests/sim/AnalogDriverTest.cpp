// The simulated analog board's driver protocol, registers, FIFOs, faults and
// bus, driven through the stand-in as a driver client would.
#include "tests/sim/AnalogClient.h"

#include <stdexcept>
#include <string>

using namespace simtest;
using sim::AnalogBus;
using sim::Fault;

namespace {

// ---- buffer rules ------------------------------------------------------------

struct RuleCase {
  // One request put to the driver: its control code and input bytes, the output size and whether
  // it carries an OVERLAPPED, with the error it must end in and the reply length a success must
  // give.
  const char* name;
  DWORD code;
  std::vector<uint8_t> in;
  // Zero passes a null output pointer rather than an empty buffer, as the call at the test's
  // request shows.
  DWORD outSize;
  // Only the wait and DMA-in rows set this; without it those codes are refused instead of pending,
  // as WaitWithoutOverlapped shows.
  bool overlapped;
  DWORD error;  // 0: succeeds; 997: taken and pending
  DWORD bytes;  // reply length of a success
};
// GoogleTest prints a parameter through this overload, so a failing row is shown by its name alone
// instead of a byte dump.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Four little-endian bytes holding n in the first; only the low byte of n survives, so Bar(5) is
// {5, 0, 0, 0}. Rows also use Bar(0) as four stray input bytes for codes that take none.
std::vector<uint8_t> Bar(uint32_t n) { return {static_cast<uint8_t>(n), 0, 0, 0}; }

// The first twelve rows keep the rules and end at 0 or 997; each later row breaks one rule. A
// success may reply fewer bytes than it was given room for: DeviceIdLargeOutput gets 8 of 16, and
// DmaStart gets 0 of 1. DmaInBelowTransferSize offers one byte less than the 0x100 that DmaIn
// pends with.
const RuleCase kRuleCases[] = {
    // Requests that keep the rules.
    {"DeviceId", sim::IoctlGetDeviceID, {}, 8, false, 0, 8},
    {"DeviceIdLargeOutput", sim::IoctlGetDeviceID, {}, 16, false, 0, 8},
    {"BarBase5", sim::IoctlQueryBARBase, Bar(5), 4, false, 0, 4},
    {"WaitForIrq", sim::IoctlWaitForIRQ, {}, 0, true, 997, 0},
    {"AbortIrqWait", sim::IoctlAbortIRQWait, {}, 0, false, 0, 0},
    {"PollForIrq", sim::IoctlPollForIRQ, {}, 0, false, 0, 0},
    {"ReadRegister", sim::IoctlReadRegister, RegisterRecord(0x0C, 4), 8, false, 0, 8},
    {"ReadBlock", sim::IoctlReadRegisterBlock, RegisterRecord(0x0C, 2), 6, false, 0, 6},
    {"ReadBlockCount0", sim::IoctlReadRegisterBlock, RegisterRecord(0x30, 4), 0, false, 0, 0},
    {"WriteRegister", sim::IoctlWriteRegister, RegisterRecord(0x10, 2, 0xFFFF), 8, false, 0, 8},
    {"DmaStart", sim::IoctlDMAPiongControl, {sim::DmaControlStart}, 1, false, 0, 0},
    {"DmaIn", sim::IoctlDMAPiongIn, {}, 0x100, true, 997, 0},
    // Requests that break them.
    {"DeviceIdWithInput", sim::IoctlGetDeviceID, Bar(0), 8, false, 87, 0},
    {"DeviceIdShortOutput", sim::IoctlGetDeviceID, {}, 7, false, 122, 0},
    {"BarBase6", sim::IoctlQueryBARBase, Bar(6), 4, false, 87, 0},
    {"BarShortInput", sim::IoctlQueryBARBase, {1, 0}, 4, false, 87, 0},
    {"BarShortOutput", sim::IoctlQueryBARBase, Bar(1), 2, false, 122, 0},
    {"WaitWithoutOverlapped", sim::IoctlWaitForIRQ, {}, 0, false, 87, 0},
    {"WaitWithInput", sim::IoctlWaitForIRQ, Bar(0), 0, true, 87, 0},
    {"AbortWithOutput", sim::IoctlAbortIRQWait, {}, 4, false, 87, 0},
    {"PollWithInput", sim::IoctlPollForIRQ, Bar(0), 0, false, 87, 0},
    {"ReadRecordByte2Not1", sim::IoctlReadRegister, RegisterRecord(0x0C, 4, 0, 0), 8, false, 87, 0},
    {"ReadWidth3", sim::IoctlReadRegister, RegisterRecord(0x0C, 3), 8, false, 87, 0},
    {"ReadDataNotZero", sim::IoctlReadRegister, RegisterRecord(0x0C, 4, 1), 8, false, 87, 0},
    {"ReadShortRecord", sim::IoctlReadRegister, Bar(0x0C), 8, false, 87, 0},
    {"ReadShortOutput", sim::IoctlReadRegister, RegisterRecord(0x0C, 4), 4, false, 122, 0},
    {"BlockDataNotZero", sim::IoctlReadRegisterBlock, RegisterRecord(0x30, 4, 1), 8, false, 87, 0},
    {"BlockOutputNotMultiple", sim::IoctlReadRegisterBlock, RegisterRecord(0x30, 4), 6, false, 87, 0},
    {"WriteDataWiderThanWidth", sim::IoctlWriteRegister, RegisterRecord(0x10, 1, 0x1234), 8, false, 87, 0},
    {"WriteShortOutput", sim::IoctlWriteRegister, RegisterRecord(0x10, 4, 1), 4, false, 122, 0},
    {"DmaControlNoByte", sim::IoctlDMAPiongControl, {}, 1, false, 87, 0},
    {"DmaControlUnknownByte", sim::IoctlDMAPiongControl, {0x12}, 1, false, 87, 0},
    {"DmaInBelowTransferSize", sim::IoctlDMAPiongIn, {}, 0xFF, true, 122, 0},
    {"DmaInWithInput", sim::IoctlDMAPiongIn, Bar(0), 0x100, true, 87, 0},
    {"UnknownCode", 0x80FF6999, {}, 0, false, 50, 0},
};

// The suite runs AnswerAndViolationRecord once for each row of kRuleCases.
class BufferRules : public AnalogBusTest, public ::testing::WithParamInterface<RuleCase> {};

// A pending reply (997) counts as keeping the rules, so only rows ending in any other error must
// leave exactly one protocol violation.
TEST_P(BufferRules, AnswerAndViolationRecord) {
  const RuleCase& c = GetParam();
  auto& board = AnalogBus::Add({});
  // Declared before the client: closing it ends a pending request, which
  // writes the record and may touch the buffer.
  std::vector<uint8_t> out(c.outSize + 1, 0xEE);
  // Declared before the client for the same reason as the buffer: locals are destroyed in reverse
  // order, so both outlive the handle's close.
  Overlapped o;
  Client client(board);
  // The buffer has one byte more than outSize, a 0xEE sentinel that is checked below.
  Reply r = client.Call(c.code, c.in, c.outSize ? out.data() : nullptr, c.outSize, c.overlapped ? &o.ov : nullptr);

  EXPECT_EQ(r.ok, c.error == 0);
  EXPECT_EQ(r.error, c.error);
  if (c.error == 0) {
    // The rows give a reply length only for successes, so a failure's byte count is not checked.
    EXPECT_EQ(r.bytes, c.bytes);
  }
  // With outSize 0 the call gets a null pointer, so out[0] must still hold its 0xEE.
  EXPECT_EQ(out[c.outSize], 0xEE) << "wrote past the output buffer";
  const bool breaksRules = c.error != 0 && c.error != 997;
  EXPECT_EQ(board.ProtocolViolations().size(), breaksRules ? 1u : 0u);
}

// GoogleTest allows only letters, digits and underscores in test names, which is why each row's
// name is a single word.
INSTANTIATE_TEST_SUITE_P(Sim, BufferRules, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The device ID reply is two words, the second zero, and the BAR query gives back the base stored
// at the index it is sent.
TEST_F(AnalogBusTest, RepliesCarryIdentityAndBases) {
  auto& board = AnalogBus::Add({.deviceId = 0xC05D, .barBase = {1, 2, 3, 4, 5, 0xFEDC0000}});
  Client client(board);
  // The second word starts non-zero so that the check below shows the driver wrote it.
  uint32_t id[2] = {0, 0xFFFFFFFF};
  ASSERT_TRUE(client.Call(sim::IoctlGetDeviceID, {}, id, 8).ok);
  EXPECT_EQ(id[0], 0xC05Du);
  EXPECT_EQ(id[1], 0u);
  // The output starts as 5 so that the check shows the reply overwrote it with the base.
  uint32_t base = 5;
  ASSERT_TRUE(client.Call(sim::IoctlQueryBARBase, Bar(5), &base, 4).ok);
  EXPECT_EQ(base, 0xFEDC0000u);
  std::array<uint8_t, 8> record{};
  ASSERT_TRUE(client.Call(sim::IoctlReadRegister, RegisterRecord(0x0C, 4), record.data(), 8).ok);
  // A register reply echoes the record's first four bytes: the offset 0x0C, a zero byte, the byte
  // 1 that the rules require, and the width 4.
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), std::vector<uint8_t>({0x0C, 0, 1, 4}));
  // The value follows the header as a little-endian word; 0x0C holds the board's clock rate, 10
  // MHz when the config leaves it at its default.
  EXPECT_EQ(Le32(&record[4]), 10'000'000u);
  EXPECT_TRUE(board.ProtocolViolations().empty());
}

// ---- registers and FIFOs --------------------------------------------------------

struct ResetCase {
  // One register layout's board reset: the width of the write at offset 0 and the value that
  // resets.
  const char* name;
  uint32_t deviceId;
  uint32_t registerMapId;
  uint8_t width;
  uint32_t resetValue;
  uint32_t otherValue;  // a BoardReset write that does not reset this map
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class BoardReset : public AnalogBusTest, public ::testing::WithParamInterface<ResetCase> {};

// Two words go into FIFO 0 and one into FIFO 1. A wrong value written to 0x00 must leave FIFO 0's
// count at 2, and the reset value must empty both FIFOs while keeping 0xA5 at 0x01.
TEST_P(BoardReset, ClearsBothFifosAndLeavesSequencerEnable) {
  const ResetCase& c = GetParam();
  auto& board = AnalogBus::Add({.deviceId = c.deviceId, .registerMapId = c.registerMapId});
  Client client(board);
  client.Write(0x01, 1, 0xA5);
  board.PushFifo(0, {1, 2});
  board.PushFifo(1, {3});

  client.Write(0x00, c.width, c.otherValue);
  // 0x28 holds FIFO 0's word count and 0x2C holds FIFO 1's, as FifoPopsCountsAndClears also shows.
  EXPECT_EQ(client.Read(0x28, 4), 2u);
  client.Write(0x00, c.width, c.resetValue);
  EXPECT_EQ(client.Read(0x28, 4), 0u);
  EXPECT_EQ(client.Read(0x2C, 4), 0u);
  EXPECT_EQ(client.Read(0x01, 1), 0xA5u);
}

// On Map16 only a byte 0xFF resets and 0x01 does not. On the other two layouts only a 4-byte 1
// resets and 0xFF does not.
INSTANTIATE_TEST_SUITE_P(Sim, BoardReset,
                         ::testing::Values(ResetCase{"Map16", 0x1100, 0, 1, 0xFF, 0x01},
                                           ResetCase{"Pelmar", 0x805A, 0x00010000, 4, 1, 0xFF},
                                           ResetCase{"Brisk", 0x805C, 0, 4, 1, 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// A narrower write replaces only the low bytes of the cell: 0x12345678 followed by a 2-byte 0xABCD
// gives 0x1234ABCD. A 2-byte read then gives 0xABCD and a 1-byte read gives 0xCD.
TEST_F(AnalogBusTest, AccessesTouchTheLowBytesOfTheirCell) {
  auto& board = AnalogBus::Add({.deviceId = 0x805C});
  Client client(board);
  client.Write(0x38, 4, 0x12345678);
  client.Write(0x38, 2, 0xABCD);
  EXPECT_EQ(client.Read(0x38, 4), 0x1234ABCDu);
  EXPECT_EQ(client.Read(0x38, 2), 0xABCDu);
  EXPECT_EQ(client.Read(0x38, 1), 0xCDu);
  // Neighbouring offsets are cells of their own.
  client.Write(0x00, 4, 0xFFFFFFFE);
  // These writes to 0x00, 0x01 and 0x3C must leave 0x38 as it was, which the last check confirms.
  client.Write(0x01, 1, 0x42);
  client.Write(0x3C, 4, 0x77);
  EXPECT_EQ(client.Read(0x01, 1), 0x42u);
  EXPECT_EQ(client.Read(0x38, 4), 0x1234ABCDu);
}

// 0x0C (clock rate), 0x68 (register map id) and 0x2C (FIFO 1's count) keep their values after
// writes.
TEST_F(AnalogBusTest, ReadOnlyRegistersIgnoreWrites) {
  auto& board = AnalogBus::Add({.deviceId = 0x805A, .clockRate = 33'000'000, .registerMapId = 0x00010007});
  Client client(board);
  board.PushFifo(1, {9});
  client.Write(0x0C, 4, 1);
  client.Write(0x68, 4, 2);
  client.Write(0x2C, 4, 0);
  // The config's clock rate, not the 1 that was written.
  EXPECT_EQ(client.Read(0x0C, 4), 33'000'000u);
  EXPECT_EQ(client.Read(0x68, 4), 0x00010007u);
  EXPECT_EQ(client.Read(0x2C, 4), 1u);
  // The rest keep what is written.
  for (uint16_t offset : {0x04, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x40}) {
    client.Write(offset, 4, 0x5A000000u + offset);
    EXPECT_EQ(client.Read(offset, 4), 0x5A000000u + offset) << offset;
  }
}

TEST_F(AnalogBusTest, FifoPopsCountsAndClears) {
  auto& board = AnalogBus::Add({.fifoCapacity = 4});
  Client client(board);
  // With a capacity of 4 the word 14 is not kept.
  board.PushFifo(0, {10, 11, 12, 13, 14});  // the fifth word finds the FIFO full
  board.PushFifo(1, {20});
  EXPECT_EQ(client.Read(0x28, 4), 4u);
  EXPECT_EQ(client.Read(0x2C, 4), 1u);
  // Each read of 0x30 pops FIFO 0's oldest word.
  EXPECT_EQ(client.Read(0x30, 4), 10u);
  // A block read repeats the read at 0x30 four times. Three pops take 11, 12 and 13, and the
  // fourth finds the FIFO empty and reads 0x80000000.
  EXPECT_EQ(client.ReadBlock32(0x30, 4), std::vector<uint32_t>({11, 12, 13, 0x80000000}));
  EXPECT_EQ(client.Read(0x28, 4), 0u);

  board.PushFifo(0, {30, 31});
  client.Write(0x30, 4, 5);  // only 0 clears
  EXPECT_EQ(client.Read(0x28, 4), 2u);
  client.Write(0x30, 4, 0);
  EXPECT_EQ(client.Read(0x28, 4), 0u);
  EXPECT_EQ(board.Fifo(1), std::vector<uint32_t>({20}));
  // 0x34 is FIFO 1's port, and a 0 written to it clears that FIFO the same way.
  client.Write(0x34, 4, 0);
  EXPECT_TRUE(board.Fifo(1).empty());
  // There are two sequencers.
  EXPECT_THROW(board.PushFifo(2, {1}), std::out_of_range);
  EXPECT_THROW(board.Fifo(2), std::out_of_range);
}

// ---- faults -----------------------------------------------------------------------

TEST_F(AnalogBusTest, FailFaultPicksItsRequestAndError) {
  // How a fault picks its requests. nth 2 fails only the second matching request. A fault with no
  // code matches by offset and width, so only the fifth read (2 bytes wide) is hit. With no nth,
  // every match fails. A fault on writes leaves reads alone.
  struct Case {
    Fault fault;
    std::vector<bool> expectOk;  // four 32-bit reads of 0x0C, then one 16-bit read
  };
  const Case cases[] = {
      {{.code = sim::IoctlReadRegister, .nth = 2, .error = 5}, {true, false, true, true, true}},
      {{.offset = 0x0C, .width = 2, .error = 0}, {true, true, true, true, false}},
      {{.code = sim::IoctlReadRegister, .offset = 0x0C, .error = 31}, {false, false, false, false, false}},
      {{.code = sim::IoctlWriteRegister, .error = 31}, {true, true, true, true, true}},
  };
  // Each case gets a fresh bus and board, so no fault carries over from the case before.
  for (const Case& c : cases) {
    AnalogBus::Reset();
    auto& board = AnalogBus::Add({});
    board.AddFault(c.fault);
    Client client(board);
    for (size_t i = 0; i < c.expectOk.size(); ++i) {
      std::array<uint8_t, 8> out{};
      Reply r = client.Call(sim::IoctlReadRegister, RegisterRecord(0x0C, i < 4 ? 4 : 2), out.data(), 8);
      EXPECT_EQ(r.ok, c.expectOk[i]) << "request " << i << " of fault error " << c.fault.error;
      if (!r.ok) {
        EXPECT_EQ(r.error, c.fault.error);
      }
    }
    // A failure caused by a fault does not count as a protocol violation.
    EXPECT_TRUE(board.ProtocolViolations().empty());
  }
}

// A Pend fault holds the request, and its write is not done until CompletePending runs it.
// CompletePending returns how many held requests it completed: 1 the first time, then 0.
TEST_F(AnalogBusTest, PendFaultCarriesTheRequestOutLater) {
  auto& board = AnalogBus::Add({});
  board.AddFault({.code = sim::IoctlWriteRegister, .nth = 1, .action = Fault::Action::Pend});
  std::array<uint8_t, 8> out{};
  Overlapped o;
  Client client(board);
  // The request needs an OVERLAPPED to be held, and the call returns 997.
  Reply r = client.Call(sim::IoctlWriteRegister, RegisterRecord(0x10, 4, 77), out.data(), 8, &o.ov);
  EXPECT_EQ(r.error, 997u);
  EXPECT_EQ(board.Register(0x10, 4), 0u);
  EXPECT_EQ(board.CompletePending(), 1u);
  r = client.Finish(o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 8u);
  EXPECT_EQ(board.Register(0x10, 4), 77u);
  EXPECT_EQ(board.CompletePending(), 0u);
}

// ShortReply cuts the reply length to .bytes but keeps the request's result. ValueOverride
// replaces the value a register read returns.
TEST_F(AnalogBusTest, ShortReplyAndValueOverride) {
  auto& board = AnalogBus::Add({.transferSize = 16});
  board.AddFault({.code = sim::IoctlGetDeviceID, .action = Fault::Action::ShortReply, .bytes = 4});
  board.AddFault({.code = sim::IoctlDMAPiongIn, .action = Fault::Action::ShortReply, .bytes = 4});
  // This override is tied to width 2, and it returns all 32 bits even to a 2-byte read.
  board.AddFault({.offset = 0x38, .width = 2, .action = Fault::Action::ValueOverride, .value = 0xDEAD1234});
  // With no width given, this override matches reads of 0x0C at any width.
  board.AddFault({.offset = 0x0C, .action = Fault::Action::ValueOverride, .value = 0xAA55AA55});
  Client client(board);
  uint32_t id[2] = {0, 0xEEEEEEEE};
  Reply r = client.Call(sim::IoctlGetDeviceID, {}, id, 8);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(id[0], 0x1100u);
  // The id's second word started as 0xEEEEEEEE and must not change, since only 4 bytes are
  // replied.
  EXPECT_EQ(id[1], 0xEEEEEEEEu) << "a byte beyond the short reply reached the caller";
  // A request that pends gets the short count when it completes.
  ASSERT_TRUE(client.Dma(sim::DmaControlStart).ok);
  uint32_t transfer[4] = {0, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
  Overlapped dma;
  EXPECT_EQ(client.Call(sim::IoctlDMAPiongIn, {}, transfer, 16, &dma.ov).error, 997u);
  // Four words are one 16-byte transfer, which completes the pending read. The short reply then
  // passes on only its first 4 bytes.
  board.FeedDma({1, 2, 3, 4});
  r = client.Finish(dma);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(std::vector<uint32_t>(transfer, transfer + 4), std::vector<uint32_t>({1, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}));

  EXPECT_EQ(client.Read(0x38, 2), 0xDEAD1234u);  // dirty bytes above the width
  EXPECT_EQ(client.Read(0x0C, 4), 0xAA55AA55u);
  uint16_t block[2] = {};
  // A block read stores each element at the register's width, so the overridden value arrives as
  // 0x1234 twice.
  ASSERT_TRUE(client.Call(sim::IoctlReadRegisterBlock, RegisterRecord(0x38, 2), block, 4).ok);
  EXPECT_EQ(block[0], 0x1234u);
  EXPECT_EQ(block[1], 0x1234u);
  EXPECT_EQ(board.Log().back().values, std::vector<uint32_t>({0x1234, 0x1234})) << "the log shows what was received";
  board.PushFifo(0, {1});
  // nth 1 overrides only the next read of 0x30. That read does not pop, so the read after it still
  // pops the pushed 1.
  board.AddFault({.offset = 0x30, .nth = 1, .action = Fault::Action::ValueOverride, .value = 0x55});
  EXPECT_EQ(client.Read(0x30, 4), 0x55u);
  EXPECT_EQ(client.Read(0x30, 4), 1u) << "an overridden read must not pop";
}

TEST_F(AnalogBusTest, OpenFailsUntilCleared) {
  // While openFails is set, every open fails with 5.
  auto& board = AnalogBus::Add({.openFails = true});
  const auto open = [&] {
    // The path is opened for read and write with FILE_FLAG_OVERLAPPED, the way a driver client
    // opens the board.
    return CreateFileW(winsim::AsWide(board.Config().path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  };
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 5u);
  board.SetOpenFails(false);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // OpenHandles counts live handles and drops back when the handle is closed.
  EXPECT_EQ(board.OpenHandles(), 1u);
  CloseHandle(h);
  EXPECT_EQ(board.OpenHandles(), 0u);
}

TEST_F(AnalogBusTest, UnplugEndsEverythingAndReplugTakesNewOpens) {
  auto& board = AnalogBus::Add({});
  // The Pend fault makes a poll pend, giving a third kind of pending request alongside the IRQ
  // wait and the DMA read.
  board.AddFault({.code = sim::IoctlPollForIRQ, .action = Fault::Action::Pend});
  Overlapped wait, dma, poll;
  std::vector<uint8_t> buffer(0x100);
  Client client(board);
  ASSERT_TRUE(client.Dma(sim::DmaControlStart).ok);
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov).error, 997u);
  EXPECT_EQ(client.Call(sim::IoctlDMAPiongIn, {}, buffer.data(), 0x100, &dma.ov).error, 997u);
  EXPECT_EQ(client.Call(sim::IoctlPollForIRQ, {}, nullptr, 0, &poll.ov).error, 997u);

  // Unplugging ends all three pending requests with 1617. A new request on the old handle fails
  // with 1617, and opening the path fails with 2.
  board.Unplug();
  for (Overlapped* o : {&wait, &dma, &poll}) EXPECT_EQ(client.Finish(*o).error, 1617u);
  std::array<uint8_t, 8> out{};
  EXPECT_EQ(client.Call(sim::IoctlReadRegister, RegisterRecord(0x0C, 4), out.data(), 8).error, 1617u);
  HANDLE h = CreateFileW(winsim::AsWide(board.Config().path), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 2u);

  // After Replug, new opens work again, but a handle opened before the unplug stays failed.
  board.Replug();
  Client fresh(board);
  EXPECT_EQ(fresh.Read(0x0C, 4), 10'000'000u);
  EXPECT_EQ(client.Call(sim::IoctlReadRegister, RegisterRecord(0x0C, 4), out.data(), 8).error, 1617u)
      << "a handle from before the unplug stays dead";
}

// A board unplugged with an error of the test's choosing fails with that
// one; plug state and the opens so far are seen as on every device.
TEST_F(AnalogBusTest, UnplugWithAChosenErrorAndCountedOpens) {
  auto& board = AnalogBus::Add({});
  Client client(board);
  { Client other(board); }
  EXPECT_EQ(board.OpensSoFar(), 2u);
  EXPECT_TRUE(board.Plugged());
  board.Unplug(ERROR_BUSY);
  EXPECT_FALSE(board.Plugged());
  std::array<uint8_t, 8> out{};
  EXPECT_EQ(client.Call(sim::IoctlReadRegister, RegisterRecord(0x0C, 4), out.data(), 8).error, DWORD{ERROR_BUSY});
  // An error of 0x10000 is refused with invalid_argument.
  EXPECT_THROW(board.Unplug(0x10000), std::invalid_argument);
  board.Replug();
  EXPECT_TRUE(board.Plugged());
}

// A request that reaches the driver after its handle was closed (CloseHandle
// won the race with DeviceIoControl, so the stand-in has already ended it
// with 995, or is about to) is neither carried out nor kept. Handed to the
// driver directly: through the stand-in the race cannot be staged.
TEST_F(AnalogBusTest, RequestForAClosedFileIsNeitherCarriedOutNorKept) {
  auto& board = AnalogBus::Add({});
  // The board is a winsim::Device, so requests can be handed straight to its IoControl.
  auto& driver = dynamic_cast<winsim::Device&>(board);
  constexpr winsim::FileId kFile = winsim::FileId{1} << 62;  // never handed out by the stand-in
  // Builds an IoRequest for kFile with the given code, input and output size, and a null output
  // pointer.
  auto request = [&](DWORD code, std::vector<uint8_t> in, DWORD outSize) {
    return std::make_shared<winsim::IoRequest>(kFile, code, std::move(in), nullptr, outSize, true,
                                               GetCurrentThreadId(), 0);
  };
  // Open returns 0 when it accepts the file.
  ASSERT_EQ(driver.Open(kFile, FILE_FLAG_OVERLAPPED), 0u);
  // Aborted, its file not yet closed in the driver.
  auto wait = request(sim::IoctlWaitForIRQ, {}, 0);
  auto write = request(sim::IoctlWriteRegister, RegisterRecord(0x10, 4, 5), 8);
  for (const auto& r : {wait, write}) {
    // Complete succeeds because nothing has ended the request yet, and it ends it with
    // ERROR_OPERATION_ABORTED. IoControl must then return false and not take the request.
    ASSERT_TRUE(r->Complete(false, ERROR_OPERATION_ABORTED, 0));
    EXPECT_FALSE(driver.IoControl(r));
  }
  // The file closed in the driver, the request not yet ended.
  driver.Close(kFile);
  auto late = request(sim::IoctlWaitForIRQ, {}, 0);
  EXPECT_FALSE(driver.IoControl(late));
  // The driver refuses a request for a closed file but still ends it.
  EXPECT_TRUE(late->Completed());

  // No wait is kept, the write to 0x10 was never done, and every log entry shows 995.
  EXPECT_EQ(board.PendingIrqWaits(), 0u);
  EXPECT_EQ(board.Register(0x10, 4), 0u);
  for (const auto& entry : board.Log()) EXPECT_EQ(entry.error, 995u);
}

// ---- the log -----------------------------------------------------------------------

TEST_F(AnalogBusTest, LogRecordsRegisterSequenceResultsAndCaller) {
  // Writes to 0x14 fail with 31. The log must record each request's code, record, result, thread
  // and thread priority.
  auto& board = AnalogBus::Add({});
  board.AddFault({.code = sim::IoctlWriteRegister, .offset = 0x14, .error = 31});
  Overlapped wait;
  Client client(board);
  // TIME_CRITICAL is recorded as priority 15 and NORMAL as 0 in the entries below.
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
  // Two words for the block read of 0x30 to pop.
  board.PushFifo(0, {7, 8});
  client.Write(0x38, 2, 0xFCEE);
  client.Read(0x0C, 4);
  client.ReadBlock32(0x30, 2);
  std::array<uint8_t, 8> out{};
  client.Call(sim::IoctlWriteRegister, RegisterRecord(0x14, 4, 3), out.data(), 8);
  // The wait pends, so it is logged as failed with 997 and has no register record.
  client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  client.Read(0x01, 1);

  auto log = board.Log();
  // The six requests above, in the order they were made.
  ASSERT_EQ(log.size(), 6u);
  struct Expect {
    DWORD code;
    uint16_t offset;
    uint8_t width;
    uint32_t data;
    bool success;
    DWORD error;
    int priority;
  };
  const Expect expected[] = {
      {sim::IoctlWriteRegister, 0x38, 2, 0xFCEE, true, 0, 15},
      {sim::IoctlReadRegister, 0x0C, 4, 10'000'000, true, 0, 15},
      {sim::IoctlReadRegisterBlock, 0x30, 4, 0, true, 0, 15},
      {sim::IoctlWriteRegister, 0x14, 4, 3, false, 31, 15},
      {sim::IoctlWaitForIRQ, 0, 0, 0, false, 997, 15},
      {sim::IoctlReadRegister, 0x01, 1, 0, true, 0, 0},
  };
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].code, expected[i].code);
    EXPECT_EQ(log[i].offset, expected[i].offset);
    EXPECT_EQ(log[i].width, expected[i].width);
    EXPECT_EQ(log[i].data, expected[i].data);
    EXPECT_EQ(log[i].success, expected[i].success);
    EXPECT_EQ(log[i].error, expected[i].error);
    EXPECT_EQ(log[i].threadPriority, expected[i].priority);
    EXPECT_EQ(log[i].threadId, GetCurrentThreadId());
  }
  EXPECT_EQ(log[2].count, 2u);
  EXPECT_EQ(log[2].values, std::vector<uint32_t>({7, 8}));
  EXPECT_FALSE(log[4].hasRecord);

  board.RaiseInterrupt();  // the pending wait's entry learns its end
  // The wait's entry is updated to 18 when the interrupt ends it.
  EXPECT_EQ(board.Log()[4].error, 18u);
  // After ClearLog the log is empty and later requests are logged again.
  board.ClearLog();
  client.Read(0x0C, 4);
  ASSERT_EQ(board.Log().size(), 1u);
  EXPECT_EQ(board.Log()[0].offset, 0x0C);
}

// The log is a ring: the latest `depth` requests, oldest first.
TEST_F(AnalogBusTest, LogKeepsTheLatestRequestsUpToItsDepthInOrder) {
  auto& board = AnalogBus::Add({});
  Client client(board);
  auto loggedOffsets = [&] {
    std::vector<uint16_t> offsets;
    for (const auto& entry : board.Log()) offsets.push_back(entry.offset);
    return offsets;
  };
  EXPECT_EQ(board.LogDepth(), sim::DefaultLogDepth);
  // The default depth holds: the oldest requests beyond it are gone, the
  // rest in the order they came.
  constexpr size_t kBeyond = 10;
  // Writes DefaultLogDepth + 10 values, so values 0 to 9 drop out and entry i holds 10 + i.
  for (size_t i = 0; i < sim::DefaultLogDepth + kBeyond; ++i) client.Write(0x10, 4, static_cast<uint32_t>(i));
  auto log = board.Log();
  ASSERT_EQ(log.size(), sim::DefaultLogDepth);
  for (size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i].data, kBeyond + i) << i;

  struct Step {
    size_t depth;                     // set before the requests
    std::vector<uint16_t> requests;   // offsets read, in order
    std::vector<uint16_t> expected;   // offsets logged afterwards
  };
  const Step steps[] = {
      {3, {}, {}},                              // lowering drops the oldest at once...
      {3, {0x01, 0x02, 0x03, 0x04, 0x05}, {0x03, 0x04, 0x05}},
      {5, {}, {0x03, 0x04, 0x05}},              // ...raising brings nothing back
      {5, {0x06, 0x07, 0x08}, {0x04, 0x05, 0x06, 0x07, 0x08}},
      {2, {}, {0x07, 0x08}},
      {1, {0x09}, {0x09}},
      {0, {0x0A, 0x0B}, {}},                    // depth 0 logs nothing
      {2, {0x0C}, {0x0C}},
  };
  // Lowering the depth to 3 keeps the three latest entries, the last holding DefaultLogDepth +
  // kBeyond - 1.
  board.SetLogDepth(3);
  EXPECT_EQ(board.Log().size(), 3u);
  EXPECT_EQ(board.Log().back().data, sim::DefaultLogDepth + kBeyond - 1) << "the latest entries stay";
  // Cleared so the steps start from an empty ring.
  board.ClearLog();
  // Trace: depth 3 with five reads keeps 0x03 to 0x05. Raising to 5 keeps those three, and three
  // more reads give 0x04 to 0x08. Depth 2 leaves 0x07 and 0x08. Depth 1 followed by 0x09 leaves
  // only 0x09. Depth 0 empties the ring and logs nothing.
  for (const Step& step : steps) {
    board.SetLogDepth(step.depth);
    for (uint16_t offset : step.requests) client.Read(offset, 1);
    EXPECT_EQ(loggedOffsets(), step.expected) << "depth " << step.depth;
  }
}

// A kept request whose entry has left the ring (pushed out by later
// requests, or cleared) still completes, and its completion writes into no
// other entry.
TEST_F(AnalogBusTest, KeptRequestWhoseEntryLeftTheLogCompletesAlone) {
  // A transfer is 8 bytes, two words. Reads of 0x0C are held by the Pend fault, and the ring holds
  // four entries.
  auto& board = AnalogBus::Add({.transferSize = 8});
  board.AddFault({.code = sim::IoctlReadRegister, .offset = 0x0C, .action = Fault::Action::Pend});
  board.SetLogDepth(4);
  Overlapped wait, read, dma, clearedWait, keptWait;
  std::array<uint8_t, 8> record{};
  uint32_t transfer[2] = {};
  Client client(board);
  ASSERT_TRUE(client.Dma(sim::DmaControlStart).ok);
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov).error, 997u);
  EXPECT_EQ(client.Call(sim::IoctlReadRegister, RegisterRecord(0x0C, 4), record.data(), 8, &read.ov).error, 997u);
  // The three kept requests now are the IRQ wait, the held register read and the DMA read.
  EXPECT_EQ(client.Call(sim::IoctlDMAPiongIn, {}, transfer, 8, &dma.ov).error, 997u);
  // Four plain requests push the three kept ones out of the ring.
  for (uint16_t offset : {0x40, 0x41, 0x42, 0x43}) client.Write(offset, 1, 0x5A);
  ASSERT_EQ(board.Log().size(), 4u);

  board.RaiseInterrupt();
  // The interrupt ends the wait with 18 even though its entry has left the ring.
  EXPECT_EQ(client.Finish(wait).error, 18u);
  // Running the held read gives the clock rate in the record's value bytes.
  EXPECT_EQ(board.CompletePending(), 1u);
  Reply r = client.Finish(read);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Le32(&record[4]), 10'000'000u);
  // Two words fill the 8-byte transfer and complete the DMA read.
  board.FeedDma({0x11111111, 0x22222222});
  r = client.Finish(dma);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(transfer[1], 0x22222222u);
  // The ring is as the plain requests left it.
  const auto filler = board.Log();
  ASSERT_EQ(filler.size(), 4u);
  for (size_t i = 0; i < filler.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(filler[i].code, sim::IoctlWriteRegister);
    EXPECT_EQ(filler[i].offset, 0x40 + i);
    EXPECT_TRUE(filler[i].success);
    EXPECT_EQ(filler[i].error, 0u);
    EXPECT_EQ(filler[i].data, 0x5Au);
  }

  // A wait whose entry was cleared, then one still in the ring: only the
  // latter's entry learns the end.
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &clearedWait.ov).error, 997u);
  board.ClearLog();
  client.Write(0x44, 1, 0x5A);
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &keptWait.ov).error, 997u);
  board.RaiseInterrupt();
  EXPECT_EQ(client.Finish(clearedWait).error, 18u);
  EXPECT_EQ(client.Finish(keptWait).error, 18u);

  auto log = board.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, sim::IoctlWriteRegister);
  EXPECT_EQ(log[0].offset, 0x44);
  EXPECT_TRUE(log[0].success);
  EXPECT_EQ(log[0].error, 0u);
  EXPECT_EQ(log[1].code, sim::IoctlWaitForIRQ);
  EXPECT_EQ(log[1].error, 18u);
  EXPECT_TRUE(board.ProtocolViolations().empty());
}

// ---- the bus ---------------------------------------------------------------------------

std::vector<std::u16string> EnumeratedPaths() {
  // Collects the device path of each present interface of AnalogInterfaceClass, in enumeration
  // order.
  std::vector<std::u16string> paths;
  HDEVINFO set = SetupDiGetClassDevsW(&sim::AnalogInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  // The loop stops when SetupDiEnumDeviceInterfaces fails at the first index past the last
  // interface.
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &sim::AnalogInterfaceClass, i, &data); ++i) {
    DWORD size = 0;
    // The first call passes no buffer and only reports the size the detail needs.
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    std::vector<uint8_t> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize is the fixed size of the structure, not the size of the buffer, as
    // SetupDiGetDeviceInterfaceDetailW requires.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) {
      paths.emplace_back(reinterpret_cast<const char16_t*>(detail->DevicePath));
    }
  }
  // The device information set is freed once all paths are copied out.
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// The default bus holds a Qel16 board at index 0 and a Pelmar32 board at index 1. Enumeration
// lists them in the same order as At.
TEST(AnalogDefaultSet, TwoBoardsOnTheTwoMapsAreEnumerated) {
  ASSERT_EQ(AnalogBus::Count(), 2u);
  auto& map16 = AnalogBus::At(0);
  auto& map32 = AnalogBus::At(1);
  EXPECT_EQ(EnumeratedPaths(), std::vector<std::u16string>({map16.Config().path, map32.Config().path}));
  EXPECT_EQ(map16.Layout(), sim::RegisterLayout::Qel16);
  EXPECT_EQ(map32.Layout(), sim::RegisterLayout::Pelmar32);
  Client c16(map16), c32(map32);
  uint32_t id[2] = {};
  ASSERT_TRUE(c16.Call(sim::IoctlGetDeviceID, {}, id, 8).ok);
  EXPECT_EQ(id[0], 0x1100u);
  ASSERT_TRUE(c32.Call(sim::IoctlGetDeviceID, {}, id, 8).ok);
  EXPECT_EQ(id[0], 0x805Au);
  // Offset 0x68 holds the register map id, 0x00010000 on the Pelmar32 board.
  EXPECT_EQ(c32.Read(0x68, 4), 0x00010000u);
  EXPECT_EQ(c32.Read(0x0C, 4), 10'000'000u);
  EXPECT_EQ(map16.Config().path.find(u"pci#ven_sim&dev_1100#"), 4u);
}

TEST(AnalogDefaultSet, ResetLeavesAnEmptyBusForATestsOwnBoards) {
  const std::u16string oldPath = AnalogBus::At(0).Config().path;
  // After Reset the bus is empty, nothing is enumerated, and the old path no longer opens.
  AnalogBus::Reset();
  EXPECT_EQ(AnalogBus::Count(), 0u);
  EXPECT_TRUE(EnumeratedPaths().empty());
  EXPECT_EQ(CreateFileW(winsim::AsWide(oldPath), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  auto& a = AnalogBus::Add({.deviceId = 0x805C});
  auto& b = AnalogBus::Add({.path = u"\\\\?\\custom#path"});
  // A path given in the config is used as it stands, and both At and enumeration follow the order
  // of Add.
  EXPECT_EQ(EnumeratedPaths(), std::vector<std::u16string>({a.Config().path, u"\\\\?\\custom#path"}));
  EXPECT_EQ(&AnalogBus::At(1), &b);
}

TEST_F(AnalogBusTest, ReplugKeepsTheBoardsPlaceInTheEnumeration) {
  auto& first = AnalogBus::Add({});
  auto& second = AnalogBus::Add({.deviceId = 0x805C});
  first.Unplug();
  // An unplugged board drops out of the enumeration.
  EXPECT_EQ(EnumeratedPaths(), std::vector<std::u16string>{second.Config().path});
  first.Replug();
  // After Replug the board is listed before second again, in its old place.
  EXPECT_EQ(EnumeratedPaths(), std::vector<std::u16string>({first.Config().path, second.Config().path}));
  EXPECT_EQ(&AnalogBus::At(0), &first);
}

TEST(AnalogLayout, FollowsTheDeviceIdGroups) {
  using L = sim::RegisterLayout;
  struct Case {
    uint32_t id, mapId;
    std::optional<L> layout;
  };
  // For 0x805A the map id decides: 0x10007 gives Pelmar32 and 0x00001 gives Qel16. 0x805C and
  // 0xC0EE give Brisk32 with map id 0 or 0x10000, and ids outside the groups give no layout.
  const Case cases[] = {
      {0x1100, 0x10000, L::Qel16},   {0x8258, 0, L::Qel16},         {0xC2EA, 0, L::Qel16},
      {0x8257, 0, std::nullopt},     {0x805A, 0x10007, L::Pelmar32}, {0xC0E8, 0x1FFFF, L::Pelmar32},
      {0x805A, 0x00001, L::Qel16},   {0x80E9, 0x20000, L::Qel16},   {0x805B, 0x10000, std::nullopt},
      {0x80EB, 0, std::nullopt},     {0xC05B, 0, std::nullopt},     {0x805C, 0, L::Brisk32},
      {0xC0EE, 0x10000, L::Brisk32}, {0x80EF, 0, std::nullopt},
  };
  // std::hex prints a failing row's device id in hex.
  for (const Case& c : cases) EXPECT_EQ(sim::LayoutOf(c.id, c.mapId), c.layout) << std::hex << c.id;
}

}  // namespace
