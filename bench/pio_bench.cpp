// The cost of one register read through the whole road: the export, the
// driver call, the stand-in's DeviceIoControl and the simulated driver,
// against the simulated register read called directly (the floor).
#include "Ratio.h"
#include "sim/AnalogBoard.h"
#include "veyra.h"

namespace {

constexpr uint32_t kClockRate = 0x0C;

void PIO_In32_ThroughExport(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(PIO_In32(0, kClockRate));
  }
}
BENCHMARK(PIO_In32_ThroughExport);

void SimRegisterRead_Direct(benchmark::State& state) {
  const sim::AnalogBoard& board = sim::AnalogBus::Board(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(board.Register(kClockRate, 4));
  }
}
BENCHMARK(SimRegisterRead_Direct);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv, {{"PIO_In32_ThroughExport", "SimRegisterRead_Direct"}});
}
