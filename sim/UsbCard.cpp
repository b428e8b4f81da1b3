// The USB bus: the cards of the simulated machine and the default set.
#include "UsbCard.h"

#include "../platform/devices/Clock.h"
#include "DeviceList.h"
#include "UsbDriver.h"

#include <cstdio>
#include <memory>

namespace sim {

const GUID UsbInterfaceClass = {0xD52D27E3, 0xCF76, 0x25EB, {0x72, 0xEA, 0x59, 0x6F, 0x22, 0x34, 0xC0, 0xE1}};

namespace {

// Never destroyed, so that a card outlives every handle and thread that may
// still use it while the process exits.
detail::DeviceList<detail::UsbDriver>& Cards() {
  static auto* cards = new detail::DeviceList<detail::UsbDriver>;
  return *cards;
}

// ANSI, since the library opens and enumerates the cards by their ANSI paths.
std::string MakePath(uint16_t vendorId, uint16_t productId, unsigned instance) {
  char text[96];
  std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#sim%u#{d52d27e3-cf76-25eb-72ea-596f2234c0e1}",
                vendorId, productId, instance);
  return text;
}

// The machine as it comes: one card, present before any library of the
// process starts up.
[[maybe_unused]] const bool kDefaultSetPresent = [] {
  UsbBus::Add({.productId = 0x8080});
  return true;
}();

// The clock's step: every card on the bus catches up with the clock.
bool StepCards() {
  bool needsSteps = false;
  for (auto& card : Cards().All()) needsSteps = card->Step() || needsSteps;
  return needsSteps;
}

[[maybe_unused]] const bool kCardsStepped = (winsim::clock::AddStepHandler(&StepCards), true);

}  // namespace

void UsbBus::Reset() {
  // Unplugging unregisters each path; done outside the list's lock, since it
  // completes requests and calls into the device layer.
  for (auto& card : Cards().RemoveAll()) card->Unplug(ERROR_DEVICE_NOT_CONNECTED);
}

UsbCard& UsbBus::Add(const UsbCardConfig& config) {
  return Cards().Add([&](unsigned instance) {
    UsbCardConfig full = config;
    if (full.path.empty()) full.path = MakePath(full.vendorId, full.productId, instance);
    auto card = std::make_shared<detail::UsbDriver>(full);
    winsim::RegisterDeviceInterface(UsbInterfaceClass, winsim::Widen(full.path), card);
    return card;
  });
}

size_t UsbBus::Count() { return Cards().Count(); }

UsbCard& UsbBus::Card(size_t index) { return Cards().At(index, "no USB card at this index"); }

}  // namespace sim
