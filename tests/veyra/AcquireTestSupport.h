// What the buffered-acquisition suites share: sample words to fill a FIFO
// with, the record of what the callbacks received, and a fixture that
// drives the interrupt line and knows when the engine has drained a FIFO or
// gone.
//
// The board's FIFO is filled by the test (PushFifo) and its interrupt raised
// by the test, so every sample a test expects is one it put there; a test
// waits for the engine only through what the simulator or a callback shows,
// with a generous watchdog, never for a time.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/veyra/AdcTestSupport.h"
#include "platform/devices/Locks.h"
#if defined(_WIN32)
#  include <tlhelp32.h>
#endif
#if !defined(_WIN32)
#  include "platform/posix/WinSim.h"
#endif

namespace acqtest {

using namespace adctest;

constexpr uint32_t RawCode = 0x00776152;
constexpr uint32_t CountsCode = 0x6E756F43;
constexpr uint32_t VoltsCode = 0x746C6F56;

// Words 0x00010000 | n for n = first, first+1, ...: range index 1, count n.
inline std::vector<uint32_t> Counting(uint32_t first, size_t n) {
  std::vector<uint32_t> words(n);
  for (size_t i = 0; i < n; ++i) words[i] = 0x00010000u | ((first + uint32_t(i)) & 0xFFFF);
  return words;
}

// What the callbacks received, one entry per call. The callbacks are plain
// functions, so the record is one per process; each test resets it.
struct Received {
  winsim::Mutex lock;  // holds no kernel object, which a handle count would show
  std::vector<std::vector<uint32_t>> raw;        // per call: the words
  std::vector<std::vector<uint16_t>> counts[3];  // per call: pData, pStatus, pTimestamp
  std::vector<std::vector<double>> volts;
  std::vector<std::pair<uint64_t, uint32_t>> boardAndSequencer;
  size_t samples = 0;
  std::function<void()> onCall;  // runs inside the callback, after recording

  void Reset() {
    std::lock_guard<winsim::Mutex> g(lock);
    raw.clear();
    for (auto& c : counts) c.clear();
    volts.clear();
    boardAndSequencer.clear();
    samples = 0;
    onCall = nullptr;
  }
  std::vector<size_t> RawSizes() {
    std::lock_guard<winsim::Mutex> g(lock);
    std::vector<size_t> sizes;
    for (const auto& r : raw) sizes.push_back(r.size());
    return sizes;
  }
  std::vector<uint32_t> AllRaw() {
    std::lock_guard<winsim::Mutex> g(lock);
    std::vector<uint32_t> all;
    for (const auto& r : raw) all.insert(all.end(), r.begin(), r.end());
    return all;
  }
  size_t Samples() {
    std::lock_guard<winsim::Mutex> g(lock);
    return samples;
  }
  void Record(uint64_t iBoard, uint32_t iSequencer, uint32_t n) {
    boardAndSequencer.emplace_back(iBoard, iSequencer);
    samples += n;
  }
  void Called() {
    std::function<void()> f;
    {
      std::lock_guard<winsim::Mutex> g(lock);
      f = onCall;
    }
    if (f) f();
  }
};
inline Received received;

inline void VEYRA_VBCALL RawCallback(uint64_t iBoard, uint32_t iSequencer, uint32_t n, uint32_t* words) {
  {
    std::lock_guard<winsim::Mutex> g(received.lock);
    received.raw.emplace_back(words, words + n);
    received.Record(iBoard, iSequencer, n);
  }
  received.Called();
}

inline void VEYRA_VBCALL CountsCallback(uint64_t iBoard, uint32_t iSequencer, uint32_t n, uint16_t* data,
                                        uint16_t* status, uint16_t* timestamp) {
  {
    std::lock_guard<winsim::Mutex> g(received.lock);
    received.counts[0].emplace_back(data, data + n);
    received.counts[1].emplace_back(status, status + n);
    received.counts[2].emplace_back(timestamp, timestamp + n);
    received.Record(iBoard, iSequencer, n);
  }
  received.Called();
}

inline void VEYRA_VBCALL VoltsCallback(uint64_t iBoard, uint32_t iSequencer, uint32_t n, double* data,
                                       uint16_t* status, uint16_t* timestamp) {
  {
    std::lock_guard<winsim::Mutex> g(received.lock);
    received.volts.emplace_back(data, data + n);
    received.counts[1].emplace_back(status, status + n);
    received.counts[2].emplace_back(timestamp, timestamp + n);
    received.Record(iBoard, iSequencer, n);
  }
  received.Called();
}

// The 16-bit and a 32-bit board, with a clean callback record; whatever
// acquisition a test leaves running is ended, and the engine's threads gone,
// before the library is unloaded.
class AcquireTestBase : public AdcTestBase {
 protected:
  void SetUp() override { SetUpWith({QelConfig(), PelmarConfig()}); }
  // Boards of the test's own; the teardown ends acquisitions on boards 0 and 1.
  void SetUpWith(std::initializer_list<sim::AnalogBoardConfig> configs) {
    received.Reset();
    LoadBoards(configs);
#if defined(_WIN32)
    threadsBefore_ = ProcessThreadCount();
#else
    blocksBefore_ = winsim::LocalAllocCount();
#endif
  }
  void TearDown() override {
    // Every acquisition a test leaves running ends with the library.
    for (uint64_t b = 0; b < 2; ++b)
      for (uint32_t s = 0; s < 2; ++s) lib.ADC_AcquireEnd(b, s);
    AwaitEngineGone();
#if !defined(_WIN32)
    // Every chunk went back to the heap with the pools that held it.
    EXPECT_EQ(winsim::LocalAllocCount(), blocksBefore_) << "chunks left behind";
#endif
    received.Reset();
    AdcTestBase::TearDown();
  }

