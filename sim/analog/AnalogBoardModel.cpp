#include "sim/analog/AnalogBoardModel.h"

#include "platform/devices/Clock.h"

#include <algorithm>
#include <cmath>

namespace sim {

std::optional<RegisterLayout> LayoutOf(uint32_t deviceId, uint32_t registerMapId) {
  // Each family comes in a block of three IDs at four bases; the probed and
  // Brisk families share bases and differ by the low nibble.
  auto inFamily = [deviceId](uint32_t first) {
    for (uint32_t base : {0x0000u, 0x0090u, 0x4000u, 0x4090u}) {
      if (deviceId >= first + base && deviceId <= first + base + 2) return true;
    }
    return false;
  };
  if (deviceId == 0x1100 || inFamily(0x8258)) return RegisterLayout::Qel16;
  if (inFamily(0x8058)) {
    // The newer layout announces itself with 1 in the upper half of RegisterMapId.
    return registerMapId - 0x10000u <= 0xFFFFu ? RegisterLayout::Pelmar32 : RegisterLayout::Qel16;
  }
  if (inFamily(0x805C)) return RegisterLayout::Brisk32;
  return std::nullopt;
}

namespace detail {

namespace {

constexpr uint32_t NoSampleWord = 0x80000000;
constexpr uint32_t IdleControlWord = 0xFCEE;

// Volts per count of each range index; index 6 is no range and converts to 0.
constexpr std::array<double, 8> kVoltsPerCount{0.00075,      0.0003125,     0.00015625, 0.000078125,
                                                0.0000390625, 0.00001953125, 0.0,        0.000625};

}  // namespace

uint32_t WidthMask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

uint16_t CountFromVolts(double volts, unsigned range) {
  long count = 0;
  if (kVoltsPerCount[range] != 0.0 && !std::isnan(volts)) {
    count = std::lround(std::clamp(volts / kVoltsPerCount[range], -32768.0, 32767.0));
  }
  return static_cast<uint16_t>(count);
}

int64_t ConversionTicks(int64_t frequency, uint32_t microseconds) {
  // Exact in integers, halves to even: the rounding the client paces its
  // commands with, so that both agree on the interval to the tick.
  const int64_t n = frequency * microseconds;
  constexpr int64_t d = 1'000'000;
  const int64_t q = n / d;
  const int64_t twice = 2 * (n % d);
  return twice > d || (twice == d && q % 2 != 0) ? q + 1 : q;
}

BoardModel::BoardModel(const AnalogBoardConfig& config, RegisterLayout layout)
    : layout_(layout),
      fifoCapacity_(config.fifoCapacity),
      conversionTicks_(ConversionTicks(winsim::clock::Frequency(), config.conversionTimeUs)),
      clockRate_(config.clockRate),
      irqThreshold_(config.irqThreshold),
      repeatTicks_(ConversionTicks(winsim::clock::Frequency(), config.irqRepeatUs)) {
  cells_[RegClockRate] = config.clockRate;
  cells_[RegRegisterMapId] = config.registerMapId;
  for (uint16_t s = 0; s < 2; ++s) {
    cells_[RegTransferSize + 4 * s] = config.transferSize;
    cells_[RegSequencerControl + 4 * s] = IdleControlWord;
  }
}

int64_t BoardModel::Now() { return winsim::clock::Now(); }

uint32_t BoardModel::Read(uint16_t offset, unsigned width) {
  Settle();
  return ReadSettled(offset, width);
}

void BoardModel::ReadBlock(uint16_t offset, unsigned width, uint32_t* values, size_t count) {
  Settle();
  for (size_t i = 0; i < count; ++i) values[i] = ReadSettled(offset, width);
}

uint32_t BoardModel::ReadSettled(uint16_t offset, unsigned width) {
  for (unsigned s = 0; s < 2; ++s) {
    if (offset == RegFIFOData + 4 * s) {
      auto& fifo = seq_[s].fifo;
      if (fifo.empty()) return NoSampleWord & WidthMask(width);
      uint32_t word = fifo.front();
      fifo.pop_front();
      return word & WidthMask(width);
    }
  }
  return Peek(offset, width);
}

void BoardModel::Write(uint16_t offset, unsigned width, uint32_t value) {
  Settle();
  const uint32_t mask = WidthMask(width);
  value &= mask;
  if (offset == RegBoardReset) {
    // A strobe, not storage: the 16-bit map resets on 0xFF in its 8-bit
    // register, the 32-bit maps on 1.
    if (layout_ == RegisterLayout::Qel16 ? (value & 0xFF) == 0xFF : value == 1) Reset();
    return;
  }
  if (offset == RegClockRate || offset == RegRegisterMapId || IsSequencerRegister(offset, RegFIFOCount)) return;
  if (IsSequencerRegister(offset, RegFIFOData)) {
    if (value == 0) ClearFifo((offset - RegFIFOData) / 4);
    return;
  }
  uint32_t& cell = cells_[offset];
  cell = (cell & ~mask) | value;
  if (offset == RegDACCommand) outputs_.Command(width, value);
  if (IsSequencerRegister(offset, RegSequencerControl) && !(cell & 0x20)) {
    StartConversion((offset - RegSequencerControl) / 4, cell);
  }
  UpdateRuns();
}

uint32_t BoardModel::Peek(uint16_t offset, unsigned width) {
  Settle();
  for (unsigned s = 0; s < 2; ++s) {
    if (offset == RegFIFOCount + 4 * s) return static_cast<uint32_t>(seq_[s].fifo.size()) & WidthMask(width);
    if (offset == RegFIFOData + 4 * s) {
      return (seq_[s].fifo.empty() ? NoSampleWord : seq_[s].fifo.front()) & WidthMask(width);
    }
  }
  if (offset == RegBoardReset) return 0;
  auto it = cells_.find(offset);
  return it == cells_.end() ? 0 : it->second & WidthMask(width);
}

void BoardModel::Poke(uint16_t offset, unsigned width, uint32_t value) {
  if (IsSequencerRegister(offset, RegFIFOCount) || IsSequencerRegister(offset, RegFIFOData)) return;
  Settle();
  const uint32_t mask = WidthMask(width);
  uint32_t& cell = cells_[offset];
  cell = (cell & ~mask) | (value & mask);
  UpdateRuns();
}

std::vector<uint32_t> BoardModel::Fifo(unsigned s) {
  const Sequencer& sequencer = seq_.at(s);
  Settle();
  return {sequencer.fifo.begin(), sequencer.fifo.end()};
}

void BoardModel::PushFifo(unsigned s, const std::vector<uint32_t>& words) {
  Sequencer& sequencer = seq_.at(s);
  Settle();
  for (uint32_t w : words) Push(sequencer, w);
}

void BoardModel::SetChannelVolts(unsigned s, unsigned channel, double volts) { seq_.at(s).volts.at(channel) = volts; }

void BoardModel::SetDifferentialVolts(unsigned s, unsigned input, double volts) {
  seq_.at(s).differentialVolts.at(input) = volts;
}

void BoardModel::ScriptConversions(unsigned s, const std::vector<uint32_t>& words) {
  seq_.at(s).script.insert(seq_.at(s).script.end(), words.begin(), words.end());
}

uint32_t BoardModel::TransferSize() const { return Cell(RegTransferSize); }

uint32_t BoardModel::Cell(uint16_t offset) const {
  auto it = cells_.find(offset);
  return it == cells_.end() ? 0 : it->second;
}

bool BoardModel::Push(Sequencer& sequencer, uint32_t word) {
  // A full FIFO loses what the converter delivers, as the hardware does.
  if (sequencer.fifo.size() >= fifoCapacity_) {
    ++sequencer.overflows;
    return false;
  }
  sequencer.fifo.push_back(word);
  return true;
}

void BoardModel::ClearFifo(unsigned s) {
  seq_[s].fifo.clear();
  seq_[s].overflows = 0;
  seq_[s].inFlight.reset();
  if (s == 0) converting_.reset();
}

void BoardModel::Reset() {
  ClearFifo(0);
  ClearFifo(1);
}

void BoardModel::StartConversion(unsigned s, uint32_t control) {
  uint32_t result = Convert(s, control);
  if (layout_ == RegisterLayout::Qel16) {
    // The 16-bit map's converter is pipelined: a command clocks out the
    // previous command's result while it starts its own conversion.
    Push(seq_[s], seq_[s].inFlight.value_or(StaleWord));
    seq_[s].inFlight = result;
    return;
  }
  // One converter serves both sequencers; a new command restarts it, and
  // the conversion still in progress is lost (Settle already landed a
  // finished one).
  converting_ = Conversion{result, Now()};
}

uint32_t BoardModel::Convert(unsigned s, uint32_t control) {
  const bool singleEnded = control & 0x800;
  const unsigned channel = singleEnded ? (control >> 12) & 7 : (control >> 13) & 3;
  return Sample(s, singleEnded, channel, (control >> 7) & 7, std::nullopt);
}

uint32_t BoardModel::Sample(unsigned s, bool singleEnded, unsigned channel, unsigned range,
                            std::optional<uint16_t> count) {
  const uint32_t serial = ++serial_;
  Sequencer& sq = seq_[s];
  if (!sq.script.empty()) {
    uint32_t word = sq.script.front();
    sq.script.pop_front();
    return word;
  }
  if (!count) count = CountFromVolts(singleEnded ? sq.volts[channel] : sq.differentialVolts[channel], range);
  uint32_t word = *count | range << 16 | channel << 20;
  if (stamping_) word |= (serial & 0xFF) << 23;
  return word;
}

}  // namespace detail
}  // namespace sim
