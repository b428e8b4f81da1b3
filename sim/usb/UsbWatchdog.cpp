// The card's request family 0x40: the watchdog timer with its configuration
// block, status record and event packet on endpoint 0x82, the analog
// inputs' enable and the speaker.
#include "sim/usb/UsbCardModel.h"

#include "platform/devices/Clock.h"

#include <algorithm>

namespace sim::detail {

namespace {

// Expire queues its event packet for this endpoint.
constexpr uint8_t kEventEndpoint = 0x82;
// wIndex of the family's functions.
constexpr uint16_t kConfigFunction = 0;
// Set-timeout, analog enable and speaker functions take wValue as their argument; the others need
// wValue 0.
constexpr uint16_t kSetTimeout = 'T';
constexpr uint16_t kPet = 'P';
constexpr uint16_t kStart = 'R';
constexpr uint16_t kStop = 'D';
constexpr uint16_t kArm = 'i';
// Both wIndex values enable or disable the analog inputs the same way.
constexpr uint16_t kAnalogEnable = 1;
constexpr uint16_t kAnalogEnableToo = 0xFF01;
constexpr uint16_t kSpeakerOff = 0x8000;
constexpr uint16_t kSpeakerOn = 0x8001;

// Status record layout: the configuration block at the start, the temperature word in bytes 15–16
// low byte first, and the status in byte 17.
constexpr size_t kStatusRecordSize = 23;
constexpr size_t kResetDurationByte = 5;
// Status bits: a running, armed watchdog reports 3, and a fired one that was stopped reports 4.
constexpr uint8_t kRunning = 1, kArmed = 2, kFired = 4;

}  // namespace

uint8_t UsbCardModel::WatchdogStatus() const {
  return static_cast<uint8_t>((watchdog_.running ? kRunning : 0) | (watchdog_.armed ? kArmed : 0) |
                              (watchdog_.fired ? kFired : 0));
}

std::optional<int64_t> UsbCardModel::NextExpiry() const {
  // A stopped watchdog, or one with a zero timeout, has no deadline.
  if (!watchdog_.running || watchdog_.timeoutSeconds == 0) return std::nullopt;
  return watchdog_.deadline;
}

void UsbCardModel::RestartCountdown(int64_t ticks) {
  // The deadline is counted in clock ticks: a 10-second timeout sets it to ticks + 10 ×
  // kFrequency.
  watchdog_.deadline = ticks + int64_t{watchdog_.timeoutSeconds} * winsim::clock::kFrequency;
}

void UsbCardModel::Expire(int64_t ticks) {
  watchdog_.fired = true;
  watchdogEvents_.push_back({.kind = UsbWatchdogEvent::Kind::Fired, .ticks = ticks});
  const uint16_t timestamp = TimestampAt(ticks);
  // The status is taken after fired is set, so the packet's second byte always has bit 4 set.
  outbox_.emplace_back(kEventEndpoint, std::vector<uint8_t>{5, WatchdogStatus(), static_cast<uint8_t>(timestamp),
                                                            static_cast<uint8_t>(timestamp >> 8), 0});
  if (watchdog_.armed) {
    // The host was told; it gets one more timeout to stop, pet or extend
    // the watchdog before the machine is reset.
    watchdog_.armed = false;
    RestartCountdown(ticks);
    return;
  }
  // An expiry that was not armed stops the watchdog; a machine reset is logged only when
  // configuration byte 5 is nonzero.
  watchdog_.running = false;
  const uint8_t seconds = watchdog_.config[kResetDurationByte];
  if (seconds != 0)
    watchdogEvents_.push_back({.kind = UsbWatchdogEvent::Kind::MachineReset, .ticks = ticks, .resetSeconds = seconds});
}

std::optional<std::vector<uint8_t>> UsbCardModel::WatchdogIn(const TransferHeader& s) const {
  // Only the configuration function with wValue 0 can be read; any other IN request stalls.
  if (s.wIndex != kConfigFunction || s.wValue != 0) return std::nullopt;
  std::vector<uint8_t> record(kStatusRecordSize, 0);
  std::copy(watchdog_.config.begin(), watchdog_.config.end(), record.begin());
  const uint16_t temperature = analogWords_[TemperatureWord];
  record[15] = static_cast<uint8_t>(temperature);
  record[16] = static_cast<uint8_t>(temperature >> 8);
  record[17] = WatchdogStatus();
  return record;
}

bool UsbCardModel::WatchdogOut(const TransferHeader& s, std::span<const uint8_t> data) {
  if (s.wIndex == kConfigFunction && s.wValue == 0) {
    // A write of 1 up to config.size() bytes overwrites only that prefix of the block.
    if (data.empty() || data.size() > watchdog_.config.size()) return false;
    std::copy(data.begin(), data.end(), watchdog_.config.begin());
    return true;
  }
  // Every other function takes no data stage.
  if (!data.empty()) return false;
  switch (s.wIndex) {
    case kSetTimeout:
      watchdog_.timeoutSeconds = s.wValue;
      if (watchdog_.running) RestartCountdown(Now());
      return true;
    case kAnalogEnable:
    case kAnalogEnableToo:
      // Any wValue other than 0 or 1 is refused.
      if (s.wValue > 1) return false;
      analogEnabled_ = s.wValue == 1;
      return true;
    case kSpeakerOff:
    case kSpeakerOn:
      // The speaker sounds only for kSpeakerOn with a nonzero wValue; the frequency keeps wValue
      // either way.
      speaker_ = {.on = s.wIndex == kSpeakerOn && s.wValue != 0, .frequency = s.wValue};
      return true;
    default:
      break;
  }
  if (s.wValue != 0) return false;
  switch (s.wIndex) {
    case kPet:
      // A pet of a stopped watchdog succeeds and changes nothing.
      if (watchdog_.running) RestartCountdown(Now());
      return true;
    case kStart:
      watchdog_.running = true;
      // A start clears fired and counts from now, but keeps armed as it was.
      watchdog_.fired = false;
      RestartCountdown(Now());
      return true;
    case kStop:
      // A stop leaves the deadline in place, but NextExpiry ignores it while the watchdog is not
      // running.
      watchdog_.running = false;
      return true;
    case kArm:
      watchdog_.armed = true;
      return true;
    default:
      return false;
  }
}

UsbWatchdogState UsbCardModel::Watchdog() const {
  return {.running = watchdog_.running,
          .armed = watchdog_.armed,
          .timeoutSeconds = watchdog_.timeoutSeconds,
          .config = watchdog_.config,
          .status = WatchdogStatus()};
}

}  // namespace sim::detail
