// The USB bus: the cards of the simulated machine and the default set.
#include "sim/usb/UsbCard.h"

#include "sim/core/DeviceList.h"
#include "sim/usb/UsbDriver.h"

namespace sim {

const GUID UsbInterfaceClass = {0xD52D27E3, 0xCF76, 0x25EB, {0x72, 0xEA, 0x59, 0x6F, 0x22, 0x34, 0xC0, 0xE1}};

template class DeviceBus<UsbCard, UsbCardConfig, detail::UsbDriver>;

std::string detail::UsbDriver::InstanceId(const UsbCardConfig& config, unsigned instance) {
  return "usb#vid_" + Hex4(config.vendorId) + "&pid_" + Hex4(config.productId) + "#sim" + std::to_string(instance);
}

namespace {

// The machine as it comes: one card, present before any library of the
// process starts up.
[[maybe_unused]] const bool kDefaultSetPresent = [] {
  UsbBus::Add({.productId = 0x8080});
  return true;
}();

}  // namespace

}  // namespace sim
