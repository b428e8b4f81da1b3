// The USB card's hardware as its driver reaches it through endpoint 0: the
// device descriptor, string descriptor 2 with the product name, the EEPROM
// that holds the serial number, the controller CPU's reset register, and
// the board's functions: digital lines (UsbDigitalLines.cpp) and the
// watchdog, analog enable and speaker (UsbWatchdog.cpp). The board runs on
// the simulator's clock, settled lazily: every use first brings it up to
// Now(). Packets it sends wait in an outbox for the driver to take.
// Not thread-safe: the driver guards it with its lock.
#pragma once

#include "sim/usb/UsbCard.h"

#include <cstdint>
#include <array>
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
  std::optional<std::vector<uint8_t>> ControlIn(const TransferHeader& setup);
  // Carries an OUT request out; false when the card stalls.
  bool ControlOut(const TransferHeader& setup, std::span<const uint8_t> data);

  void SetName(const std::u16string& name);
  // Throw std::out_of_range for bytes beyond the EEPROM.
  std::vector<uint8_t> Eeprom(uint16_t address, size_t count) const;
  void SetEeprom(uint16_t address, const std::vector<uint8_t>& bytes);
  bool CpuInReset() const { return cpuInReset_; }
  uint32_t CpuRestarts() const { return cpuRestarts_; }

  // Everything due by Now() happens, in the order of its ticks.
  void Settle();
  // Whether the board changes by itself as time passes (a running watchdog,
  // an input waiting out its debounce): the clock must then step it.
  bool NeedsSteps() const;
  // Packets sent since the last call, oldest first: {endpoint, bytes}.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> TakePackets();

  // Board state for the test; callers settle first.
  void SetInputs(uint8_t levels);
  uint8_t Inputs() const;
  std::array<uint8_t, 2> Latches() const { return {rose_, fell_}; }
  std::array<uint8_t, 8> Debounce() const;
  uint16_t Timestamp() const { return TimestampAt(Now()); }
  uint8_t Outputs() const { return outputs_; }
  UsbPwmSetting Pwm(uint8_t channel) const { return pwm_[channel]; }
  void SetAnalogWord(unsigned index, uint16_t word);
  bool AnalogInputsEnabled() const { return analogEnabled_; }
  UsbSpeaker Speaker() const { return speaker_; }
  UsbWatchdogState Watchdog() const;
  std::vector<UsbWatchdogEvent> WatchdogEvents() const { return watchdogEvents_; }

 private:
  // An input line: the level on it, the level the board took, and since when
  // the line has differed from it.
  struct Line {
    bool level = false;
    bool taken = false;
    int64_t since = 0;
    uint8_t debounceMs = 0;
  };
  struct WatchdogTimer {
    bool running = false;
    bool armed = false;
    bool fired = false;
    uint16_t timeoutSeconds = UsbWatchdogPowerOnTimeout;
    int64_t deadline = 0;  // while running with a timeout
    std::array<uint8_t, 14> config = UsbWatchdogPowerOnConfig;
  };

  static int64_t Now();
  std::vector<uint8_t> NameDescriptor() const;

  // Request families of the board's functions.
  std::optional<std::vector<uint8_t>> DigitalIn(const TransferHeader& setup);
  bool DigitalOut(const TransferHeader& setup, std::span<const uint8_t> data);
  std::optional<std::vector<uint8_t>> WatchdogIn(const TransferHeader& setup) const;
  bool WatchdogOut(const TransferHeader& setup, std::span<const uint8_t> data);

  // Digital lines (UsbDigitalLines.cpp).
  uint16_t TimestampAt(int64_t ticks) const;
  // The tick at which the next input is taken, or none.
  std::optional<int64_t> NextInputDue() const;
  // Takes every input due at `ticks`; one change-of-state packet for them.
  void TakeInputs(int64_t ticks);
  // The input status record at `ticks`; `changed` goes into byte 5.
  std::vector<uint8_t> StatusRecord(int64_t ticks, uint8_t changed) const;

  // Watchdog (UsbWatchdog.cpp).
  uint8_t WatchdogStatus() const;
  std::optional<int64_t> NextExpiry() const;
  void RestartCountdown(int64_t ticks);
  void Expire(int64_t ticks);

  const uint16_t vendorId_;
  const uint16_t productId_;
  const uint16_t releaseNumber_;
  std::u16string name_;
  std::vector<uint8_t> eeprom_;
  bool cpuInReset_ = false;
  uint32_t cpuRestarts_ = 0;

  const int64_t powerOn_;
  std::array<Line, 8> lines_{};
  uint8_t rose_ = 0;
  uint8_t fell_ = 0;
  uint8_t outputs_ = 0;
  std::array<UsbPwmSetting, 256> pwm_{};
  std::array<uint16_t, AnalogWordCount> analogWords_{};
  bool analogEnabled_ = false;
  UsbSpeaker speaker_{};
  uint16_t cosPackets_ = 0;
  WatchdogTimer watchdog_{};
  std::vector<UsbWatchdogEvent> watchdogEvents_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> outbox_;
};

}  // namespace sim::detail
