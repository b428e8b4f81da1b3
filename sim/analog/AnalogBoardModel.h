// The analog board's hardware: register cells, the two sequencer FIFOs, the
// conversion unit, the clocked acquisition and the DMA stream. No locking
// and no requests: the driver (AnalogDriver) owns one model and serialises
// every access to it.
#pragma once

#include "sim/analog/AnalogBoard.h"
#include "sim/analog/AnalogOutputs.h"
#include "sim/analog/DmaBuffer.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace sim::detail {

// Register offsets. Kept apart from boards/AnalogFormat.h on purpose: the model is the tests' independent side.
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

// The signed count (as its 16 bits) that `volts` converts to on range index
// `range`: round(volts / step), clamped; 0 for range 6 and for NaN.
uint16_t CountFromVolts(double volts, unsigned range);

// Performance-counter ticks of a conversion time, rounded halves to even.
int64_t ConversionTicks(int64_t frequency, uint32_t microseconds);

class BoardModel {
 public:
  BoardModel(const AnalogBoardConfig& config, RegisterLayout layout);

  // A bus access by the driver, with the board's side effects (FIFO pops
  // and clears, resets, conversions).
  uint32_t Read(uint16_t offset, unsigned width);
  // `count` successive reads of one register at one moment of the clock, as
  // one block request makes them.
  void ReadBlock(uint16_t offset, unsigned width, uint32_t* values, size_t count);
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

  // Clocked acquisition (AnalogClockedAcquisition.cpp).
  // Brings the board up to the clock: everything due by now happens, in
  // time order.
  void Step() { Settle(); }
  bool AnyRunning() const { return seq_[0].run || seq_[1].run; }
  // Interrupts the board raised since the last call; the driver delivers them.
  unsigned TakeInterrupts();
  uint64_t Overflows(unsigned s);
  void SetCountingPattern(unsigned s, bool on);
  uint16_t NextCount(unsigned s);

  const AnalogOutputs& Outputs() const { return outputs_; }

  // The DMA stream (AnalogDmaStream.cpp); see "DMA stream" in AnalogBoard.h.
  // The driver starts and stops the DMA, tells how many reads wait (they
  // decide how much the stream may hold before it overruns) and takes the
  // data for each read.
  void SetDmaStarted(bool started);
  bool DmaStarted() const { return dma_.started; }
  void FeedDma(const uint32_t* words, size_t count);
  void SetDmaReadsPending(size_t reads) { dma_.readsPending = reads; }
  // Whether `bytes` can be taken now (read-driven pacing: whether the
  // stream flows or that much waits).
  bool DmaHas(size_t bytes);
  // Moves the oldest `bytes` to `out`, making them first under read-driven
  // pacing; false, and nothing moved, when they are not there.
  bool TakeDma(uint8_t* out, size_t bytes);
  void SetDmaPace(DmaPace pace);
  void SetDmaCountingPattern(bool on);
  uint64_t DmaOverruns();
  // Whether the clock must keep stepping the board: a sequencer runs, or
  // the DMA stream flows on the clock.
  bool NeedsSteps() const { return AnyRunning() || DmaOnClock(); }

