// Interrupt waits, DMA ping-pong reads and held requests of the simulated
// analog board: the requests that pend and complete from another thread.
#include "tests/sim/AnalogClient.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include "tests/support/TestThread.h"

using namespace simtest;
using sim::AnalogBus;
using sim::Fault;

namespace {

// ---- interrupts ----------------------------------------------------------------------

TEST_F(AnalogBusTest, InterruptWaitPendsUntilTheInterruptThenFailsWith18) {
  auto& board = AnalogBus::Add({});
  Overlapped wait;
  Client client(board);
  // The wait is issued overlapped; 997 means the call accepted it and left it pending, which the
  // board's count of pending waits confirms.
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov).error, 997u);
  EXPECT_EQ(board.PendingIrqWaits(), 1u);
  DWORD bytes = 0;
  // Reading the result without waiting (last argument FALSE) must fail while the wait is still
  // pending, and it does so with 996.
  EXPECT_FALSE(GetOverlappedResult(client.Handle(), &wait.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), 996u);

  // Raising the interrupt completes the pending wait, which reports failure with 18 rather than
  // success; the interrupt goes to the waiter and is not latched.
  board.RaiseInterrupt();
  Reply r = client.Finish(wait);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, 18u);
  EXPECT_FALSE(board.InterruptLatched()) << "a waited-for interrupt is not latched";
}

TEST_F(AnalogBusTest, LatchedInterruptEndsTheNextWaitAtOnceAndPollClearsIt) {
  auto& board = AnalogBus::Add({});
  Overlapped first, second;
  Client client(board);
  // With no wait pending, the raised interrupt stays latched on the board.
  board.RaiseInterrupt();
  EXPECT_TRUE(board.InterruptLatched());
  // A wait issued while an interrupt is latched does not pend: the call itself returns 18 and
  // consumes the latch.
  Reply r = client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &first.ov);
  EXPECT_EQ(r.error, 18u);
  EXPECT_FALSE(board.InterruptLatched());

  board.RaiseInterrupt();
  // Polling succeeds on a latched interrupt and clears it, so the wait after it pends again with
  // 997.
  EXPECT_TRUE(client.Call(sim::IoctlPollForIRQ, {}, nullptr, 0).ok);
  EXPECT_FALSE(board.InterruptLatched());
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &second.ov).error, 997u);
  board.RaiseInterrupt();
  EXPECT_EQ(client.Finish(second).error, 18u);
}

TEST_F(AnalogBusTest, AbortEndsTheWaitsPendingAtThatMomentWith995) {
  auto& board = AnalogBus::Add({});
  Overlapped a, b, later;
  Client client(board), other(board);
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &a.ov).error, 997u);
  EXPECT_EQ(other.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &b.ov).error, 997u);
  // One abort ends the waits of both handles, not only the caller's, and each finishes with 995.
  EXPECT_TRUE(client.Call(sim::IoctlAbortIRQWait, {}, nullptr, 0).ok);
  EXPECT_EQ(client.Finish(a).error, 995u);
  EXPECT_EQ(other.Finish(b).error, 995u);
  // The abort is not remembered: a wait begun afterwards waits for the interrupt.
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &later.ov).error, 997u);
  EXPECT_EQ(board.PendingIrqWaits(), 1u);
}

TEST_F(AnalogBusTest, OneInterruptWakesWaitersOnManyThreads) {
  auto& board = AnalogBus::Add({});
  constexpr int kThreads = 6;
  // The latch holds back the interrupt until every thread has issued its wait, so one interrupt
  // must end all six waits.
  testsupport::Latch issued(kThreads);
  std::vector<DWORD> errors(kThreads);
  std::vector<testsupport::Thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Overlapped wait;
      Client client(board);
      Reply r = client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov);
      issued.count_down();
      // A wait that did not pend keeps the error its call returned, which then fails the check for
      // 18.
      errors[i] = r.error == 997 ? client.Finish(wait).error : r.error;
    });
  }
  issued.wait();
  board.RaiseInterrupt();
  for (auto& t : threads) t.join();
  for (DWORD e : errors) EXPECT_EQ(e, 18u);
  EXPECT_FALSE(board.InterruptLatched());
}

