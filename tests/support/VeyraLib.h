// Veyra as a client sees it: the simulated boards are configured first, then
// the library is loaded (its start-up finds the boards), every export is
// bound by name, and unloading runs its shut-down.
//
// Needs the compile definition VEYRA_LIBRARY_PATH (the built library) and the
// generated export list on the include path; tests/veyra/CMakeLists.txt sets
// both.
#pragma once

#include <chrono>
#include <thread>

#include "tests/support/ClientTest.h"
#include "VeyraExportList.h"
#include "sim/analog/AnalogBoard.h"
#include "veyra.h"

namespace veyratest {

// Every function of the export list in its plain (X) and twin (VBX) form,
// typed by the public declarations.
CLIENT_LIBRARY(VeyraLib, VEYRA_LIBRARY_PATH, Veyra_EXPORT_LIST, CLIENT_LIBRARY_NO_ALIASES)

// A test of Veyra through its exports (testsupport::ClientTest): after the
// unload no board may stay open.
class VeyraTest : public testsupport::ClientTest<VeyraLib, sim::AnalogBus> {
 protected:
  // A thread of the library that is still on its way out (a callback thread
  // ends by itself after an acquisition's end) holds the library loaded;
  // its shut-down, which closes everything, runs when it leaves.
  void AfterUnload() override {
    AwaitLibraryGone();
    EXPECT_EQ(DeviceHandles(), 0u) << "boards still open after unload";
  }

  // Waits, bounded by the watchdog, until the boards are closed and the
  // handles are back at their count before the load.
  void AwaitLibraryGone() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto gone = [&] {
      return DeviceHandles() == 0 && (!HandleBaseline() || winsim::OpenHandleCount() == *HandleBaseline());
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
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