  // Fixed chunks of n samples.
  void ChunkSamples(uint64_t b, uint32_t s, uint32_t n) { ASSERT_EQ(lib.ADC_ConfigureAcquire(b, s, 1, 4 * n), 0u); }

  // Until `condition`, raises the board's interrupt whenever the interrupt
  // thread waits for one: an acquire thread that read an empty FIFO just
  // before the test filled it sleeps until the next interrupt, as it would
  // on a board.
  template <typename Condition>
  void Pump(uint64_t b, Condition condition) {
    AwaitSim([&] {
      if (condition()) return true;
      if (Board(b).PendingIrqWaits() > 0) Board(b).RaiseInterrupt();
      return false;
    });
  }

  // The acquire thread of sequencer s has handed on everything it read: the
  // FIFO is empty and its last look at FIFOCount found nothing (it hands a
  // full chunk on before it looks again).
  bool Drained(uint64_t b, uint32_t s) {
    if (!Board(b).Fifo(s).empty()) return false;
    const std::vector<sim::RequestLogEntry> log = Board(b).Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->code == Read && it->offset == FIFOCount(s)) return it->data == 0;
    return false;
  }

  // Every thread of the engine has ended (the callback threads end on their
  // own after an end).
  void AwaitEngineGone() {
#if defined(_WIN32)
    AwaitSim([&] { return ProcessThreadCount() <= threadsBefore_; });
#else
    AwaitSim([] { return winsim::LiveThreadCount() == 0; });
#endif
  }

#if defined(_WIN32)
  // The threads of this process, as the system counts them: the engine's
  // threads are the system's own there, and the stand-in's count is Linux's.
  static size_t ProcessThreadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return SIZE_MAX;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
  }
  size_t threadsBefore_ = 0;
#else
  size_t blocksBefore_ = 0;
#endif

  std::vector<uint32_t> GetRaw(uint64_t b, uint32_t s, uint32_t n, TResultCode expected = 0) {
    std::vector<uint32_t> words(n);
    uint32_t got = 0xDEAD;
    EXPECT_EQ(lib.ADC_GetDataRaw(b, s, n, &got, words.data()), expected);
    words.resize(std::min<uint32_t>(got, n));
    return words;
  }
};

}  // namespace acqtest
