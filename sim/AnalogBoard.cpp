// The analog bus: the boards of the simulated machine and the default set.
#include "AnalogBoard.h"

#include "AnalogDriver.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace sim {

const GUID AnalogInterfaceClass = {0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};

namespace {

struct BusState {
  winsim::Mutex mutex;
  std::vector<std::shared_ptr<detail::AnalogDriver>> boards;
  // Boards removed by Reset stay alive: a test may still hold a reference,
  // and a thread may still be leaving one of their requests.
  std::vector<std::shared_ptr<detail::AnalogDriver>> removed;
  unsigned nextInstance = 0;
};

// Never destroyed, so that a board outlives every handle and thread that may
// still use it while the process exits.
BusState& Bus() {
  static BusState* state = new BusState;
  return *state;
}

std::u16string MakePath(uint32_t deviceId, unsigned instance) {
  char text[96];
  std::snprintf(text, sizeof text, "\\\\?\\pci#ven_sim&dev_%04x#%u#{e77894a2-697f-11d0-958e-af1fdadb2f1b}", deviceId,
                instance);
  return winsim::Widen(text);
}

// The machine as it comes: one board on the 16-bit map and one on the newer
// 32-bit map, present before any library of the process starts up.
[[maybe_unused]] const bool kDefaultSetPresent = [] {
  AnalogBus::Add({.deviceId = 0x1100});
  AnalogBus::Add({.deviceId = 0x805A, .registerMapId = 0x00010000});
  return true;
}();

// The clock's step: every board on the bus catches up with the clock.
bool StepBoards() {
  std::vector<std::shared_ptr<detail::AnalogDriver>> boards;
  {
    auto& bus = Bus();
    std::lock_guard lock(bus.mutex);
    boards = bus.boards;
  }
  bool running = false;
  for (auto& board : boards) running = board->Step() || running;
  return running;
}

[[maybe_unused]] const bool kBoardsStepped = (winsim::clock::AddStepHandler(&StepBoards), true);

}  // namespace

void AnalogBus::Reset() {
  std::vector<std::shared_ptr<detail::AnalogDriver>> boards;
  {
    auto& bus = Bus();
    std::lock_guard lock(bus.mutex);
    boards.swap(bus.boards);
    bus.removed.insert(bus.removed.end(), boards.begin(), boards.end());
  }
  // Unplugging unregisters each path; done outside the bus lock, since it
  // completes requests and calls into the stand-in.
  for (auto& board : boards) board->Unplug();
  winsim::clock::StopStepper();
  winsim::clock::SetRealTime(1.0);
}

AnalogBoard& AnalogBus::Add(const AnalogBoardConfig& config) {
  auto& bus = Bus();
  std::shared_ptr<detail::AnalogDriver> board;
  {
    std::lock_guard lock(bus.mutex);
    AnalogBoardConfig full = config;
    if (full.path.empty()) full.path = MakePath(full.deviceId, bus.nextInstance);
    ++bus.nextInstance;
    board = std::make_shared<detail::AnalogDriver>(full);
    bus.boards.push_back(board);
    // Under the bus lock, so that enumeration order is the order of Add.
    winsim::RegisterDeviceInterface(AnalogInterfaceClass, board->Config().path, board);
  }
  return *board;
}

size_t AnalogBus::Count() {
  auto& bus = Bus();
  std::lock_guard lock(bus.mutex);
  return bus.boards.size();
}

AnalogBoard& AnalogBus::Board(size_t index) {
  auto& bus = Bus();
  std::lock_guard lock(bus.mutex);
  if (index >= bus.boards.size()) throw std::out_of_range("no analog board at this index");
  return *bus.boards[index];
}

}  // namespace sim