TEST_F(AnalogBusTest, ClosingAHandleDropsItsWaitsWithoutConsumingTheInterrupt) {
  auto& board = AnalogBus::Add({});
  {
    Overlapped wait;
    Client client(board);
    EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov).error, 997u);
  }
  EXPECT_EQ(board.PendingIrqWaits(), 0u);
  board.RaiseInterrupt();
  // No wait is pending after the close, so the interrupt is latched: the cancelled wait did not
  // consume it.
  EXPECT_TRUE(board.InterruptLatched());
  // The cancelled wait is the first entry in the board's log, ended with 995.
  EXPECT_EQ(board.Log()[0].error, 995u);
}

// A test can end the waits with any result, not only the interrupt's 18:
// every wait pending at that moment gets it, a wait cancelled by its handle's
// close does not count, and nothing is latched for the next wait.
TEST_F(AnalogBusTest, EndIrqWaitsGivesEveryPendingWaitTheChosenResult) {
  struct Case {
    bool success;
    DWORD error;
  };
  // The cases cover success with zero, failure with zero, the interrupt's own 18, other errors,
  // 995 and the largest 16-bit value.
  const Case cases[] = {{true, 0}, {false, 0}, {false, 18}, {false, 31}, {false, 995}, {false, 0xFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "success " << c.success << ", error " << c.error);
    // Each case starts from a fresh board so that logs and latches from earlier cases do not carry
    // over.
    AnalogBus::Reset();
    auto& board = AnalogBus::Add({});
    Overlapped a, b, later;
    Client client(board), other(board);
    {
      Overlapped dropped;
      Client closed(board);
      EXPECT_EQ(closed.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &dropped.ov).error, 997u);
    }
    EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &a.ov).error, 997u);
    EXPECT_EQ(other.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &b.ov).error, 997u);

    // The count is 2 because the wait cancelled by its handle's close is no longer pending.
    EXPECT_EQ(board.EndIrqWaits(c.success, c.error), 2u);
    for (auto [owner, wait] : {std::pair{&client, &a}, std::pair{&other, &b}}) {
      Reply r = owner->Finish(*wait);
      EXPECT_EQ(r.ok, c.success);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.bytes, 0u);
    }
    // The log holds three entries: the cancelled wait first, then the two ended waits, which are
    // the only ones checked against the chosen result.
    const auto log = board.Log();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(log[i].success, c.success);
      EXPECT_EQ(log[i].error, c.error);
    }
    EXPECT_EQ(board.PendingIrqWaits(), 0u);
    EXPECT_FALSE(board.InterruptLatched());
    EXPECT_EQ(board.EndIrqWaits(c.success, c.error), 0u) << "no wait left to end";
    // If ending the waits had latched anything, this wait would finish at once instead of pending.
    EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &later.ov).error, 997u) << "an end was latched";
    // The later wait still completes normally on a real interrupt, with 18.
    board.RaiseInterrupt();
    EXPECT_EQ(client.Finish(later).error, 18u);
    EXPECT_TRUE(board.ProtocolViolations().empty());
  }
}

