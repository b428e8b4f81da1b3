// The analog board's four outputs: the commands of the DACCommand register,
// decoded, and the state they leave each output in. Part of the hardware
// model, which serialises every access.
#pragma once

#include <array>
#include <cstdint>

#include "sim/analog/AnalogBoard.h"

namespace sim::detail {

class AnalogOutputs {
 public:
  // One write of DACCommand, of `width` bytes.
  void Command(unsigned width, uint32_t word);
  DacOutputState Output(unsigned ch) const { return outputs_.at(ch); }
  uint32_t Refused() const { return refused_; }

 private:
  // False for a word that is no command; nothing has changed then.
  bool Apply(uint32_t word);

  std::array<DacOutputState, 4> outputs_{};
  uint32_t refused_ = 0;
};

}  // namespace sim::detail
