// Stands for Logger's form in a benchmark: drops the log lines the threads
// post, and hands each queue depth the writer reports to Depth.
#pragma once

#include <cstdint>
#include <string>

#include "logger/Messages.h"

namespace bench {

class FormStandIn : public logger::TMessageTarget {
 public:
  bool Post(uint32_t Msg, intptr_t LParam) final {
    if (Msg == logger::WM_LOGLINE) {
      delete reinterpret_cast<std::string*>(LParam);
    } else {
      Depth(LParam);
    }
    return true;
  }

 protected:
  virtual void Depth(intptr_t Buffers) = 0;
};

}  // namespace bench