 private:
  uint32_t ReadSettled(uint16_t offset, unsigned width);
  // A clocked run of one sequencer. Conversion k (from 1) is due at
  // start + ceil(k * periodTicks): the period is divisor * Frequency /
  // ClockRate ticks, kept as an exact fraction so that no run drifts.
  struct Run {
    int64_t start;
    uint64_t periodNumerator;    // divisor * Frequency; 0: the run never converts
    uint64_t denominator;        // ClockRate
    int64_t dueWhole = 0;        // next conversion: k * numerator / denominator,
    uint64_t dueRemainder = 0;   //   its quotient and remainder
    unsigned nextChannel = 0;
    // Moves the due point on by one period.
    void NextPeriod();
  };
  struct Sequencer {
    std::deque<uint32_t> fifo;
    // 16-bit map: the result that the next command pushes; none after a
    // clear, when the next command pushes StaleWord.
    std::optional<uint32_t> inFlight;
    std::array<double, 8> volts{};
    std::array<double, 4> differentialVolts{};
    std::deque<uint32_t> script;
    std::optional<Run> run;
    uint64_t overflows = 0;       // words lost to a full FIFO since its last clear
    bool counting = false;
    uint16_t nextCount = 0;
  };
  // The DMA ping-pong stream: what waits for the reads, and where the board
  // is in its scans.
  struct DmaStream {
    bool started = false;          // control byte 0x11 received, no 0x10 since
    bool flowing = false;          // started, and the board's start condition holds
    DmaPace pace = DmaPace::Clock;
    bool counting = false;
    std::optional<Run> run;        // clock pace, while flowing: the scans' times
    uint64_t scan = 0;             // the next word's scan and column, since the start
    unsigned column = 0;
    uint64_t overruns = 0;         // words dropped since the start
    size_t readsPending = 0;
    DmaBuffer waiting;
    std::vector<uint32_t> scanWords;  // one scan's words (counts 0 under the counting pattern)
  };
  // 32-bit maps: the conversion the single converter is working on.
  struct Conversion {
    uint32_t word;
    int64_t startTicks;
  };

  static bool IsSequencerRegister(uint16_t offset, uint16_t base) { return offset == base || offset == base + 4; }
  // False when the FIFO was full and the word is lost.
  bool Push(Sequencer& sequencer, uint32_t word);
  uint32_t Cell(uint16_t offset) const;
  void ClearFifo(unsigned s);
  void Reset();
  void StartConversion(unsigned s, uint32_t control);
  // A commanded conversion, with channel and range from the control word.
  uint32_t Convert(unsigned s, uint32_t control);
  // One conversion's word; `count` replaces the count the volts give.
  uint32_t Sample(unsigned s, bool singleEnded, unsigned channel, unsigned range, std::optional<uint16_t> count);
  // Lands the conversion in progress once its time is up, and runs the
  // clocked conversions and interrupts that are due.
  void Settle();
  static int64_t Now();
  // Starts and stops runs as the enable and control registers now say.
  void UpdateRuns();
  int64_t NextDue(const Sequencer& sequencer) const;
  static int64_t DueOf(const Run& run);
  // A run paced by `divisor` that starts now.
  Run MakeRun(uint64_t divisor, int64_t now) const;
  void ClockedConversion(unsigned s);
  // The periodic interrupt: raised while a running sequencer has data waiting.
  void RepeatInterrupt();
  bool DmaOnClock() const { return dma_.run.has_value(); }
  bool DmaStartConditionHolds() const;
  // Starts and stops the stream's flow as the DMA and the registers now say.
  void UpdateDmaFlow();
  // Makes the scans due by `now`.
  void SettleDma(int64_t now);
  // The next `words` words of the stream: the first `room` enter the
  // waiting data, the rest are dropped as overruns.
  void ProduceDma(uint64_t words, uint64_t room);
  // Words per scan: both sequencers' channels, interleaved.
  unsigned ScanColumns() const;
  // Fills scanWords from the control word, ranges and inputs.
  void BuildScan(unsigned columns);

  const RegisterLayout layout_;
  const size_t fifoCapacity_;
  int64_t conversionTicks_;
  std::map<uint16_t, uint32_t> cells_;
  std::array<Sequencer, 2> seq_;
  std::optional<Conversion> converting_;
  uint32_t serial_ = 0;
  bool stamping_ = false;
  const uint32_t clockRate_;
  const size_t irqThreshold_;
  const int64_t repeatTicks_;
  int64_t nextRepeat_ = 0;  // while a sequencer runs
  unsigned interrupts_ = 0;
  AnalogOutputs outputs_;
  DmaStream dma_;
};

}  // namespace sim::detail
