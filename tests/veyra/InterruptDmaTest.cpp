// Requests that complete later: interrupt waits, DMA reads, and requests
// that the driver leaves pending although the caller passed no record.
#include <thread>

#include "tests/support/GuardedPages.h"
#include "tests/support/TestThread.h"
#include "tests/support/VeyraLib.h"

namespace {

using Action = sim::Fault::Action;

class InterruptDma : public veyratest::VeyraTest {
 protected:
  // Boards 0 (newer 32-bit map) and 1; board 0's DMA started with buffers of
  // `transferBytes`.
  std::vector<sim::AnalogBoard*> StartDma(uint32_t transferBytes) {
    auto boards = StartAndLoad({{.deviceId = 0x805A, .registerMapId = 0x00010000}, {.deviceId = 0x1100}});
    EXPECT_EQ(lib.PIO_Out32(0, 0x20, transferBytes), 0u);
    uint8_t start = sim::DmaControlStart;
    EXPECT_EQ(lib.PIO_DMAPiongControl(0, &start, 1, nullptr), 0u);
    return boards;
  }
};

TEST_F(InterruptDma, WaitEndsWithTheInterrupt) {
  auto boards = StartAndLoad({{.deviceId = 0x805C}});
  uint32_t result = 0xFFFF;
  testsupport::Thread waiter([&] { result = lib.PIO_WaitForIRQ(0, 0); });
  AwaitSim([&] { return boards[0]->PendingIrqWaits() == 1; });
  boards[0]->RaiseInterrupt();
  waiter.join();
  EXPECT_EQ(result, 0u) << "the driver's 18 ends a wait successfully";
}

TEST_F(InterruptDma, WaitEndedByAbortFromAnotherThread) {
  auto boards = StartAndLoad({{.deviceId = 0x1100}});
  uint32_t result = 0;
  testsupport::Thread waiter([&] { result = lib.VBPIO_WaitForIRQ(0, 0); });
  AwaitSim([&] { return boards[0]->PendingIrqWaits() == 1; });
  EXPECT_EQ(lib.PIO_AbortIRQWait(0, 0), 0u);
  waiter.join();
  EXPECT_EQ(result, 995u);
  EXPECT_FALSE(boards[0]->InterruptLatched());
}

TEST_F(InterruptDma, LatchedInterruptEndsTheWaitAtOnce) {
  auto boards = StartAndLoad({{.deviceId = 0x1100}});
  boards[0]->RaiseInterrupt();
  ASSERT_TRUE(boards[0]->InterruptLatched());
  EXPECT_EQ(lib.PIO_WaitForIRQ(0, 0), 0u) << "18 at once is the interrupt as well";
  EXPECT_FALSE(boards[0]->InterruptLatched());
}

TEST_F(InterruptDma, WaitRefusedByTheDriverAtOnce) {
  auto boards = StartAndLoad({{.deviceId = 0x1100}});
  const struct {
    DWORD error;
    uint32_t result;
  } cases[] = {{0, 31}, {1167, 1167}};
  for (const auto& c : cases) {
    boards[0]->ClearFaults();
    boards[0]->AddFault({.code = sim::IoctlWaitForIRQ, .error = c.error});
    EXPECT_EQ(lib.PIO_WaitForIRQ(0, 0), c.result) << "driver error " << c.error;
  }
}

// A DMA read queued with the caller's record is the caller's to complete,
// on the handle that Veyra hands out.
TEST_F(InterruptDma, DmaReadCompletedByTheCaller) {
  auto boards = StartDma(16);

  uint32_t buffer[4] = {};
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(lib.PIO_DMAPiongIn(0, buffer, sizeof buffer, &overlapped), 997u);
  void* hDevice = nullptr;
  ASSERT_EQ(lib.PIO_GetDeviceHandle(0, &hDevice), 0u);

  boards[0]->FeedDma({11, 22, 33, 44});
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(hDevice, &overlapped, &bytes, TRUE));
  EXPECT_EQ(bytes, 16u);
  EXPECT_EQ(std::vector<uint32_t>(buffer, buffer + 4), (std::vector<uint32_t>{11, 22, 33, 44}));
  CloseHandle(overlapped.hEvent);
}

