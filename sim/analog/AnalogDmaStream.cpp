// The board's DMA ping-pong stream: scans of both sequencers made while the
// DMA is started and the board's start condition holds, paced by the clock
// or by the reads, held for the reads up to two buffers beyond them.
#include "sim/analog/AnalogBoardModel.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim::detail {

namespace {

// The words are copied to the reads as the bytes they are in memory, which
// is the board's order (little-endian) on every machine the simulator runs on.
static_assert(std::endian::native == std::endian::little);

// RunControl bit 4 and SequencerControl(0) bit 16 start the newer 32-bit
// layout's stream; SequencerEnable bit 0 and SequencerControl(0) bit 0 every
// other board's.
constexpr uint32_t kRunControlStart = 0x10;
constexpr uint32_t kControlStart32 = 0x10000;

// The stream holds this many transfers beyond those the pending reads take.
constexpr uint64_t kSpareTransfers = 2;

bool NewerLayout(uint32_t registerMapId) { return registerMapId - 0x10000u <= 0xFFFFu; }

}  // namespace

void BoardModel::SetDmaStarted(bool started) {
  Settle();
  if (started == dma_.started) return;
  dma_.started = started;
  dma_.waiting.Clear();
  if (started) {
    dma_.scan = 0;
    dma_.column = 0;
    dma_.overruns = 0;
  }
  UpdateDmaFlow();
}

void BoardModel::FeedDma(const uint32_t* words, size_t count) {
  Settle();
  if (!dma_.started) return;
  std::memcpy(dma_.waiting.Extend(count * 4), words, count * 4);
}

bool BoardModel::DmaHas(size_t bytes) {
  Settle();
  return dma_.waiting.Size() >= bytes || (dma_.flowing && dma_.pace == DmaPace::OnRead);
}

bool BoardModel::TakeDma(uint8_t* out, size_t bytes) {
  Settle();
  const size_t waiting = dma_.waiting.Size();
  if (waiting < bytes && dma_.flowing && dma_.pace == DmaPace::OnRead) {
    const uint64_t words = (bytes - waiting + 3) / 4;
    ProduceDma(words, words);
  }
  if (dma_.waiting.Size() < bytes) return false;
  dma_.waiting.Take(out, bytes);
  return true;
}

void BoardModel::SetDmaPace(DmaPace pace) {
  Settle();
  dma_.pace = pace;
  // Onto the clock, the scans are timed afresh from now.
  UpdateDmaFlow();
}

void BoardModel::SetDmaCountingPattern(bool on) {
  Settle();
  dma_.counting = on;
}

uint64_t BoardModel::DmaOverruns() {
  Settle();
  return dma_.overruns;
}

bool BoardModel::DmaStartConditionHolds() const {
  const uint32_t control = Cell(RegSequencerControl);
  if (NewerLayout(Cell(RegRegisterMapId))) {
    return (Cell(RegRunControl) & kRunControlStart) && (control & kControlStart32);
  }
  return (Cell(RegSequencerEnable) & 1) && (control & 1);
}

void BoardModel::UpdateDmaFlow() {
  dma_.flowing = dma_.started && DmaStartConditionHolds();
  if (!dma_.flowing || dma_.pace != DmaPace::Clock) {
    dma_.run.reset();
  } else if (!dma_.run) {
    // As a sequencer's run: the divisor in force when the flow starts paces
    // it, and the first scan comes one period later.
    dma_.run = MakeRun(Cell(RegRateDivisor), Now());
  }
}

void BoardModel::SettleDma(int64_t now) {
  Run& run = *dma_.run;
  uint64_t scans = 0;
  while (DueOf(run) <= now) {
    ++scans;
    run.NextPeriod();
  }
  if (scans == 0) return;
  const uint64_t transferSize = TransferSize();
  const uint64_t held = (dma_.readsPending + kSpareTransfers) * transferSize;
  const uint64_t waiting = dma_.waiting.Size();
  const uint64_t room = held > waiting ? (held - waiting) / 4 : 0;
  ProduceDma(scans * ScanColumns(), room);
}

unsigned BoardModel::ScanColumns() const {
  // The channel field and input mode of sequencer 0's control word give both
  // sequencers' channel count, decoded as a clocked run decodes them.
  const uint32_t control = Cell(RegSequencerControl);
  const bool singleEnded = control & 0x800;
  return 2 * ((singleEnded ? (control >> 12) & 7 : (control >> 13) & 3) + 1);
}

void BoardModel::BuildScan(unsigned columns) {
  const bool singleEnded = Cell(RegSequencerControl) & 0x800;
  dma_.scanWords.resize(columns);
  for (unsigned column = 0; column < columns; ++column) {
    const unsigned s = column % 2;
    const unsigned channel = column / 2;
    const unsigned range = (Cell(RegChannelRanges + 4 * s) >> (4 * channel)) & 7;
    const Sequencer& sq = seq_[s];
    const uint16_t count =
        dma_.counting ? 0 : CountFromVolts(singleEnded ? sq.volts[channel] : sq.differentialVolts[channel], range);
    dma_.scanWords[column] = count | range << 16 | channel << 20;
  }
}

void BoardModel::ProduceDma(uint64_t words, uint64_t room) {
  const unsigned columns = ScanColumns();
  // A smaller scan than the one in progress starts the next scan.
  if (dma_.column >= columns) {
    ++dma_.scan;
    dma_.column = 0;
  }
  BuildScan(columns);
  const uint64_t kept = std::min(words, room);
  uint8_t* out = dma_.waiting.Extend(kept * 4);
  // Whole runs of a scan at a time: a copy of the scan's words, or under the
  // counting pattern the words with each one's place in the stream added.
  uint64_t serial = dma_.scan * columns + dma_.column;
  unsigned column = dma_.column;
  uint32_t counted[16];
  for (uint64_t left = kept; left > 0;) {
    const unsigned run = static_cast<unsigned>(std::min<uint64_t>(left, columns - column));
    const uint32_t* from = dma_.scanWords.data() + column;
    if (dma_.counting) {
      for (unsigned i = 0; i < run; ++i) counted[i] = from[i] | static_cast<uint16_t>(serial + i);
      from = counted;
    }
    std::memcpy(out, from, run * 4);
    out += run * 4;
    serial += run;
    left -= run;
    column = (column + run) % columns;
  }
  dma_.overruns += words - kept;
  const uint64_t position = dma_.column + words;
  dma_.scan += position / columns;
  dma_.column = static_cast<unsigned>(position % columns);
}

}  // namespace sim::detail
