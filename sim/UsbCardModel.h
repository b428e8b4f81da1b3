// The USB card's hardware as its driver reaches it through endpoint 0: the
// device descriptor, string descriptor 2 with the product name, the EEPROM
// that holds the serial number, and the controller CPU's reset register.
// Not thread-safe: the driver guards it with its lock.
#pragma once

#include "UsbCard.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::detail {

class UsbCardModel {
 public:
  static constexpr size_t EepromSize = 8 * 1024;
  static constexpr uint16_t SerialNumberAddress = 0x1DF8;
  // A string descriptor's length is its first byte: 2 + 2 x characters must
  // stay below 256, so a longer name is cut to its first 126 UTF-16 units.
  static constexpr size_t MaxNameUnits = 126;

  explicit UsbCardModel(const UsbCardConfig& config);

  std::vector<uint8_t> DeviceDescriptor() const;
  // Control transfers, by their setup packet (the header's first five
  // fields). The card's whole answer to an IN request (the driver cuts it to
  // wLength), or nullopt when the card stalls.
  std::optional<std::vector<uint8_t>> ControlIn(const TransferHeader& setup) const;
  // Carries an OUT request out; false when the card stalls.
  bool ControlOut(const TransferHeader& setup, std::span<const uint8_t> data);

  void SetName(const std::u16string& name);
  // Throw std::out_of_range for bytes beyond the EEPROM.
  std::vector<uint8_t> Eeprom(uint16_t address, size_t count) const;
  void SetEeprom(uint16_t address, const std::vector<uint8_t>& bytes);
  bool CpuInReset() const { return cpuInReset_; }
  uint32_t CpuRestarts() const { return cpuRestarts_; }

 private:
  std::vector<uint8_t> NameDescriptor() const;

  const uint16_t vendorId_;
  const uint16_t productId_;
  const uint16_t releaseNumber_;
  std::u16string name_;
  std::vector<uint8_t> eeprom_;
  bool cpuInReset_ = false;
  uint32_t cpuRestarts_ = 0;
};

}  // namespace sim::detail
