// The analog bus: the boards of the simulated machine and the default set.
#include "sim/analog/AnalogBoard.h"

#include "sim/core/DeviceList.h"
#include "sim/analog/AnalogDriver.h"

namespace sim {

const GUID AnalogInterfaceClass = {0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};

template class DeviceBus<AnalogBoard, AnalogBoardConfig, detail::AnalogDriver>;

std::string detail::AnalogDriver::InstanceId(const AnalogBoardConfig& config, unsigned instance) {
  return "pci#ven_sim&dev_" + Hex4(config.deviceId) + "#" + std::to_string(instance);
}

// No test inherits another's time.
void detail::AnalogDriver::AfterBusReset() {
  winsim::clock::StopStepper();
  winsim::clock::SetRealTime(1.0);
}

namespace {

// The machine as it comes: one board on the 16-bit map and one on the newer
// 32-bit map, present before any library of the process starts up, with the
// names their installer leaves in the card list.
[[maybe_unused]] const bool kDefaultSetPresent = [] {
  AnalogBus::Add({.deviceId = 0x1100});
  AnalogBus::Add({.deviceId = 0x805A, .registerMapId = 0x00010000});
  // The card list: the maker's key named under Software\Lumora, and a name
  // for each board, under its device ID.
  winsim::InstallRegistryText(u"Software\\Lumora", u"Company", u"Lumora");
  winsim::InstallRegistryText(u"Software\\Lumora\\Cardlist", u"1100", u"AIO-1100 16-bit analog I/O");
  winsim::InstallRegistryText(u"Software\\Lumora\\Cardlist", u"805A", u"AIO-805A 32-bit analog I/O");
  return true;
}();

}  // namespace

}  // namespace sim