TEST_F(AnalogBusTest, EndIrqWaitsLeavesTheLatchAndRefusesImpossibleResults) {
  auto& board = AnalogBus::Add({});
  Overlapped wait;
  Client client(board);
  board.RaiseInterrupt();
  // The latched interrupt is consumed by this wait, and then a second interrupt is latched.
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov).error, 18u);
  board.RaiseInterrupt();
  // Ending waits when none is pending returns 0 and leaves the newly latched interrupt in place.
  EXPECT_EQ(board.EndIrqWaits(false, 31), 0u);
  EXPECT_TRUE(board.InterruptLatched()) << "ending no wait cleared the latched interrupt";
  // The poll clears that latch, so the next wait pends.
  EXPECT_TRUE(client.Call(sim::IoctlPollForIRQ, {}, nullptr, 0).ok);
  EXPECT_EQ(client.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov).error, 997u);
  // Success paired with a nonzero error, and an error above 0xFFFF, are both refused with
  // invalid_argument before any wait is ended.
  EXPECT_THROW(board.EndIrqWaits(true, 18), std::invalid_argument);
  EXPECT_THROW(board.EndIrqWaits(false, 0x10000), std::invalid_argument);
  EXPECT_EQ(board.PendingIrqWaits(), 1u) << "a refused end ended a wait";
  // A success-with-zero end then completes the one wait still pending.
  EXPECT_EQ(board.EndIrqWaits(true, 0), 1u);
  EXPECT_TRUE(client.Finish(wait).ok);
}

// ---- DMA ------------------------------------------------------------------------------

TEST_F(AnalogBusTest, DmaControlStartsStopsAndRefusesAStopWhileStopped) {
  auto& board = AnalogBus::Add({});
  Client client(board);
  // Stopping DMA while it is stopped answers 1229, and the board does not record that as a
  // protocol violation.
  Reply r = client.Dma(sim::DmaControlStop);
  EXPECT_EQ(r.error, 1229u);
  r = client.Dma(sim::DmaControlStart);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(board.DmaRunning());
  EXPECT_TRUE(client.Dma(sim::DmaControlStop).ok);
  EXPECT_FALSE(board.DmaRunning());
  EXPECT_EQ(client.Dma(sim::DmaControlStop).error, 1229u);
  EXPECT_TRUE(board.ProtocolViolations().empty()) << "1229 is an answer, not a violation";
}

