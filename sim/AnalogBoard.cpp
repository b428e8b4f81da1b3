// The analog bus: the boards of the simulated machine and the default set.
#include "AnalogBoard.h"

#include "AnalogDriver.h"
#include "DeviceList.h"

#include <cstdio>
#include <memory>

namespace sim {

const GUID AnalogInterfaceClass = {0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};

namespace {

using detail::DeviceList;

// Never destroyed, so that a board outlives every handle and thread that may
// still use it while the process exits.
DeviceList<detail::AnalogDriver>& Boards() {
  static auto* boards = new DeviceList<detail::AnalogDriver>;
  return *boards;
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
  bool running = false;
  for (auto& board : Boards().All()) running = board->Step() || running;
  return running;
}

[[maybe_unused]] const bool kBoardsStepped = (winsim::clock::AddStepHandler(&StepBoards), true);

}  // namespace

void AnalogBus::Reset() {
  // Unplugging unregisters each path; done outside the list's lock, since it
  // completes requests and calls into the stand-in.
  for (auto& board : Boards().RemoveAll()) board->Unplug();
  winsim::clock::StopStepper();
  winsim::clock::SetRealTime(1.0);
}

AnalogBoard& AnalogBus::Add(const AnalogBoardConfig& config) {
  return Boards().Add([&](unsigned instance) {
    AnalogBoardConfig full = config;
    if (full.path.empty()) full.path = MakePath(full.deviceId, instance);
    auto board = std::make_shared<detail::AnalogDriver>(full);
    winsim::RegisterDeviceInterface(AnalogInterfaceClass, full.path, board);
    return board;
  });
}

size_t AnalogBus::Count() { return Boards().Count(); }

AnalogBoard& AnalogBus::Board(size_t index) { return Boards().At(index, "no analog board at this index"); }

}  // namespace sim
