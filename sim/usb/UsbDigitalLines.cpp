// The card's digital lines: request family 0x10 (inputs with debounce and
// latches, the timestamp, outputs and their readback, the PWM table), the
// input status record that also carries the analog words, and the
// change-of-state packets the inputs send on endpoint 0x88.
#include "sim/usb/UsbCardModel.h"

#include "platform/devices/Clock.h"

#include <algorithm>
#include <stdexcept>

namespace sim::detail {

namespace {

constexpr uint8_t kChangeEndpoint = 0x88;
// wIndex of the family's functions.
constexpr uint16_t kStatusFunction = 0;  // IN: the status record; OUT: the output byte
constexpr uint16_t kOutputFunction = 1;  // IN: output readback; OUT: one output
constexpr uint16_t kPwmFirst = 0x100;    // 0x100..0x1FF: one PWM channel each
constexpr uint16_t kPwmLast = 0x1FF;
constexpr uint16_t kDebounceFunction = 0xFFFF;
// wValue of a status read.
constexpr uint16_t kPeek = 0;
constexpr uint16_t kRead = 1;

constexpr size_t kRecordSize = 27;
constexpr size_t kRoseByte = 7;
constexpr size_t kFellByte = 8;
constexpr int64_t kTicksPerMs = winsim::clock::kFrequency / 1000;

void PutLE16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

uint16_t UsbCardModel::TimestampAt(int64_t ticks) const {
  return static_cast<uint16_t>((ticks - powerOn_) / kTicksPerMs);
}

std::optional<int64_t> UsbCardModel::NextInputDue() const {
  std::optional<int64_t> next;
  for (const Line& line : lines_) {
    if (line.level == line.taken) continue;
    const int64_t due = line.since + line.debounceMs * kTicksPerMs;
    if (!next || due < *next) next = due;
  }
  return next;
}

void UsbCardModel::TakeInputs(int64_t ticks) {
  uint8_t changed = 0;
  for (unsigned n = 0; n < lines_.size(); ++n) {
    Line& line = lines_[n];
    if (line.level == line.taken || line.since + line.debounceMs * kTicksPerMs > ticks) continue;
    line.taken = line.level;
    const auto bit = static_cast<uint8_t>(1u << n);
    changed |= bit;
    (line.level ? rose_ : fell_) |= bit;
  }
  if (changed == 0) return;
  outbox_.emplace_back(kChangeEndpoint, StatusRecord(ticks, changed));
  ++cosPackets_;
}

std::vector<uint8_t> UsbCardModel::StatusRecord(int64_t ticks, uint8_t changed) const {
  std::vector<uint8_t> r(kRecordSize, 0);
  r[0] = kRecordSize;
  PutLE16(r, 2, TimestampAt(ticks));
  r[5] = changed;
  r[6] = Inputs();
  r[kRoseByte] = rose_;
  r[kFellByte] = fell_;
  for (unsigned k = 0; k < AnalogWordCount; ++k) {
    // The analog inputs' converter is off while they are disabled; the two
    // sensors report regardless.
    const bool off = k >= AnalogInputWord0 && !analogEnabled_;
    PutLE16(r, 9 + 2 * k, off ? 0 : analogWords_[k]);
  }
  r[21] = outputs_;
  PutLE16(r, 22, cosPackets_);
  r[24] = static_cast<uint8_t>((analogEnabled_ ? 1 : 0) | (speaker_.on ? 2 : 0));
  r[26] = WatchdogStatus();
  return r;
}

std::optional<std::vector<uint8_t>> UsbCardModel::DigitalIn(const TransferHeader& s) {
  if (s.wIndex == kStatusFunction && (s.wValue == kPeek || s.wValue == kRead)) {
    std::vector<uint8_t> record = StatusRecord(Now(), 0);
    // A read clears the latch bytes its reply carries, so that reading the
    // inputs alone loses no edge.
    if (s.wValue == kRead) {
      if (s.wLength > kRoseByte) rose_ = 0;
      if (s.wLength > kFellByte) fell_ = 0;
    }
    return record;
  }
  if (s.wIndex == kOutputFunction && s.wValue == 0) return std::vector<uint8_t>{2, outputs_};
  return std::nullopt;
}

bool UsbCardModel::DigitalOut(const TransferHeader& s, std::span<const uint8_t> data) {
  if (!data.empty()) return false;
  const auto high = static_cast<uint8_t>(s.wValue >> 8);
  const auto low = static_cast<uint8_t>(s.wValue);
  if (s.wIndex == kStatusFunction) {
    outputs_ = low;
  } else if (s.wIndex == kOutputFunction) {
    if (high >= 8) return false;
    const auto bit = static_cast<uint8_t>(1u << high);
    outputs_ = static_cast<uint8_t>(low != 0 ? outputs_ | bit : outputs_ & ~bit);
  } else if (s.wIndex >= kPwmFirst && s.wIndex <= kPwmLast) {
    pwm_[s.wIndex - kPwmFirst] = {.duty = high, .param = low};
  } else if (s.wIndex == kDebounceFunction) {
    for (unsigned n = 0; n < lines_.size(); ++n)
      if (high >> n & 1) lines_[n].debounceMs = low;
  } else {
    return false;
  }
  return true;
}

void UsbCardModel::SetInputs(uint8_t levels) {
  const int64_t now = Now();
  for (unsigned n = 0; n < lines_.size(); ++n) {
    Line& line = lines_[n];
    const bool level = (levels >> n & 1) != 0;
    if (level == line.level) continue;
    line.level = level;
    line.since = now;
  }
}

uint8_t UsbCardModel::Inputs() const {
  uint8_t byte = 0;
  for (unsigned n = 0; n < lines_.size(); ++n)
    if (lines_[n].taken) byte |= static_cast<uint8_t>(1u << n);
  return byte;
}

std::array<uint8_t, 8> UsbCardModel::Debounce() const {
  std::array<uint8_t, 8> ms{};
  std::transform(lines_.begin(), lines_.end(), ms.begin(), [](const Line& line) { return line.debounceMs; });
  return ms;
}

void UsbCardModel::SetAnalogWord(unsigned index, uint16_t word) {
  if (index >= AnalogWordCount) throw std::out_of_range("the card has six analog words");
  analogWords_[index] = word;
}

}  // namespace sim::detail