TEST_F(AnalogBusTest, DmaReadsCompleteOldestFirstWithTransferSizeBytes) {
  auto& board = AnalogBus::Add({});
  constexpr int kReads = 3;
  Overlapped o[kReads];
  std::vector<uint32_t> buffers[kReads];
  Client client(board);
  // Register 0x20 is set to 16, and the reads below show that value as the transfer size in bytes:
  // each completed read delivers four words.
  client.Write(0x20, 4, 16);
  for (int i = 0; i < kReads; ++i) {
    buffers[i].assign(6, 0xEEEEEEEE);  // 24 bytes: room beyond the transfer
    // Reads can be queued while DMA is stopped; they pend and later complete in the order they
    // were issued.
    EXPECT_EQ(client.Call(sim::IoctlDMAPiongIn, {}, buffers[i].data(), 24, &o[i].ov).error, 997u);
  }
  // Data fed while DMA is stopped is discarded, so the first transfer starts at 10.
  board.FeedDma({1, 2, 3, 4});  // stopped: lost
  ASSERT_TRUE(client.Dma(sim::DmaControlStart).ok);
  // Ten words fill two 16-byte transfers, which complete the two oldest reads; the last two words,
  // 18 and 19, stay buffered.
  board.FeedDma({10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  for (int i = 0; i < 2; ++i) {
    Reply r = client.Finish(o[i]);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 16u);
  }
  EXPECT_EQ(buffers[0], std::vector<uint32_t>({10, 11, 12, 13, 0xEEEEEEEE, 0xEEEEEEEE}));
  EXPECT_EQ(buffers[1], std::vector<uint32_t>({14, 15, 16, 17, 0xEEEEEEEE, 0xEEEEEEEE}));
  EXPECT_EQ(board.PendingDmaReads(), 1u) << "8 bytes waiting are not a transfer";
  // Two more words turn the eight buffered bytes into a full transfer, which completes the third
  // read with 18, 19, 20 and 21.
  board.FeedDma({20, 21});
  EXPECT_TRUE(client.Finish(o[2]).ok);
  EXPECT_EQ(buffers[2], std::vector<uint32_t>({18, 19, 20, 21, 0xEEEEEEEE, 0xEEEEEEEE}));
}

TEST_F(AnalogBusTest, DmaStopEndsPendingReadsWith995) {
  auto& board = AnalogBus::Add({});
  Overlapped a, b;
  std::vector<uint8_t> bufA(0x100), bufB(0x100);
  Client client(board);
  ASSERT_TRUE(client.Dma(sim::DmaControlStart).ok);
  EXPECT_EQ(client.Call(sim::IoctlDMAPiongIn, {}, bufA.data(), 0x100, &a.ov).error, 997u);
  EXPECT_EQ(client.Call(sim::IoctlDMAPiongIn, {}, bufB.data(), 0x100, &b.ov).error, 997u);
  // Forty bytes are fed, short of the 0x100-byte transfer of the default configuration, so both
  // reads are still pending when the stop ends them.
  board.FeedDma(std::vector<uint32_t>(10, 1));
  EXPECT_TRUE(client.Dma(sim::DmaControlStop).ok);
  EXPECT_EQ(client.Finish(a).error, 995u);
  EXPECT_EQ(client.Finish(b).error, 995u);
  EXPECT_EQ(board.PendingDmaReads(), 0u);
}

TEST_F(AnalogBusTest, DmaReaderThreadReceivesEveryWordInOrder) {
  auto& board = AnalogBus::Add({});
  constexpr int kBuffers = 50;
  constexpr int kWords = 0x40;  // TransferSize 0x100
  testsupport::Latch queued(1);
  std::vector<uint32_t> received;
  testsupport::Thread reader([&] {
    Client client(board);
    std::vector<Overlapped> o(kBuffers);
    std::vector<std::vector<uint32_t>> buffers(kBuffers, std::vector<uint32_t>(kWords));
    // All fifty buffers, each 0x40 words or 0x100 bytes to match one transfer, are queued before
    // any data is fed.
    for (int i = 0; i < kBuffers; ++i) client.Call(sim::IoctlDMAPiongIn, {}, buffers[i].data(), 0x100, &o[i].ov);
    queued.count_down();
    for (int i = 0; i < kBuffers; ++i) {
      // Only buffers that finish successfully are appended, so a failed read shows up as a short
      // received count.
      if (client.Finish(o[i]).ok) received.insert(received.end(), buffers[i].begin(), buffers[i].end());
    }
  });
  Client control(board);
  ASSERT_TRUE(control.Dma(sim::DmaControlStart).ok);
  queued.wait();
  // Fed in pieces that do not line up with the transfers.
  uint32_t next = 0;
  while (next < kBuffers * kWords) {
    std::vector<uint32_t> piece;
    // Pieces of seven words do not divide the 64 words of a transfer, so pieces straddle buffer
    // boundaries; the final piece of the 3200 words holds a single word.
    for (int i = 0; i < 7 && next < kBuffers * kWords; ++i) piece.push_back(next++);
    board.FeedDma(piece);
  }
  reader.join();
  ASSERT_EQ(received.size(), size_t{kBuffers * kWords});
  // Each value must equal its index, which proves the words arrived in order across transfers with
  // none lost or repeated.
  for (uint32_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], i);
}

// ---- held requests ---------------------------------------------------------------------

