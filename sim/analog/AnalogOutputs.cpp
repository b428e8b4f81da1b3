#include "sim/analog/AnalogOutputs.h"

namespace sim {

namespace {

struct DacRange {
  bool bipolar;
  double span;
};
constexpr DacRange Ranges[5] = {{false, 5.0}, {false, 10.0}, {true, 10.0}, {true, 20.0}, {true, 5.0}};

}  // namespace

double DacOutputState::Volts() const {
  const DacRange& r = Ranges[range];
  const double steps = r.bipolar ? double(count) - 32768.0 : double(count);
  return steps / 65536.0 * r.span;
}

namespace detail {

void AnalogOutputs::Command(unsigned width, uint32_t word) {
  // The register takes a command only as one whole 32-bit word; a narrower
  // write would leave its upper fields as they happen to be.
  if (width != 4 || !Apply(word)) ++refused_;
}

bool AnalogOutputs::Apply(uint32_t word) {
  if (word >> 24 != 0) return false;
  const unsigned command = (word >> 20) & 0xF;
  const unsigned output = (word >> 16) & 0xF;
  const uint16_t value = uint16_t(word);
  const bool one = command == 3 || command == 6;
  const bool all = command == 10 || command == 14;
  if (!one && !all) return false;
  if (one ? output > 3 : output != 0) return false;
  const bool setsRange = command == 6 || command == 14;
  if (setsRange && value > 4) return false;

  for (unsigned ch = 0; ch < 4; ++ch) {
    if (one && ch != output) continue;
    DacOutputState& o = outputs_[ch];
    if (setsRange) {
      o.range = value;
      ++o.rangeSets;
    } else {
      o.count = value;
      ++o.writes;
    }
  }
  return true;
}

}  // namespace detail
}  // namespace sim
