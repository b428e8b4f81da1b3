/*
 * Models the card's endpoint-0 hardware: the device and name descriptors, an EEPROM with the
 * serial number written into it at construction, and the controller CPU's reset bit. ControlIn and
 * ControlOut send the two vendor function families to DigitalIn/Out and WatchdogIn/Out, calling
 * Settle first, and answer the fixed requests themselves. A request that matches nothing returns
 * nullopt or false, which stands for a stall. Settle replays input takes and watchdog expiries in
 * tick order, and the packets they produce wait in the outbox until TakePackets hands them over.
 */
#include "sim/usb/UsbCardModel.h"

#include "platform/devices/Clock.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sim::detail {

namespace {

// Requests the card knows on endpoint 0.
constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint16_t kDeviceDescriptor = 0x0100;
constexpr uint16_t kNameDescriptor = 0x0302;  // string descriptor, index 2
constexpr uint8_t kEepromRead = 0xA2;
constexpr uint8_t kCpuControl = 0xA0;
constexpr uint16_t kCpuControlRegister = 0xE600;
// The families of the board's functions; wIndex picks the function.
constexpr uint8_t kDigitalFamily = 0x10;
constexpr uint8_t kWatchdogFamily = 0x40;

void PutLE16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Requires wIndex 0, so a descriptor or CPU-control request with any other wIndex falls through
// and stalls.
bool Is(const TransferHeader& s, uint8_t type, uint8_t request, uint16_t value) {
  return s.bmRequestType == type && s.bRequest == request && s.wValue == value && s.wIndex == 0;
}

}  // namespace

UsbCardModel::UsbCardModel(const UsbCardConfig& config)
    : vendorId_(config.vendorId),
      productId_(config.productId),
      releaseNumber_(config.releaseNumber),
      eeprom_(EepromSize, 0),
      powerOn_(Now()) {
  SetName(config.name);
  // Byte i holds bits 8i to 8i+7, so the default serial 0x12345678 puts 0x78 at 0x1DF8 and 0x12 at
  // 0x1DFB, with the upper four bytes zero.
  for (unsigned i = 0; i < 8; ++i)
    eeprom_[SerialNumberAddress + i] = static_cast<uint8_t>(config.serialNumber >> (8 * i));
}

std::vector<uint8_t> UsbCardModel::DeviceDescriptor() const {
  std::vector<uint8_t> d{18, 1};
  PutLE16(d, 0x0200);                         // bcdUSB
  d.insert(d.end(), {0xFF, 0xFF, 0xFF, 64});  // vendor-specific class, subclass, protocol; EP0 packet size
  PutLE16(d, vendorId_);
  PutLE16(d, productId_);
  PutLE16(d, releaseNumber_);
  d.insert(d.end(), {1, 2, 3, 1});  // manufacturer, product and serial strings; one configuration
  return d;
}

std::vector<uint8_t> UsbCardModel::NameDescriptor() const {
  // SetName's 126-unit cap keeps this byte at most 2 + 252 = 254; the default 29-unit name gives
  // 60.
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * name_.size()), 3};
  for (char16_t unit : name_) PutLE16(d, unit);
  return d;
}

int64_t UsbCardModel::Now() { return winsim::clock::Now(); }

std::optional<std::vector<uint8_t>> UsbCardModel::ControlIn(const TransferHeader& s) {
  // The families match on type and request alone, so DigitalIn and WatchdogIn check wValue and
  // wIndex themselves; settling first makes the reply include every input take and expiry due by
  // now.
  if (s.bmRequestType == kVendorIn && s.bRequest == kDigitalFamily) {
    Settle();
    return DigitalIn(s);
  }
  if (s.bmRequestType == kVendorIn && s.bRequest == kWatchdogFamily) {
    Settle();
    return WatchdogIn(s);
  }
  if (Is(s, kStandardIn, kGetDescriptor, kDeviceDescriptor)) return DeviceDescriptor();
  if (Is(s, kVendorIn, kGetDescriptor, kNameDescriptor)) return NameDescriptor();
  // The size_t sum keeps wValue + wLength from wrapping at 16 bits: address 0x1FF0 with 16 bytes
  // ends exactly at 8192 and is served, 17 bytes stall.
  if (s.bmRequestType == kVendorIn && s.bRequest == kEepromRead && s.wIndex == 0 &&
      size_t{s.wValue} + s.wLength <= EepromSize) {
    return std::vector<uint8_t>(eeprom_.begin() + s.wValue, eeprom_.begin() + s.wValue + s.wLength);
  }
  return std::nullopt;
}

bool UsbCardModel::ControlOut(const TransferHeader& s, std::span<const uint8_t> data) {
  if (s.bmRequestType == kVendorOut && s.bRequest == kDigitalFamily) {
    Settle();
    return DigitalOut(s, data);
  }
  if (s.bmRequestType == kVendorOut && s.bRequest == kWatchdogFamily) {
    Settle();
    return WatchdogOut(s, data);
  }
  // Any data stage other than exactly one byte stalls.
  if (Is(s, kVendorOut, kCpuControl, kCpuControlRegister) && data.size() == 1) {
    const bool reset = (data[0] & 1) != 0;
    // Only a change from held to running counts, so writing 0 twice adds one restart, and writing
    // 0 at power-on adds none.
    if (cpuInReset_ && !reset) ++cpuRestarts_;
    cpuInReset_ = reset;
    return true;
  }
  return false;
}

void UsbCardModel::SetName(const std::u16string& name) { name_ = name.substr(0, MaxNameUnits); }

std::vector<uint8_t> UsbCardModel::Eeprom(uint16_t address, size_t count) const {
  if (address + count > EepromSize) throw std::out_of_range("beyond the EEPROM");
  return {eeprom_.begin() + address, eeprom_.begin() + address + count};
}

void UsbCardModel::SetEeprom(uint16_t address, const std::vector<uint8_t>& bytes) {
  if (address + bytes.size() > EepromSize) throw std::out_of_range("beyond the EEPROM");
  std::copy(bytes.begin(), bytes.end(), eeprom_.begin() + address);
}

void UsbCardModel::Settle() {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  const int64_t now = Now();
  for (;;) {
    const int64_t input = NextInputDue().value_or(kNever);
    const int64_t expiry = NextExpiry().value_or(kNever);
    // With nothing due, both are kNever and the loop ends; otherwise each pass handles exactly one
    // take or expiry and looks again, since an expiry can schedule the next one.
    if (std::min(input, expiry) > now) return;
    // At one tick the inputs are taken before the watchdog expires, so that
    // each packet reports the board as it was at its own moment.
    if (input <= expiry) {
      TakeInputs(input);
    } else {
      Expire(expiry);
    }
  }
}

bool UsbCardModel::NeedsSteps() const { return NextInputDue() || NextExpiry(); }

std::vector<std::pair<uint8_t, std::vector<uint8_t>>> UsbCardModel::TakePackets() {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> packets;
  // Swapping leaves the outbox empty, so each packet is handed out exactly once.
  packets.swap(outbox_);
  return packets;
}

}  // namespace sim::detail