TEST_F(AnalogBusTest, HeldRequestBlocksItsCallerUntilReleased) {
  auto& board = AnalogBus::Add({});
  // The Hold fault applies only to register writes at offset 0x10.
  board.AddFault({.code = sim::IoctlWriteRegister, .offset = 0x10, .action = Fault::Action::Hold});
  Reply reply;
  testsupport::Thread writer([&] {
    Client client(board);
    std::array<uint8_t, 8> out{};
    reply = client.Call(sim::IoctlWriteRegister, RegisterRecord(0x10, 4, 99), out.data(), 8);
  });
  // This blocks until one request is held, so the checks below run while the write is stopped
  // before taking effect.
  board.WaitForHeld(1);
  EXPECT_EQ(board.HeldCount(), 1u);
  EXPECT_EQ(board.Register(0x10, 4), 0u);
  // Other requests go on while one is held.
  Client other(board);
  // A read of another register completes while the write is held; on a default board 0x0C reads
  // 10,000,000.
  EXPECT_EQ(other.Read(0x0C, 4), 10'000'000u);
  // The release returns the number of requests let go, and the write then completes and stores 99.
  EXPECT_EQ(board.ReleaseHeld(), 1u);
  writer.join();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(board.Register(0x10, 4), 99u);
  EXPECT_EQ(board.HeldCount(), 0u);
}

// A held request whose handle is closed meanwhile ends with 995 at once; on
// release the driver must not carry it out (no register written, no DMA read
// queued) nor touch the buffer, which the caller may be reusing by then.
TEST_F(AnalogBusTest, HeldRequestAbortedByCloseIsNotCarriedOut) {
  struct Case {
    const char* name;
    DWORD code;
    std::vector<uint8_t> in;
    DWORD outSize;
  };
  const Case cases[] = {
      {"register write", sim::IoctlWriteRegister, RegisterRecord(0x10, 4, 99), 8},
      {"DMA read", sim::IoctlDMAPiongIn, {}, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalogBus::Reset();
    auto& board = AnalogBus::Add({});
    Client control(board);
    // DMA is started so that a DMA read carried out on release would be queued, which makes the
    // check of pending reads meaningful.
    ASSERT_TRUE(control.Dma(sim::DmaControlStart).ok);
    board.AddFault({.code = c.code, .action = Fault::Action::Hold});
    // A raw overlapped handle is opened so that the test can close it while its request is held.
    HANDLE h = CreateFileW(winsim::AsWide(board.Config().path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in = c.in;
    std::vector<uint8_t> out(c.outSize);
    Overlapped o;
    BOOL issued = TRUE;
    DWORD issueError = 0;
    testsupport::Thread issuer([&] {
      // The issuing thread blocks inside this call for as long as the request is held.
      issued = DeviceIoControl(h, c.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), out.data(),
                               c.outSize, nullptr, &o.ov);
      issueError = GetLastError();
    });
    board.WaitForHeld(1);
    ASSERT_TRUE(CloseHandle(h));
    DWORD bytes = 0;
    // Waiting for the result (TRUE) returns failure with 995 at once, before the request is
    // released.
    EXPECT_FALSE(GetOverlappedResult(h, &o.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), 995u);
    // The output buffer is refilled after the abort, so the final count detects any write made
    // into it on release.
    std::fill(out.begin(), out.end(), 0x5A);  // the caller's again
    board.ReleaseHeld();
    issuer.join();

    // After the release, the issuing call itself returns FALSE with 995.
    EXPECT_FALSE(issued);
    EXPECT_EQ(issueError, 995u);
    EXPECT_EQ(board.Register(0x10, 4), 0u);
    EXPECT_EQ(board.PendingDmaReads(), 0u);
    EXPECT_EQ(board.Log().back().error, 995u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), static_cast<ptrdiff_t>(c.outSize));
  }
}

TEST_F(AnalogBusTest, UnplugFailsAHeldRequest) {
  auto& board = AnalogBus::Add({});
  board.AddFault({.code = sim::IoctlReadRegister, .action = Fault::Action::Hold});
  Reply reply;
  testsupport::Thread reader([&] {
    Client client(board);
    std::array<uint8_t, 8> out{};
    reply = client.Call(sim::IoctlReadRegister, RegisterRecord(0x0C, 4), out.data(), 8);
  });
  board.WaitForHeld(1);
  // Unplugging the board fails the held read with 1617 and frees its caller without a ReleaseHeld
  // call.
  board.Unplug();
  reader.join();
  EXPECT_EQ(reply.error, 1617u);
}

}  // namespace
