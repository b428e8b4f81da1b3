// The register exports: masking, failure values and codes, the order of the
// argument tests, and faults on the caller's memory.
#include <functional>
#include <optional>

#include "tests/support/GuardedPages.h"
#include "tests/support/VeyraLib.h"

namespace {

using veyratest::Sent;
using veyratest::SentTo;
using veyratest::VeyraLib;
using Action = sim::Fault::Action;

constexpr uint32_t Invalid = 0xAA55AA55;
constexpr DWORD Read = sim::IoctlReadRegister;
constexpr DWORD ReadBlock = sim::IoctlReadRegisterBlock;
constexpr DWORD Write = sim::IoctlWriteRegister;
constexpr DWORD AnyError = 0xFFFFFFFF;

sim::Fault Override(uint32_t value) { return {.code = Read, .action = Action::ValueOverride, .value = value}; }
sim::Fault Failing(DWORD error) { return {.action = Action::Fail, .error = error}; }

struct PioCase {
  const char* name;
  std::optional<sim::Fault> fault;
  // The call; it may check what it got back in its own buffers.
  std::function<uint32_t(const VeyraLib&)> call;
  uint32_t result;
  DWORD lastError;  // AnyError: not part of the contract
  std::vector<Sent> sent;
};

// One board on the 16-bit map, whose ClockRate (0x0C) holds 0x00989680.
const PioCase PioCases[] = {
    // Reads return the register's width only, whatever the driver leaves above it.
    {"In8 masks", Override(0xDEADBE12), [](auto& l) { return l.PIO_In8(0, 0x0C); }, 0x12, 0, {{Read, 0x0C, 1}}},
    {"In16 masks", Override(0xDEADBE12), [](auto& l) { return l.PIO_In16(0, 0x0C); }, 0xBE12, 0, {{Read, 0x0C, 2}}},
    {"In32 whole", Override(0xDEADBE12), [](auto& l) { return l.PIO_In32(0, 0x0C); }, 0xDEADBE12, 0,
     {{Read, 0x0C, 4}}},
    // A failed read gives the failure value unmasked and the reason as last error.
    {"In16 fails", Failing(1167), [](auto& l) { return l.PIO_In16(0, 0x0C); }, Invalid, 1167, {{Read, 0x0C, 2}}},
    {"In8 fails", Failing(1167), [](auto& l) { return l.PIO_In8(0, 0x0C); }, Invalid, 1167, {{Read, 0x0C, 1}}},
    {"In16 bad index", {}, [](auto& l) { return l.PIO_In16(1, 0x0C); }, Invalid, 1413, {}},
    {"In32 fails without error", Failing(0), [](auto& l) { return l.PIO_In32(0, 0x0C); }, Invalid, 31,
     {{Read, 0x0C, 4}}},
    // The failure value can be a real register value; the last error tells.
    {"In32 reads AA55AA55", Override(Invalid), [](auto& l) { return l.PIO_In32(0, 0x0C); }, Invalid, 0,
     {{Read, 0x0C, 4}}},
    // Only the low 16 bits of Offset address a register.
    {"Offset 0x10038", {}, [](auto& l) { return l.PIO_In16(0, 0x10038); }, 0xFCEE, 0, {{Read, 0x38, 2}}},
    {"Out8 low byte", {}, [](auto& l) { return l.PIO_Out8(0, 0x10, 0x1234); }, 0, 0,
     {{Write, 0x10, 1, 0x34}}},
    {"Out16 low half", {}, [](auto& l) { return l.PIO_Out16(0, 0x10038, 0x12345678); }, 0, 0,
     {{Write, 0x38, 2, 0x5678}}},
    {"Out32 fails", Failing(1167), [](auto& l) { return l.PIO_Out32(0, 0x10, 5); }, 1167, 1167,
     {{Write, 0x10, 4, 5}}},
    {"Out32 fails without error", Failing(0), [](auto& l) { return l.PIO_Out32(0, 0x10, 5); }, 31, 31,
     {{Write, 0x10, 4, 5}}},
    {"Out32 bad index", {}, [](auto& l) { return l.PIO_Out32(1, 0x10, 5); }, 1413, 1413, {}},
    // OUTS supports a single element only, and says so before testing the index.
    {"OUTS8 Count 2 bad index", {},
     [](auto& l) {
       const uint8_t b[2] = {1, 2};
       return l.PIO_OUTS8(7, 0x10, 2, b);
     },
     50, AnyError, {}},
    {"OUTS16 Count 0", {},
     [](auto& l) {
       const uint16_t w = 1;
       return l.PIO_OUTS16(0, 0x10, 0, &w);
     },
     50, AnyError, {}},
    {"OUTS32 Count 1", {},
     [](auto& l) {
       const uint32_t w[2] = {0x89ABCDEF, 0x11111111};
       return l.PIO_OUTS32(0, 0x10, 1, w);
     },
     0, 0, {{Write, 0x10, 4, 0x89ABCDEF}}},
    {"OUTS16 Count 1 bad index", {},
     [](auto& l) {
       const uint16_t w = 1;
       return l.PIO_OUTS16(1, 0x10, 1, &w);
     },
     1413, 1413, {}},
    // INS with Count 1 is a plain read whose low bytes land in the element,
    // the failure value included.
    {"INS16 Count 1 fails", Failing(1167),
     [](auto& l) {
       uint16_t w[2] = {1, 2};
       const uint32_t r = l.PIO_INS16(0, 0x0C, 1, w);
       EXPECT_EQ(w[0], 0xAA55);
       EXPECT_EQ(w[1], 2) << "only one element is stored";
       return r;
     },
     1167, 1167, {{Read, 0x0C, 2}}},
    {"INS8 Count 1", {},
     [](auto& l) {
       uint8_t b = 0;
       const uint32_t r = l.PIO_INS8(0, 0x0C, 1, &b);
       EXPECT_EQ(b, 0x80);
       return r;
     },
     0, 0, {{Read, 0x0C, 1}}},
    {"INS32 Count 1 bad index", {},
     [](auto& l) {
       uint32_t w = 0;
       const uint32_t r = l.PIO_INS32(1, 0x0C, 1, &w);
       EXPECT_EQ(w, Invalid);
       return r;
     },
     1413, 1413, {}},
    // Other counts are one block request.
    {"INS32 Count 0", {},
     [](auto& l) {
       uint32_t w = 0x5A5A5A5A;
       const uint32_t r = l.PIO_INS32(0, 0x0C, 0, &w);
       EXPECT_EQ(w, 0x5A5A5A5Au);
       return r;
     },
     0, 0, {{ReadBlock, 0x0C, 4, 0, 0}}},
    {"INS16 Count 3", {},
     [](auto& l) {
       uint16_t w[4] = {};
       const uint32_t r = l.PIO_INS16(0, 0x1000C, 3, w);
       EXPECT_EQ(w[0], 0x9680);
       EXPECT_EQ(w[2], 0x9680);
       EXPECT_EQ(w[3], 0) << "written past Count";
       return r;
     },
     0, 0, {{ReadBlock, 0x0C, 2, 0, 3}}},
    {"INS32 block fails", Failing(1167),
     [](auto& l) {
       uint32_t w[2] = {};
       return l.PIO_INS32(0, 0x30, 2, w);
     },
     1167, 1167, {{ReadBlock, 0x30, 4}}},
    // QueryBARBase tests index, pointer, store, BAR, in this order.
    {"QueryBARBase bad index and nil", {}, [](auto& l) { return l.PIO_QueryBARBase(1, 0, nullptr); }, 1413,
     AnyError, {}},
    {"QueryBARBase bad index", {},
     [](auto& l) {
       uint32_t base = 0x5A5A5A5A;
       const uint32_t r = l.PIO_QueryBARBase(1, 0, &base);
       EXPECT_EQ(base, 0x5A5A5A5Au) << "touched on a bad index";
       return r;
     },
     1413, AnyError, {}},
    {"QueryBARBase nil", {}, [](auto& l) { return l.PIO_QueryBARBase(0, 0, nullptr); }, 12, AnyError, {}},
    {"QueryBARBase BAR 6", {},
     [](auto& l) {
       uint32_t base = 0x5A5A5A5A;
       const uint32_t r = l.PIO_QueryBARBase(0, 6, &base);
       EXPECT_EQ(base, 0u);
       return r;
     },
     87, AnyError, {}},
    {"QueryBARBase BAR -1", {}, [](auto& l) {
       uint32_t base = 1;
       return l.PIO_QueryBARBase(0, 0xFFFFFFFF, &base);
     },
     87, AnyError, {}},
    {"QueryBARBase BAR 5", {},
     [](auto& l) {
       uint32_t base = 0;
       const uint32_t r = l.PIO_QueryBARBase(0, 5, &base);
       EXPECT_EQ(base, 0xF0005000u);
       return r;
     },
     0, 0, {{sim::IoctlQueryBARBase}}},
    {"QueryBARBase fails", Failing(1167),
     [](auto& l) {
       uint32_t base = 0x5A5A5A5A;
       const uint32_t r = l.PIO_QueryBARBase(0, 2, &base);
       EXPECT_EQ(base, 0u);
       return r;
     },
     1167, 1167, {{sim::IoctlQueryBARBase}}},
    // GetDeviceHandle clears the output first, so a nil pointer faults before
    // the index is looked at.
    {"GetDeviceHandle nil", {}, [](auto& l) { return l.PIO_GetDeviceHandle(0, nullptr); }, 998, AnyError, {}},
    {"GetDeviceHandle nil bad index", {}, [](auto& l) { return l.PIO_GetDeviceHandle(1, nullptr); }, 998,
     AnyError, {}},
    {"GetDeviceHandle bad index", {},
     [](auto& l) {
       void* h = &h;
       const uint32_t r = l.PIO_GetDeviceHandle(1, &h);
       EXPECT_EQ(h, nullptr);
       return r;
     },
     1413, AnyError, {}},
    {"GetDeviceHandle", {},
     [](auto& l) {
       void* h = nullptr;
       const uint32_t r = l.PIO_GetDeviceHandle(0, &h);
       EXPECT_NE(h, nullptr);
       EXPECT_NE(h, INVALID_HANDLE_VALUE);
       return r;
     },
     0, AnyError, {}},
    {"PollForIRQ", {}, [](auto& l) { return l.PIO_PollForIRQ(0, 0xFFFFFFFF); }, 0, 0, {{sim::IoctlPollForIRQ}}},
    {"PollForIRQ fails", Failing(0), [](auto& l) { return l.PIO_PollForIRQ(0, 0); }, 31, 31,
     {{sim::IoctlPollForIRQ}}},
    {"AbortIRQWait bad index", {}, [](auto& l) { return l.PIO_AbortIRQWait(0x100000000, 0); }, 1413, 1413, {}},
    {"DMAPiongControl fails", {},
     [](auto& l) {
       uint8_t stop = sim::DmaControlStop;  // while stopped
       uint32_t size = 1;
       return l.PIO_DMAPiongControl(0, &stop, 1, &size);
     },
     1229, 1229, {{sim::IoctlDMAPiongControl}}},
    // Without a size variable the control bytes go out with no room for a reply.
    {"DMAPiongControl nil size", {},
     [](auto& l) {
       uint8_t start = sim::DmaControlStart;
       return l.PIO_DMAPiongControl(0, &start, 1, nullptr);
     },
     0, 0, {{sim::IoctlDMAPiongControl}}},
    {"DMAPiongControl reply length", {},
     [](auto& l) {
       uint8_t buf[4] = {sim::DmaControlStart};
       uint32_t size = sizeof buf;
       const uint32_t r = l.PIO_DMAPiongControl(0, buf, 1, &size);
       EXPECT_EQ(size, 0u) << "the driver replies no bytes";
       return r;
     },
     0, 0, {{sim::IoctlDMAPiongControl}}},
};

class PioExports : public veyratest::VeyraTest {};

TEST_F(PioExports, EdgeCases) {
  auto boards = StartAndLoad({{.deviceId = 0x1100, .clockRate = 0x00989680}});
  sim::AnalogBoard& board = *boards[0];
  for (const PioCase& c : PioCases) {
    SCOPED_TRACE(c.name);
    board.ClearFaults();
    board.ClearLog();
    if (c.fault) board.AddFault(*c.fault);
    SetLastError(0xBEEF);
    EXPECT_EQ(c.call(lib), c.result);
    if (c.lastError != AnyError) {
      EXPECT_EQ(GetLastError(), c.lastError);
    }
    EXPECT_EQ(SentTo(board), c.sent);
  }
}

// A caller's pointer on a page that is not mapped: Veyra's own access gives
// a code (12 for the BAR base, 998 otherwise), and nothing goes to the
// driver after the fault. Buffers that only the driver fills are refused by
// the system with its own error.
TEST_F(PioExports, FaultOnCallerMemory) {
  auto boards = StartAndLoad({{.deviceId = 0x1100}});
  sim::AnalogBoard& board = *boards[0];
  const testsupport::GuardedPages pages{testsupport::GuardedPages::BadPage::Unmapped};
  void* page = pages.Bad();

  const struct {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t result;
    std::vector<Sent> sent;
  } cases[] = {
      {"INS8 element", [&] { return lib.PIO_INS8(0, 0x0C, 1, static_cast<uint8_t*>(page)); }, 998,
       {{Read, 0x0C, 1}}},
      {"INS16 element", [&] { return lib.PIO_INS16(0, 0x0C, 1, static_cast<uint16_t*>(page)); }, 998,
       {{Read, 0x0C, 2}}},
      {"INS32 element", [&] { return lib.PIO_INS32(0, 0x0C, 1, static_cast<uint32_t*>(page)); }, 998,
       {{Read, 0x0C, 4}}},
      {"OUTS8 element", [&] { return lib.PIO_OUTS8(0, 0x10, 1, static_cast<uint8_t*>(page)); }, 998, {}},
      {"OUTS16 element", [&] { return lib.PIO_OUTS16(0, 0x10, 1, static_cast<uint16_t*>(page)); }, 998, {}},
      {"OUTS32 element", [&] { return lib.PIO_OUTS32(0, 0x10, 1, static_cast<uint32_t*>(page)); }, 998, {}},
      {"GetDeviceHandle", [&] { return lib.PIO_GetDeviceHandle(0, static_cast<void**>(page)); }, 998, {}},
      {"QueryBARBase", [&] { return lib.PIO_QueryBARBase(0, 1, static_cast<uint32_t*>(page)); }, 12, {}},
      {"DMAPiongControl size",
       [&] {
         uint8_t start = sim::DmaControlStart;
         return lib.PIO_DMAPiongControl(0, &start, 1, static_cast<uint32_t*>(page));
       },
       998, {}},
      // The system refuses the buffer before the driver sees it.
      {"INS32 block buffer", [&] { return lib.PIO_INS32(0, 0x0C, 4, static_cast<uint32_t*>(page)); }, 998, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board.ClearLog();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(SentTo(board), c.sent);
  }
}

// Each twin forwards to its plain form: same effect, same result.
TEST_F(PioExports, TwinsForwardUnchanged) {
  auto boards = StartAndLoad({{.deviceId = 0x1100, .clockRate = 0x00989680}});
  sim::AnalogBoard& board = *boards[0];
  const struct {
    const char* name;
    std::function<uint32_t(bool twin)> call;
    uint32_t result;
    std::vector<Sent> sent;
  } cases[] = {
      {"Out8", [&](bool vb) { return (vb ? lib.VBPIO_Out8 : lib.PIO_Out8)(0, 0x38, 0x1234); }, 0,
       {{Write, 0x38, 1, 0x34}}},
      {"In16", [&](bool vb) { return (vb ? lib.VBPIO_In16 : lib.PIO_In16)(0, 0x1000C); }, 0x9680, {{Read, 0x0C, 2}}},
      {"In32 bad index", [&](bool vb) { return (vb ? lib.VBPIO_In32 : lib.PIO_In32)(0x100000000, 0x0C); }, Invalid,
       {}},
      {"OUTS32 Count 2", [&](bool vb) { return (vb ? lib.VBPIO_OUTS32 : lib.PIO_OUTS32)(0, 0x10, 2, nullptr); }, 50,
       {}},
      {"PollForIRQ", [&](bool vb) { return (vb ? lib.VBPIO_PollForIRQ : lib.PIO_PollForIRQ)(0, 0xDEADBEEF); }, 0,
       {{sim::IoctlPollForIRQ}}},
      {"QueryBARBase",
       [&](bool vb) {
         uint32_t base = 0;
         const uint32_t r = (vb ? lib.VBPIO_QueryBARBase : lib.PIO_QueryBARBase)(0, 4, &base);
         EXPECT_EQ(base, 0xF0004000u);
         return r;
       },
       0, {{sim::IoctlQueryBARBase}}},
  };
  for (const auto& c : cases) {
    for (bool twin : {false, true}) {
      SCOPED_TRACE(testing::Message() << (twin ? "VBPIO_" : "PIO_") << c.name);
      board.ClearLog();
      EXPECT_EQ(c.call(twin), c.result);
      EXPECT_EQ(SentTo(board), c.sent);
    }
  }
}

}  // namespace
