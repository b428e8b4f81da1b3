// The board's clocked acquisition: sequencer runs paced by ClockRate and
// RateDivisor, and the interrupts they raise. Everything here is settled
// lazily from the clock, so in virtual time nothing converts until the test
// advances it.
#include "sim/analog/AnalogBoardModel.h"

#include "platform/devices/Clock.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace sim::detail {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// SequencerControl bits that, with the sequencer's enable bit, make it run.
constexpr uint32_t kRunBits = 0x21;

}  // namespace

void BoardModel::Run::NextPeriod() {
  // k * numerator / denominator for the next k, in quotient and remainder,
  // so that it stays exact however long the run lasts.
  dueWhole += static_cast<int64_t>(periodNumerator / denominator);
  dueRemainder += periodNumerator % denominator;
  if (dueRemainder >= denominator) {
    dueRemainder -= denominator;
    ++dueWhole;
  }
}

void BoardModel::UpdateRuns() {
  const bool wasRunning = AnyRunning();
  const uint32_t enable = Cell(RegSequencerEnable);
  // Read only when a run starts: most writes start nothing.
  std::optional<int64_t> now;
  for (unsigned s = 0; s < 2; ++s) {
    Sequencer& sq = seq_[s];
    const bool runs = (enable >> s & 1) && (Cell(RegSequencerControl + 4 * s) & kRunBits) == kRunBits;
    if (runs == sq.run.has_value()) continue;
    if (!runs) {
      sq.run.reset();
      continue;
    }
    // The divisor in force when the run starts paces the whole run.
    const uint64_t divisor = Cell(RegRateDivisor + 4 * s);
    if (!now) now = Now();
    sq.run = MakeRun(divisor, *now);
  }
  // The periodic interrupt keeps one phase for as long as any sequencer runs.
  if (!wasRunning && AnyRunning()) nextRepeat_ = *now + repeatTicks_;
  UpdateDmaFlow();
}

BoardModel::Run BoardModel::MakeRun(uint64_t divisor, int64_t now) const {
  Run run{.start = now,
          .periodNumerator = clockRate_ == 0 ? 0 : divisor * static_cast<uint64_t>(winsim::clock::Frequency()),
          .denominator = clockRate_ == 0 ? 1 : clockRate_};
  run.NextPeriod();
  return run;
}

int64_t BoardModel::NextDue(const Sequencer& sequencer) const {
  return sequencer.run ? DueOf(*sequencer.run) : kNever;
}

int64_t BoardModel::DueOf(const Run& run) {
  if (run.periodNumerator == 0) return kNever;
  // The first tick at or after the conversion's exact time.
  return run.start + run.dueWhole + (run.dueRemainder != 0 ? 1 : 0);
}

void BoardModel::Settle() {
  // An idle board has nothing due: it spares every register access a read
  // of the clock.
  if (!converting_ && !AnyRunning() && !DmaOnClock()) return;
  const int64_t now = Now();
  // The stream takes no part in the FIFOs or the interrupts, so its scans
  // need no place in the order below.
  if (DmaOnClock()) SettleDma(now);
  for (;;) {
    const int64_t landing = converting_ ? converting_->startTicks + conversionTicks_ : kNever;
    const int64_t due0 = NextDue(seq_[0]);
    const int64_t due1 = NextDue(seq_[1]);
    const int64_t repeat = AnyRunning() && repeatTicks_ > 0 ? nextRepeat_ : kNever;
    const int64_t next = std::min({landing, due0, due1, repeat});
    if (next > now) return;
    // At one tick: a commanded result lands first, then the sequencers
    // convert in order, and the periodic interrupt sees what they delivered.
    if (next == landing) {
      Push(seq_[0], converting_->word);
      converting_.reset();
    } else if (next == due0) {
      ClockedConversion(0);
    } else if (next == due1) {
      ClockedConversion(1);
    } else {
      RepeatInterrupt();
    }
  }
}

void BoardModel::ClockedConversion(unsigned s) {
  Sequencer& sq = seq_[s];
  Run& run = *sq.run;
  // Channel field and ranges are read at each conversion, as the sequencer
  // reads them while it cycles.
  const uint32_t control = Cell(RegSequencerControl + 4 * s);
  const bool singleEnded = control & 0x800;
  const unsigned last = singleEnded ? (control >> 12) & 7 : (control >> 13) & 3;
  const unsigned channel = run.nextChannel > last ? 0 : run.nextChannel;
  run.nextChannel = channel + 1;
  // A range nibble of 8-15 names no range; its low three bits are the index,
  // as in a commanded conversion's control word.
  const unsigned range = (Cell(RegChannelRanges + 4 * s) >> (4 * channel)) & 7;
  std::optional<uint16_t> count;
  if (sq.counting) count = sq.nextCount++;
  const uint32_t word = Sample(s, singleEnded, channel, range, count);
  run.NextPeriod();
  if (Push(sq, word) && irqThreshold_ != 0 && sq.fifo.size() == irqThreshold_) ++interrupts_;
}

void BoardModel::RepeatInterrupt() {
  for (const Sequencer& sq : seq_) {
    if (sq.run && !sq.fifo.empty()) {
      ++interrupts_;
      break;
    }
  }
  nextRepeat_ += repeatTicks_;
}

unsigned BoardModel::TakeInterrupts() {
  const unsigned raised = interrupts_;
  interrupts_ = 0;
  return raised;
}

uint64_t BoardModel::Overflows(unsigned s) {
  const Sequencer& sequencer = seq_.at(s);
  Settle();
  return sequencer.overflows;
}

void BoardModel::SetCountingPattern(unsigned s, bool on) {
  Sequencer& sequencer = seq_.at(s);
  Settle();
  sequencer.counting = on;
  if (on) sequencer.nextCount = 0;
}

uint16_t BoardModel::NextCount(unsigned s) {
  const Sequencer& sequencer = seq_.at(s);
  Settle();
  return sequencer.nextCount;
}

}  // namespace sim::detail
