// One Logger run as the Logger benchmarks make it: Logger's reader and
// writer (TDataThread and TLogThread) on the board's DMA stream paced by the
// real clock, from the DMA start to the DMA stop, started and stopped as
// Logger's Go and Stop start and stop the board, writing its file into the
// current directory, which the run empties again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "bench/FormStandIn.h"
#include "boards/AnalogFormat.h"
#include "logger/DataThread.h"
#include "logger/MainUnit.h"
#include "sim/analog/AnalogBoard.h"
#include "veyra.h"

namespace bench::loggerrun {

// The default board set's board on the 32-bit map, which Logger starts with
// three register writes; its start words run no sequencer, so the stream
// alone loads the simulator.
constexpr uint64_t kBoard = 1;
constexpr bool kUses32BitScheme = true;
constexpr uint32_t kClockRate = 10'000'000;
// Logger's defaults: 16 channels at 62,500 Hz (1,000,000 words/s) in
// buffers of 0xF00 bytes.
constexpr uint32_t kDefaultDivisor = 160;
constexpr double kDefaultWordsPerSecond = 16 * 62'500.0;
constexpr uint32_t kDefaultBufferBytes = 0xF00;
constexpr uint16_t kSixteenChannels = boards::ControlWord(16, false);

// Keeps the deepest queue the writer reported.
class DepthWatch : public FormStandIn {
 public:
  std::atomic<intptr_t> Deepest{0};

 protected:
  void Depth(intptr_t Buffers) override {
    intptr_t deepest = Deepest.load();
    while (Buffers > deepest && !Deepest.compare_exchange_weak(deepest, Buffers)) {
    }
  }
};

struct RunOutcome {
  uint32_t bufferBytes = 0;  // as the board took them
  uint64_t dropped = 0;      // words the board dropped for want of a read
  intptr_t deepest = 0;      // the writer's deepest queue, in buffers
  uint64_t bytes = 0;        // written to the file
};

// One run at kClockRate / Divisor scans per second for Length, with buffers
// of BufferBytes.
inline RunOutcome RunLogger(logger::TLogFormat Format, uint32_t BufferBytes, uint32_t Divisor,
                            std::chrono::milliseconds Length) {
  using namespace boards;
  sim::AnalogBoard& board = sim::AnalogBus::At(kBoard);
  logger::SendDmaControl(DmaControlStop, kBoard);
  PIO_Out32(kBoard, regTransferSize, BufferBytes);
  PIO_Out32(kBoard, regRateDivisor, Divisor);
  logger::SendDmaControl(DmaControlStart, kBoard);
  RunOutcome outcome;
  outcome.bufferBytes = PIO_In32(kBoard, regTransferSize);
  const uint64_t droppedBefore = board.DmaOverruns();
  DepthWatch watch;
  {
    logger::TDataThread reader({kBoard, outcome.bufferBytes, Format});
    reader.Wnd = &watch;
    reader.Suffix = std::to_string(Divisor);
    reader.Start();
    reader.WaitUntilReading(10'000);
    logger::WriteStartWords(kBoard, kSixteenChannels, kUses32BitScheme);
    std::this_thread::sleep_for(Length);
    logger::WriteStopWords(kBoard, kUses32BitScheme);
    outcome.dropped = board.DmaOverruns() - droppedBefore;
    logger::SendDmaControl(DmaControlStop, kBoard);
    reader.Terminate();
  }
  outcome.deepest = watch.Deepest.load();
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    outcome.bytes += entry.file_size();
    std::filesystem::remove(entry.path());
  }
  return outcome;
}

}  // namespace bench::loggerrun
