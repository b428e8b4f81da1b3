// The analog board's hardware: register cells, the two sequencer FIFOs and
// the conversion unit. No locking and no requests: the driver
// (AnalogDriver) owns one model and serialises every access to it.
#pragma once

#include "AnalogBoard.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace sim::detail {

// Register offsets.
enum : uint16_t {
  RegBoardReset = 0x00,
  RegSequencerEnable = 0x01,
  RegDACCommand = 0x04,
  RegClockRate = 0x0C,
  RegRateDivisor = 0x10,
  RegChannelRanges = 0x18,
  RegTransferSize = 0x20,
  RegFIFOCount = 0x28,
  RegFIFOData = 0x30,
  RegSequencerControl = 0x38,
  RegRunControl = 0x40,
  RegRegisterMapId = 0x68,
};

uint32_t WidthMask(unsigned width);

// Performance-counter ticks of a conversion time, rounded halves to even.
int64_t ConversionTicks(int64_t frequency, uint32_t microseconds);

class BoardModel {
 public:
  BoardModel(const AnalogBoardConfig& config, RegisterLayout layout);

  // A bus access by the driver, with the board's side effects (FIFO pops
  // and clears, resets, conversions).
  uint32_t Read(uint16_t offset, unsigned width);
  void Write(uint16_t offset, unsigned width, uint32_t value);

  // A test's look at or change of a cell, without side effects.
  uint32_t Peek(uint16_t offset, unsigned width);
  void Poke(uint16_t offset, unsigned width, uint32_t value);

  std::vector<uint32_t> Fifo(unsigned s);
  void PushFifo(unsigned s, const std::vector<uint32_t>& words);

  void SetChannelVolts(unsigned s, unsigned channel, double volts);
  void SetDifferentialVolts(unsigned s, unsigned input, double volts);
  void ScriptConversions(unsigned s, const std::vector<uint32_t>& words);
  void SetSerialStamping(bool on) { stamping_ = on; }
  uint32_t ConversionCount() const { return serial_; }

  uint32_t TransferSize() const;

 private:
  struct Sequencer {
    std::deque<uint32_t> fifo;
    // 16-bit map: the result that the next command pushes; none after a
    // clear, when the next command pushes StaleWord.
    std::optional<uint32_t> inFlight;
    std::array<double, 8> volts{};
    std::array<double, 4> differentialVolts{};
    std::deque<uint32_t> script;
  };
  // 32-bit maps: the conversion the single converter is working on.
  struct Conversion {
    uint32_t word;
    int64_t startTicks;
  };

  static bool IsSequencerRegister(uint16_t offset, uint16_t base) { return offset == base || offset == base + 4; }
  void Push(Sequencer& sequencer, uint32_t word);
  void ClearFifo(unsigned s);
  void Reset();
  void StartConversion(unsigned s, uint32_t control);
  uint32_t Convert(unsigned s, uint32_t control);
  // Lands the conversion in progress once its time is up.
  void Settle();
  static int64_t Now();

  const RegisterLayout layout_;
  const size_t fifoCapacity_;
  int64_t conversionTicks_;
  std::map<uint16_t, uint32_t> cells_;
  std::array<Sequencer, 2> seq_;
  std::optional<Conversion> converting_;
  uint32_t serial_ = 0;
  bool stamping_ = false;
};

}  // namespace sim::detail
