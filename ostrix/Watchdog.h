// The watchdog's configuration and status blocks as the board exchanges
// them with vendor request 0x40.
#pragma once

#include "platform/rtl/Thread.h"

#include <cstdint>

namespace ostrix {

constexpr uint8_t ReqWatchdog = 0x40;

// The configuration block. Byte 2 is the start flag and byte 5 the reset
// duration in whole seconds; the library interprets no other byte.
struct TWDGConfig {
  uint8_t Bytes[14];
};
static_assert(sizeof(TWDGConfig) == 14);

// The status reply: the temperature word at bytes 15-16 (little-endian) and
// the status byte at 17.
struct TWDGStatus {
  uint8_t Bytes[23];
};
static_assert(sizeof(TWDGStatus) == 23);

// The library's defaults, which a block holds before every read so that a
// failed read leaves them in place.
void InitWDGConfig(TWDGConfig& Config);

// The reaction to a card's next watchdog event: waits for it on its own
// device handle, then stops the watchdog or extends it and restarts or
// shuts down the computer, as the card's WDGAction reads after the event.
// Only a successful, unaborted 5-byte event makes it act; an abort, a card
// close, an unplug or the library's detach ends it without action. It
// frees itself when it ends, and ends with exit code 1223.
class TBulkPseudoIRQThread : public rtl::TThread {
 public:
  explicit TBulkPseudoIRQThread(int32_t CardNum) : CardNum(CardNum) {}
  const int32_t CardNum;  // the resolved slot

 protected:
  void Execute() override;
};

}  // namespace ostrix
