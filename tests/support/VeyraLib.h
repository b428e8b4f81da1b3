// Veyra as a client sees it: the simulated boards are configured first, then
// the library is loaded (its start-up finds the boards), every export is
// bound by name, and unloading runs its shut-down.
//
// Needs the compile definition VEYRA_LIBRARY_PATH (the built library) and the
// generated export list on the include path; tests/veyra/CMakeLists.txt sets
// both.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

#include "ClientLibrary.h"
#include "VeyraExportList.h"
#include "sim/AnalogBoard.h"
#include "veyra.h"
#include "win32.h"

namespace veyratest {

// Every function of the export list in its plain (X) and twin (VBX) form,
// typed by the public declarations.
class VeyraLib : public testsupport::ClientLibrary<VeyraLib> {
 public:
  VeyraLib() : ClientLibrary(VEYRA_LIBRARY_PATH) {}
  ~VeyraLib() { Unload(); }
  CLIENT_LIBRARY_EXPORTS(Veyra_EXPORT_LIST, CLIENT_LIBRARY_NO_ALIASES)
};

// A test of Veyra through its exports. Start() puts the given boards on the
// simulated bus (and nothing else) and loads the library. At the end the
// library is unloaded and the fixture checks what every correct use must
// leave: no request that broke the driver's rules, and no handle left open.
class VeyraTest : public ::testing::Test {
 protected:
  std::vector<sim::AnalogBoard*> Start(std::initializer_list<sim::AnalogBoardConfig> configs) {
    sim::AnalogBus::Reset();
    std::vector<sim::AnalogBoard*> boards;
    for (const sim::AnalogBoardConfig& config : configs) boards.push_back(&sim::AnalogBus::Add(config));
    return boards;
  }

  // Loads the library onto the boards that Start() (or the test) configured.
  void Load() {
    handleBaseline_ = winsim::OpenHandleCount();
    lib.Load();
  }

  // Waits, without sleeping, until the simulator shows that another thread
  // has got where the test needs it (a wait pending, a read queued).
  template <typename Condition>
  static void AwaitSim(Condition condition) {
    testsupport::AwaitCondition(condition);
  }

  std::vector<sim::AnalogBoard*> StartAndLoad(std::initializer_list<sim::AnalogBoardConfig> configs) {
    std::vector<sim::AnalogBoard*> boards = Start(configs);
    Load();
    return boards;
  }

  void TearDown() override {
    lib.Unload();
    // A thread of the library that is still on its way out (a callback
    // thread ends by itself after an acquisition's end) holds the library
    // loaded; its shut-down, which closes everything, runs when it leaves.
    AwaitLibraryGone();
    for (size_t b = 0; b < sim::AnalogBus::Count(); ++b) {
      const sim::AnalogBoard& board = sim::AnalogBus::Board(b);
      EXPECT_EQ(board.ProtocolViolations(), std::vector<std::string>{}) << "board " << b;
      EXPECT_EQ(board.OpenHandles(), 0u) << "board " << b << " still open after unload";
    }
    if (handleBaseline_) {
      EXPECT_EQ(winsim::OpenHandleCount(), *handleBaseline_) << "handles left open after unload";
    }
  }

  // Waits, bounded by the watchdog, until the boards are closed and the
  // handles are back at their count before the load.
  void AwaitLibraryGone() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto gone = [&] {
      for (size_t b = 0; b < sim::AnalogBus::Count(); ++b)
        if (sim::AnalogBus::Board(b).OpenHandles() != 0) return false;
      return !handleBaseline_ || winsim::OpenHandleCount() == *handleBaseline_;
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }

  VeyraLib lib;

 private:
  std::optional<size_t> handleBaseline_;  // before the library was loaded
};

// A request as the board's log shows it. Only writes keep their data (what
// a read returned is the export's result, checked there); only block reads
// keep their count.
struct Sent {
  DWORD code;
  uint16_t offset = 0;
  uint8_t width = 0;
  uint32_t data = 0;
  uint32_t count = 0;
  bool operator==(const Sent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << std::hex << "{code 0x" << s.code << ", offset 0x" << s.offset << ", width " << unsigned(s.width)
            << ", data 0x" << s.data << ", count " << std::dec << s.count << "}";
}

inline std::vector<Sent> SentTo(const sim::AnalogBoard& board) {
  std::vector<Sent> sent;
  for (const sim::RequestLogEntry& e : board.Log())
    sent.push_back({e.code, e.offset, e.width, e.code == sim::IoctlWriteRegister ? e.data : 0u,
                    e.code == sim::IoctlReadRegisterBlock ? e.count : 0u});
  return sent;
}

}  // namespace veyratest
