// The cost of one register read through the whole road: the export, the
// driver call, the stand-in's DeviceIoControl and the simulated driver,
// against two floors: the simulated register read called directly, and one
// bare kernel crossing, the unit a request to a real driver is paid in (the
// direct read takes a few nanoseconds, so its ratio swings with every cache
// miss; the crossing is the steadier yardstick).
#include <sys/syscall.h>
#include <unistd.h>

#include "bench/Ratio.h"
#include "boards/AnalogFormat.h"
#include "sim/analog/AnalogBoard.h"
#include "veyra.h"

namespace {

void PIO_In32_ThroughExport(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(PIO_In32(0, boards::regClockRate));
  }
}
BENCHMARK(PIO_In32_ThroughExport);

void SimRegisterRead_Direct(benchmark::State& state) {
  const sim::AnalogBoard& board = sim::AnalogBus::At(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(board.Register(boards::regClockRate, 4));
  }
}
BENCHMARK(SimRegisterRead_Direct);

// A system call that does no work and that the C library does not cache.
void KernelCrossing(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_getppid));
  }
}
BENCHMARK(KernelCrossing);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"PIO_In32_ThroughExport", "SimRegisterRead_Direct"},
                               {"PIO_In32_ThroughExport", "KernelCrossing"}});
}
