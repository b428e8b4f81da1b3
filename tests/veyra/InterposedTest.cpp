// Cases that the simulated boards alone cannot bring about. This test puts
// its own CreateMutexW and CreateEventW in front of the stand-in's (the
// executable exports them, so the library binds to them): a mutex creation
// that throws as a failed allocation inside it would, and an event creation
// that fails. A device of its own keeps a wait pending until the test ends
// it.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "tests/support/VeyraLib.h"
#include "tests/support/TestThread.h"

namespace {

template <typename F>
F StandIn(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Mutex creations still allowed before one throws; negative: none throws.
std::atomic<int> MutexesBeforeFailure{-1};
// Event creations that fail next, and with which last error.
std::atomic<int> EventFailures{0};
std::atomic<DWORD> EventError{0};


}  // namespace

extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCWSTR lpName) {
  static const auto standIn = StandIn<decltype(&CreateMutexW)>("CreateMutexW");
  if (MutexesBeforeFailure.fetch_sub(1) == 0) throw std::bad_alloc();
  return standIn(sa, bInitialOwner, lpName);
}

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  static const auto standIn = StandIn<decltype(&CreateEventW)>("CreateEventW");
  if (EventFailures.fetch_sub(1) > 0) {
    SetLastError(EventError);
    return nullptr;
  }
  return standIn(sa, bManualReset, bInitialState, lpName);
}


namespace {

class Interposed : public veyratest::VeyraTest {};

// An exception in the middle of discovery: the board being filled must not
// keep what it had opened. Once a device is open, only the stand-in's object
// creations can throw.
TEST_F(Interposed, ExceptionInDiscoveryClosesThePartlyFilledBoard) {
  auto boards = Start({{.deviceId = 0x1100, .clockRate = 111},
                       {.deviceId = 0x805C, .clockRate = 222},
                       {.deviceId = 0x805C, .clockRate = 333}});
  const size_t baseline = winsim::OpenHandleCount();
  // Board 0 gets its three mutexes; the second one of the next board throws,
  // when its device and board mutex are open.
  MutexesBeforeFailure = 4;
  Load();
  MutexesBeforeFailure = -1;

  EXPECT_EQ(boards[1]->OpenHandles(), 0u) << "the partly filled board kept its device open";
  // Besides the idle event that register requests wait on.
  EXPECT_EQ(winsim::OpenHandleCount(), baseline + 5) << "only board 0's device and mutexes stay open";
  // Discovery ended there; the boards found before stay usable.
  EXPECT_EQ(boards[2]->OpenHandles(), 0u);
  EXPECT_EQ(lib.PIO_In32(0, 0x0C), 111u);
  EXPECT_EQ(lib.PIO_In32(1, 0x0C), 0xAA55AA55u);
  EXPECT_EQ(GetLastError(), 1413u);
}

// Without an event there is no way to wait for the request, so nothing is
// sent; the result is the creation's error (31 when it gives none). A
// register request makes an event only when no idle one is left, so the one
// that discovery left idle is kept busy by a read that pends meanwhile.
TEST_F(Interposed, FailedEventCreationSendsNothing) {
  auto boards = StartAndLoad({{.deviceId = 0x1100, .clockRate = 555}});
  sim::AnalogBoard& board = *boards[0];
  board.AddFault({.code = sim::IoctlReadRegister, .offset = 0x0C, .action = sim::Fault::Action::Pend});
  uint32_t pended = 0;
  testsupport::Thread holder([&] { pended = lib.PIO_In32(0, 0x0C); });
  AwaitSim([&] {
    const std::vector<sim::RequestLogEntry> log = board.Log();
    return !log.empty() && log.back().offset == 0x0C && log.back().error == ERROR_IO_PENDING;
  });
  board.ClearLog();
  for (DWORD error : {DWORD(ERROR_NOT_ENOUGH_MEMORY), DWORD(0)}) {
    SCOPED_TRACE(testing::Message() << "CreateEventW fails with " << error);
    const uint32_t expected = error != 0 ? error : 31;
    EventError = error;
    EventFailures = 1;
    EXPECT_EQ(lib.PIO_WaitForIRQ(0, 0), expected);
    EventFailures = 1;
    EXPECT_EQ(lib.PIO_In32(0, 0x0C), 0xAA55AA55u);
    EXPECT_EQ(GetLastError(), expected);
    EventFailures = 1;
    EXPECT_EQ(lib.PIO_Out32(0, 0x10, 1), expected);
    EventFailures = 0;
  }
  EXPECT_EQ(board.Log().size(), 0u);
  AwaitSim([&] { return board.CompletePending() == 1; });
  holder.join();
  EXPECT_EQ(pended, 555u);
}

// A device of our own whose driver keeps every interrupt wait until the test
// ends it with any outcome. It identifies as a Brisk board, so discovery only
// reads ClockRate from it.
class KeptWaitDevice : public winsim::Device {
 public:
  DWORD Open(winsim::FileId, DWORD) override { return 0; }
  void Close(winsim::FileId) override {}
  bool IoControl(const winsim::IoRequestPtr& request) override {
    switch (request->Code()) {
      case sim::IoctlGetDeviceID: {
        const uint32_t reply[2] = {0x805C, 0};
        std::memcpy(request->Output(), reply, sizeof reply);
        request->Complete(true, 0, sizeof reply);
        return false;
      }
      case sim::IoctlReadRegister:
        std::memcpy(request->Output(), request->Input().data(), 8);
        request->Complete(true, 0, 8);
        return false;
      case sim::IoctlWaitForIRQ: {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_ = request;
        return true;
      }
      default:
        request->Complete(false, ERROR_NOT_SUPPORTED, 0);
        return false;
    }
  }
  winsim::IoRequestPtr TakeKeptWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(kept_, nullptr);
  }

 private:
  std::mutex mutex_;
  winsim::IoRequestPtr kept_;
};

// What a wait that went pending returns for each way the driver ends it.
TEST_F(Interposed, PendingWaitEndsAsTheDriverSays) {
  Start({});
  const std::u16string path = u"\\\\?\\kept-wait#0";
  auto device = std::make_shared<KeptWaitDevice>();
  winsim::RegisterDeviceInterface(sim::AnalogInterfaceClass, path, device);
  Load();
  const struct {
    bool success;
    DWORD error;
    uint32_t result;
  } cases[] = {
      {true, 0, 0},
      {false, 18, 0},     // how the driver reports the interrupt
      {false, 995, 995},  // ended by an abort
      {false, 1167, 1167},
      {false, 0, 31},     // a failure that gives no reason is still one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "completed with " << c.success << ", " << c.error);
    uint32_t result = 0xFFFF;
    testsupport::Thread waiter([&] { result = lib.PIO_WaitForIRQ(0, 0); });
    // The request was left pending; the export waits for it, or will.
    winsim::IoRequestPtr kept;
    AwaitSim([&] { return (kept = device->TakeKeptWait()) != nullptr; });
    kept->Complete(c.success, c.error, 0);
    waiter.join();
    EXPECT_EQ(result, c.result);
  }
  lib.Unload();
  winsim::UnregisterDeviceInterface(path);
}

}  // namespace
