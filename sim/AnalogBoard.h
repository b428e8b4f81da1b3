// The simulated analog I/O boards and their kernel-mode driver.
//
// A model of what lies outside Veyra: each board answers the driver's I/O
// control requests on the analog boards' interface class, keeps a register
// file, two sequencers with bounded FIFOs, an interrupt line, a DMA ping-pong
// channel and six PCI base addresses.
//
// Nothing happens unless a test makes it happen: interrupts, DMA data and
// every other event are caused by calls on this API, so tests are
// deterministic. Every request is logged, and a test can inject faults.
//
// Use from a test, before the library under test starts up:
//   sim::AnalogBus::Reset();                       // drop the default set
//   auto& b = sim::AnalogBus::Add({.deviceId = 0x1100});
//   ... load Veyra, call it, then inspect b.Log(), b.Register(0x38, 2) ...
// When nothing configured the bus, a default set is present: one board on
// the 16-bit map (0x1100) and one on the newer 32-bit map (0x805A with
// RegisterMapId 0x00010000).
#pragma once

#include "../platform/posix/WinSim.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// {E77894A2-697F-11D0-958E-AF1FDADB2F1B}
extern const GUID AnalogInterfaceClass;

// The driver's I/O control codes.
enum : DWORD {
  IoctlGetDeviceID = 0x80FF6000,
  IoctlQueryBARBase = 0x80FF6004,
  IoctlWaitForIRQ = 0x80FF6040,
  IoctlAbortIRQWait = 0x80FF2048,
  IoctlPollForIRQ = 0x80FF6050,
  IoctlReadRegister = 0x80FF6080,
  IoctlReadRegisterBlock = 0x80FF6084,
  IoctlWriteRegister = 0x80FFA088,
  IoctlDMAPiongControl = 0x80FFA100,
  IoctlDMAPiongIn = 0x80FF6102,
};

// DMA control bytes the driver understands.
enum : uint8_t { DmaControlStop = 0x10, DmaControlStart = 0x11 };

struct AnalogBoardConfig {
  std::u16string path;                 // empty: a unique path is made up
  uint32_t deviceId = 0x1100;
  uint32_t clockRate = 10'000'000;
  uint32_t registerMapId = 0;
  std::array<uint32_t, 6> barBase{0xF0000000, 0xF0001000, 0xF0002000, 0xF0003000, 0xF0004000, 0xF0005000};
  uint32_t serialNumber = 0;
  size_t fifoCapacity = 4096;          // 32-bit words per sequencer FIFO
  bool openFails = false;              // CreateFile fails with ERROR_ACCESS_DENIED
};

// One logged request.
struct RequestLogEntry {
  DWORD code = 0;
  bool hasRecord = false;   // the request carried an 8-byte register record
  uint16_t offset = 0;      // decoded record (register requests only)
  uint8_t width = 0;
  uint32_t data = 0;        // value written, or value returned by a read
  uint32_t count = 0;       // block reads: number of reads
  bool success = true;
  DWORD error = 0;          // the request's error when it failed, or while pending: ERROR_IO_PENDING
  DWORD threadId = 0;
  int threadPriority = 0;
};

// A fault armed on one board. A request matches when every set field
// matches; `nth` counts matching requests from 1 (0: every match).
struct Fault {
  enum class Action {
    Fail,           // the request fails with `error` (0 allowed)
    Pend,           // the request pends and completes normally on CompletePending()
    Hold,           // the request is held; ReleaseHeld() completes it normally
    ShortReply,     // the request succeeds with `bytes` output bytes
    ValueOverride,  // a register read returns `value` (all 32 bits, unmasked)
  };
  std::optional<DWORD> code;
  std::optional<uint16_t> offset;
  std::optional<uint8_t> width;
  unsigned nth = 0;
  Action action = Action::Fail;
  DWORD error = ERROR_GEN_FAILURE;
  DWORD bytes = 0;
  uint32_t value = 0;
};

class AnalogBoard {
 public:
  virtual ~AnalogBoard() = default;
  virtual const AnalogBoardConfig& Config() const = 0;

  // Registers, as the board holds them, by offset and width in bytes.
  // Writing here does not log or trigger board behaviour.
  virtual uint32_t Register(uint16_t offset, unsigned width) const = 0;
  virtual void SetRegister(uint16_t offset, unsigned width, uint32_t value) = 0;

  // FIFO of sequencer s (0 or 1): what is waiting, oldest first.
  virtual std::vector<uint32_t> Fifo(unsigned s) const = 0;
  virtual void PushFifo(unsigned s, const std::vector<uint32_t>& words) = 0;

  // Interrupts: completes every pending IoctlWaitForIRQ with error 18, or
  // latches the interrupt when none waits. A latched interrupt completes
  // the next wait at once (with 18) and is cleared by IoctlPollForIRQ.
  virtual void RaiseInterrupt() = 0;
  virtual bool InterruptLatched() const = 0;
  virtual size_t PendingIrqWaits() const = 0;

  // DMA: while started (control byte 0x11), fed bytes complete the pending
  // IoctlDMAPiongIn reads oldest first, TransferSize bytes each (the value
  // of TransferSize of sequencer 0 when the read completes). Fed data that
  // finds no pending read waits for one.
  virtual void FeedDma(const std::vector<uint32_t>& words) = 0;
  virtual bool DmaRunning() const = 0;
  virtual size_t PendingDmaReads() const = 0;

  // Completes requests that a Pend fault left pending, oldest first;
  // releases requests a Hold fault holds. Both return how many.
  virtual size_t CompletePending() = 0;
  virtual size_t ReleaseHeld() = 0;
  virtual size_t HeldCount() const = 0;

  // Fault injection.
  virtual void AddFault(const Fault& fault) = 0;
  virtual void ClearFaults() = 0;
  // The board disappears: every request on an open handle fails with
  // ERROR_DEVICE_REMOVED, pending requests complete with it, and new opens
  // fail with ERROR_FILE_NOT_FOUND.
  virtual void Unplug() = 0;

  // Observation.
  virtual std::vector<RequestLogEntry> Log() const = 0;
  virtual void ClearLog() = 0;
  // Requests that broke the driver's buffer rules; a correct client leaves
  // this empty.
  virtual std::vector<std::string> ProtocolViolations() const = 0;
  virtual size_t OpenHandles() const = 0;
};

// The simulated machine's analog boards, in enumeration order.
class AnalogBus {
 public:
  // Removes every board (the default set included) and starts an empty bus.
  static void Reset();
  // Adds a board and registers its interface path; returns it. The board
  // lives until the next Reset or process exit.
  static AnalogBoard& Add(const AnalogBoardConfig& config);
  static size_t Count();
  static AnalogBoard& Board(size_t index);
};

}  // namespace sim