// The system reads the record's event and writes its status as it queues a
// read: a record the caller cannot provide is refused with 998 before any
// request is sent, on a page that is not mapped and on one that is only
// readable, also when only the record's tail lies there. A bad index is
// still found first. A record that ends at the last byte of a good page is
// taken.
TEST_F(InterruptDma, DmaReadWithARecordTheCallerCannotProvide) {
  auto boards = StartDma(8);
  sim::AnalogBoard& board = *boards[0];
  using BadPage = testsupport::GuardedPages::BadPage;
  const testsupport::GuardedPages unmapped{BadPage::Unmapped};
  const testsupport::GuardedPages readOnly{BadPage::ReadOnly};
  auto at = [](char* p) { return reinterpret_cast<OVERLAPPED*>(p); };
  constexpr size_t kHalf = sizeof(OVERLAPPED) / 2;
  uint32_t buffer[2] = {};

  const struct {
    const char* name;
    uint64_t iBoard;
    OVERLAPPED* record;
    uint32_t result;
  } cases[] = {
      {"unmapped", 0, at(unmapped.Bad()), 998},
      {"read-only", 0, at(readOnly.Bad()), 998},
      {"tail unmapped", 0, at(unmapped.GoodTail(kHalf)), 998},
      {"tail read-only", 0, at(readOnly.GoodTail(kHalf)), 998},
      {"bad index first", 2, at(unmapped.Bad()), 1413},
  };
  board.ClearLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib.PIO_DMAPiongIn(c.iBoard, buffer, sizeof buffer, c.record), c.result);
    EXPECT_EQ(veyratest::SentTo(board), std::vector<veyratest::Sent>{});
    EXPECT_EQ(board.PendingDmaReads(), 0u);
  }

  OVERLAPPED* edge = at(unmapped.GoodTail(sizeof(OVERLAPPED)));
  *edge = OVERLAPPED{};
  edge->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(lib.PIO_DMAPiongIn(0, buffer, sizeof buffer, edge), 997u);
  void* hDevice = nullptr;
  ASSERT_EQ(lib.PIO_GetDeviceHandle(0, &hDevice), 0u);
  board.FeedDma({0x600D, 0xF00D});
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(hDevice, edge, &bytes, TRUE));
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(buffer[1], 0xF00Du);
  CloseHandle(edge->hEvent);
}

// Without a record the DMA read is a blocking read: it returns with the data.
TEST_F(InterruptDma, DmaReadWithoutRecordWaitsForItsData) {
  auto boards = StartDma(8);

  uint32_t buffer[2] = {};
  uint32_t result = 0xFFFF;
  testsupport::Thread reader([&] { result = lib.PIO_DMAPiongIn(0, buffer, sizeof buffer, nullptr); });
  AwaitSim([&] { return boards[0]->PendingDmaReads() == 1; });
  boards[0]->FeedDma({0x12345678, 0x9ABCDEF0});
  reader.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(buffer[0], 0x12345678u);
  EXPECT_EQ(buffer[1], 0x9ABCDEF0u);
}

// Register requests go without a caller's record on a handle opened for
// overlapped I/O; one the driver leaves pending must still be finished when
// the export returns.
TEST_F(InterruptDma, PendedRegisterRequestsFinishBeforeReturning) {
  auto boards = StartAndLoad({{.deviceId = 0x1100, .clockRate = 777}});
  sim::AnalogBoard& board = *boards[0];
  board.AddFault({.code = sim::IoctlReadRegister, .action = Action::Pend});
  board.AddFault({.code = sim::IoctlWriteRegister, .action = Action::Pend});

  uint32_t value = 0;
  DWORD lastError = 0xBEEF;
  testsupport::Thread reader([&] {
    value = lib.PIO_In32(0, 0x0C);
    lastError = GetLastError();
  });
  AwaitSim([&] { return board.CompletePending() == 1; });
  reader.join();
  EXPECT_EQ(value, 777u);
  EXPECT_EQ(lastError, 0u);

  uint32_t result = 0xFFFF;
  testsupport::Thread writer([&] { result = lib.PIO_Out32(0, 0x10, 0xABCD); });
  AwaitSim([&] { return board.CompletePending() == 1; });
  writer.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(board.Register(0x10, 4), 0xABCDu);
}

// Shut-down closes the device handles even while DMA reads are queued on
// them; closing ends those reads, which signals the caller's events.
TEST_F(InterruptDma, UnloadWithQueuedReadsClosesEverything) {
  auto boards = StartDma(8);
  uint32_t buffers[2][2] = {};
  OVERLAPPED records[2] = {};
  for (int i = 0; i < 2; ++i) {
    records[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(lib.PIO_DMAPiongIn(0, buffers[i], sizeof buffers[i], &records[i]), 997u);
  }
  ASSERT_EQ(boards[0]->PendingDmaReads(), 2u);

  lib.Unload();
  for (OVERLAPPED& record : records) {
    EXPECT_EQ(WaitForSingleObject(record.hEvent, 0), WAIT_OBJECT_0) << "a queued read outlived its handle";
    CloseHandle(record.hEvent);
  }
  EXPECT_EQ(boards[0]->PendingDmaReads(), 0u);
  // The fixture checks that no handle is left.
}

}  // namespace
