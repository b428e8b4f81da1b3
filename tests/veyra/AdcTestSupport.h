// What the analog-input tests share: one board of each register map, request
// builders, the priority each request ran at, the NaN pattern of the volts
// outputs, and caller memory that ends at an unmapped page.
#pragma once


#include <bit>
#include <initializer_list>
#include <vector>

#include "tests/support/GuardedPages.h"
#include "tests/support/VeyraLib.h"

namespace adctest {

using veyratest::Sent;
using veyratest::SentTo;
using veyratest::VeyraLib;

constexpr DWORD Read = sim::IoctlReadRegister;
constexpr DWORD ReadBlock = sim::IoctlReadRegisterBlock;
constexpr DWORD Write = sim::IoctlWriteRegister;

// Register offsets of sequencer s.
constexpr uint16_t RateDivisor(unsigned s) { return uint16_t(0x10 + 4 * s); }
constexpr uint16_t ChannelRanges(unsigned s) { return uint16_t(0x18 + 4 * s); }
constexpr uint16_t FIFOCount(unsigned s) { return uint16_t(0x28 + 4 * s); }
constexpr uint16_t FIFOData(unsigned s) { return uint16_t(0x30 + 4 * s); }
constexpr uint16_t SequencerControl(unsigned s) { return uint16_t(0x38 + 4 * s); }

inline Sent R16(uint16_t offset) { return {Read, offset, 2}; }
inline Sent R32(uint16_t offset) { return {Read, offset, 4}; }
inline Sent W16(uint16_t offset, uint32_t value) { return {Write, offset, 2, value}; }
inline Sent W32(uint16_t offset, uint32_t value) { return {Write, offset, 4, value}; }

inline std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr uint32_t RawNoSample = 0x80000000;
constexpr uint64_t NaNBits = 0xFFF8000000000000;
inline uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

constexpr int TimeCritical = THREAD_PRIORITY_TIME_CRITICAL;
constexpr int Normal = THREAD_PRIORITY_NORMAL;

// The priority each logged request was made at: lock routines raise the
// caller to time-critical while they hold a lock, so this shows which
// requests ran under a lock.
inline std::vector<int> Priorities(const sim::AnalogBoard& board) {
  std::vector<int> p;
  for (const sim::RequestLogEntry& e : board.Log()) p.push_back(e.threadPriority);
  return p;
}
inline std::vector<int> Repeat(size_t n, int priority) { return std::vector<int>(n, priority); }
inline std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One board of each register map, in this order on the bus. All have a base
// clock of 10 MHz.
enum BoardIndex : uint64_t { Qel = 0, Brisk = 1, Pelmar = 2, BoardCount = 3 };
inline sim::AnalogBoardConfig QelConfig() { return {.deviceId = 0x1100}; }
inline sim::AnalogBoardConfig BriskConfig() { return {.deviceId = 0x805C}; }
inline sim::AnalogBoardConfig PelmarConfig() { return {.deviceId = 0x805A, .registerMapId = 0x00010000}; }

// Analog-input tests through the exports. LoadBoards() puts the given boards
// on the bus and loads the library; every log starts empty after that.
class AdcTestBase : public veyratest::VeyraTest {
 protected:
  void LoadBoards(std::initializer_list<sim::AnalogBoardConfig> configs) {
    boards_ = StartAndLoad(configs);
    ClearLogs();
  }
  sim::AnalogBoard& Board(uint64_t iBoard) { return *boards_.at(iBoard); }
  void ClearLogs() {
    for (sim::AnalogBoard* b : boards_) b->ClearLog();
  }
  // Requests on all boards together, for calls that must reach none.
  size_t RequestsOnAllBoards() const {
    size_t n = 0;
    for (const sim::AnalogBoard* b : boards_) n += b->Log().size();
    return n;
  }

 private:
  std::vector<sim::AnalogBoard*> boards_;
};

// The three maps side by side: Qel, Brisk, Pelmar.
class AdcTest : public AdcTestBase {
 protected:
  void SetUp() override { LoadBoards({QelConfig(), BriskConfig(), PelmarConfig()}); }
};

// A readable page followed by one that faults (not mapped, unless another
// kind is asked for), so a caller's array can end exactly where reading or
// writing one element more would fault.
class PageEdge {
 public:
  // Unmapped by default. While other threads run, another mapping (an
  // allocator's, a stack) may come to fill an unmapped hole, so a test with
  // threads of the engine alive asks for a page mapped without access.
  explicit PageEdge(testsupport::GuardedPages::BadPage bad = testsupport::GuardedPages::BadPage::Unmapped)
      : pages_{bad} {}

  // n elements whose last one is the last of the readable page.
  template <typename T>
  T* EndingAtEdge(size_t n) {
    return reinterpret_cast<T*>(pages_.Bad()) - n;
  }
  // A pointer into the page that faults.
  template <typename T>
  T* Unmapped() {
    return reinterpret_cast<T*>(pages_.Bad());
  }

 private:
  testsupport::GuardedPages pages_;
};

}  // namespace adctest
