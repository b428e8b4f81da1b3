// The simulated DMA path as Logger reads it: one overlapped IoctlDMAPiongIn of
// a 3,840-byte buffer (TransferSize 0xF00, 16 channels) through the stand-in
// and the simulated driver, completed with GetOverlappedResult, with the
// board's stream paced by the reads so that the simulator alone sets the
// pace. Measured against one register read through the same road (the cost
// of a request that moves no data), in the same run:
//   - constant inputs (each buffer a copy of whole scans);
//   - the counting pattern (each word made with its place in the stream);
//   - the data fed by the program (FeedDma), the way tests fed it before
//     the board had a stream of its own.
#include <vector>

#include "bench/Ratio.h"
#include "boards/AnalogFormat.h"
#include "platform/posix/WinSim.h"
#include "sim/analog/AnalogBoard.h"

namespace {

using namespace boards;

constexpr uint32_t kTransferSize = 0xF00;

// A board on the newer 32-bit layout, whose start words run no sequencer,
// so that no clocked conversion shares the measurement.
class Board {
 public:
  Board() {
    sim::AnalogBus::Reset();
    board_ = &sim::AnalogBus::Add({.deviceId = 0x805A, .registerMapId = 0x00010000});
    handle_ = CreateFileW(winsim::AsWide(board_->Config().path), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Board() {
    Dma(DmaControlStop);
    CloseHandle(ov_.hEvent);
    CloseHandle(handle_);
    sim::AnalogBus::Reset();
  }
  sim::AnalogBoard& Sim() { return *board_; }

  bool Write(uint16_t offset, uint32_t value) {
    const uint8_t record[8] = {uint8_t(offset), uint8_t(offset >> 8), 1, 4, uint8_t(value), uint8_t(value >> 8),
                               uint8_t(value >> 16), uint8_t(value >> 24)};
    uint8_t out[8];
    DWORD n = 0;
    return DeviceIoControl(handle_, sim::IoctlWriteRegister, const_cast<uint8_t*>(record), 8, out, 8, &n, nullptr);
  }
  uint32_t Read(uint16_t offset) {
    const uint8_t record[8] = {uint8_t(offset), uint8_t(offset >> 8), 1, 4, 0, 0, 0, 0};
    uint8_t out[8] = {};
    DWORD n = 0;
    DeviceIoControl(handle_, sim::IoctlReadRegister, const_cast<uint8_t*>(record), 8, out, 8, &n, nullptr);
    return out[4] | out[5] << 8 | out[6] << 16 | uint32_t(out[7]) << 24;
  }
  void Dma(uint8_t control) {
    DWORD n = 0;
    DeviceIoControl(handle_, sim::IoctlDMAPiongControl, &control, 1, nullptr, 0, &n, nullptr);
  }
  // Logger's set-up and start words for 16 single-ended channels.
  bool Start() {
    Dma(DmaControlStart);
    const uint16_t word = ControlWord(16, false);
    return Write(regTransferSize, kTransferSize) && Write(regRunControl, RunControlStart) &&
           Write(SequencerRegister(regSequencerControl, 1), StartWord32(1, word)) &&
           Write(SequencerRegister(regSequencerControl, 0), StartWord32(0, word));
  }
  // One buffer as Logger's reader takes it; false unless all of it came.
  bool ReadBuffer(std::vector<uint8_t>& buffer, const std::vector<uint32_t>* feed = nullptr) {
    DWORD n = 0;
    if (!DeviceIoControl(handle_, sim::IoctlDMAPiongIn, nullptr, 0, buffer.data(), kTransferSize, &n, &ov_) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    if (feed) board_->FeedDma(*feed);
    return GetOverlappedResult(handle_, &ov_, &n, TRUE) && n == kTransferSize;
  }

 private:
  sim::AnalogBoard* board_;
  HANDLE handle_;
  OVERLAPPED ov_{};
};

void DmaBuffer(benchmark::State& state, bool counting) {
  Board board;
  board.Sim().SetDmaPace(sim::DmaPace::OnRead);
  board.Sim().SetDmaCountingPattern(counting);
  if (!board.Start()) state.SkipWithError("the board refused its start words");
  std::vector<uint8_t> buffer(kTransferSize);
  for (auto _ : state) {
    if (!board.ReadBuffer(buffer)) {
      state.SkipWithError("a buffer came short");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTransferSize);
}

void DmaBuffer_ReadPaced(benchmark::State& state) { DmaBuffer(state, false); }
BENCHMARK(DmaBuffer_ReadPaced);

void DmaBuffer_ReadPacedCounting(benchmark::State& state) { DmaBuffer(state, true); }
BENCHMARK(DmaBuffer_ReadPacedCounting);

void DmaBuffer_Fed(benchmark::State& state) {
  Board board;
  board.Dma(DmaControlStart);
  board.Write(regTransferSize, kTransferSize);
  const std::vector<uint32_t> words(kTransferSize / 4, 0x00012345);
  std::vector<uint8_t> buffer(kTransferSize);
  for (auto _ : state) {
    if (!board.ReadBuffer(buffer, &words)) {
      state.SkipWithError("a buffer came short");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTransferSize);
}
BENCHMARK(DmaBuffer_Fed);

void RegisterRead_SameRoad(benchmark::State& state) {
  Board board;
  for (auto _ : state) benchmark::DoNotOptimize(board.Read(regClockRate));
}
BENCHMARK(RegisterRead_SameRoad);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"DmaBuffer_ReadPaced", "RegisterRead_SameRoad"},
                               {"DmaBuffer_ReadPacedCounting", "RegisterRead_SameRoad"},
                               {"DmaBuffer_Fed", "RegisterRead_SameRoad"}});
}
