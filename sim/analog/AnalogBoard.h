// The simulated analog I/O boards and their kernel-mode driver.
//
// A model of what lies outside Veyra: each board answers the driver's I/O
// control requests on the analog boards' interface class, keeps a register
// file, two sequencers with bounded FIFOs, four analog outputs, an interrupt
// line, a DMA ping-pong channel and six PCI base addresses.
//
// The boards run on the simulated machine's clock (platform/devices/Clock.h,
// included below): the conversion time of the 32-bit maps, the clocked
// acquisition (see "Clocked acquisition") and the DMA stream (see "DMA
// stream") happen at clock times. The clock
// runs in real time by default; a test that switches it to virtual time
// (winsim::clock::SetVirtual) decides when each of those happens with
// winsim::clock::Advance, so it is deterministic. Everything else
// (commanded interrupts, fed DMA data, faults) is caused by calls on this API.
// Every request is logged (the latest ones: see "Observation" below), and a
// test can inject faults.
//
// Use from a test, before the library under test starts up:
//   sim::AnalogBus::Reset();                       // drop the default set
//   auto& b = sim::AnalogBus::Add({.deviceId = 0x1100});
//   ... load Veyra, call it, then inspect b.Log(), b.Register(0x38, 2) ...
//   sim::AnalogBus::At(0)                          // the first board on the bus
// When nothing configured the bus, a default set is present: one board on
// the 16-bit map (0x1100) and one on the newer 32-bit map (0x805A with
// RegisterMapId 0x00010000).
//
// Every member function is thread-safe. Requests complete outside the
// board's lock, so completing one (which signals the caller's event) may wake
// a thread that calls straight back into the board.
//
// ---- The driver's requests ------------------------------------------------
// Buffer rules, per code (in = input bytes, out = output bytes):
//   IoctlGetDeviceID        in 0; out >= 8: word 0 the device ID, word 1 0.
//   IoctlQueryBARBase       in 4 (BAR 0-5); out >= 4: the base. BAR > 5 fails
//                           with ERROR_INVALID_PARAMETER.
//   IoctlWaitForIRQ         in 0, out 0, with an OVERLAPPED record. Pends until
//                           an interrupt, then FAILS with error 18: that is how
//                           this driver ends an interrupt wait. A latched
//                           interrupt completes the wait at once, with 18.
//                           A test may end the pending waits with any other
//                           result (EndIrqWaits).
//   IoctlAbortIRQWait       in 0, out 0. Completes every wait pending at that
//                           moment with 995, and succeeds.
//   IoctlPollForIRQ         in 0, out 0. Succeeds and clears a latched interrupt.
//   IoctlReadRegister       in 8 (record: One 1, Width 1/2/4, Data 0);
//                           out >= 8: the record with Data = value read.
//   IoctlReadRegisterBlock  in 8 (record as above); out a multiple of Width:
//                           Count = out / Width successive reads, 0 allowed.
//   IoctlWriteRegister      in 8 (record: One 1, Width 1/2/4, Data within
//                           Width); out >= 8. Replies 8 bytes.
//   IoctlDMAPiongControl    in >= 1: byte 0 is DmaControlStart or
//                           DmaControlStop. Stop completes the pending
//                           IoctlDMAPiongIn reads with 995; a stop while
//                           stopped fails with 1229 (ERROR_CONNECTION_INVALID).
//                           Replies 0 bytes.
//   IoctlDMAPiongIn         in 0; out >= TransferSize of sequencer 0. Pends
//                           until the DMA has TransferSize bytes for it (see
//                           "DMA stream").
// A request that breaks its rules fails with ERROR_INVALID_PARAMETER (or
// ERROR_INSUFFICIENT_BUFFER for a short output) and is recorded as a protocol
// violation; an unknown code fails with ERROR_NOT_SUPPORTED and is recorded
// too. Requests on a handle opened before an Unplug fail with
// ERROR_DEVICE_REMOVED.
//
// ---- DMA stream -----------------------------------------------------------------
// While the DMA is started (control byte 0x11) and the board's start
// condition holds, the board streams scans of both sequencers to the DMA
// reads. The condition, on a board whose RegisterMapId has 1 in its upper
// 16 bits (the newer 32-bit layout): RunControl bit 4 and SequencerControl(0)
// bit 16; on every other board: SequencerEnable bit 0 and SequencerControl(0)
// bit 0. A scan is sequencer 0 channel 0, sequencer 1 channel 0, sequencer 0
// channel 1, sequencer 1 channel 1, ... up to the channel field of
// SequencerControl(0), decoded as in "Conversions" (single-ended: channels
// 0 to bits 12-14; differential: inputs 0 to bits 13-14), for both
// sequencers; its words are its columns. Each word is made as a clocked
// conversion's, unstamped (bit 31 clear, the channel in bits 20-22, the range
// index from ChannelRanges(s) in bits 16-18, the count from the channel's
// volts); scripts and ConversionCount do not see the stream, and the
// sequencer FIFOs go on as ever beside it.
// Counting pattern (SetDmaCountingPattern): the count of the word in column
// c of scan n (both from 0 since the DMA start) is (n x columns + c) mod
// 65536, that is the word's place in the stream, so consecutive words count
// up by one, wrapping, and words dropped as overruns leave a gap; the channel
// tag (c / 2) and the sequencer (c mod 2) follow from the column.
// Pacing (SetDmaPace):
//   DmaPace::Clock (the default): scan k of a flow (k = 1, 2, ...) comes at
//     exactly start + k x RateDivisor(0) / ClockRate seconds, on the first
//     clock tick at or after it, as a sequencer's clocked conversions do: the
//     flow starts at the access that makes the condition hold (or at the
//     start, or the change of pace), with the divisor of that moment (0: no
//     scans). In virtual time the test's Advance makes the scans; in real
//     time the clock's stepper does, while a stream flows.
//   DmaPace::OnRead: the clock plays no part; each read is filled as soon as
//     it is queued, for benchmarks and fast end-to-end runs.
// The data go to the pending IoctlDMAPiongIn reads oldest first, TransferSize
// bytes each (the value of TransferSize of sequencer 0 when the read
// completes). What finds no read waits, up to two transfers beyond those the
// pending reads take; words beyond that are dropped and counted
// (DmaOverruns, words, since the DMA start). A stop (control byte 0x10) drops
// what waits and completes the pending reads with 995; a stop while stopped
// fails with 1229. A start while started changes nothing.
//
// ---- Registers --------------------------------------------------------------
// Each register is a 32-bit cell of its own, keyed by offset: BoardReset
// (0x00) and SequencerEnable (0x01) never overlap. An access of width w
// reads or writes the low w bytes of the cell, so a 16-bit access to a 32-bit
// SequencerControl touches its low half only. Offsets not in the map are
// plain storage cells. At power-up ClockRate and RegisterMapId hold the
// configured values, TransferSize the configured granule, SequencerControl
// the idle word 0xFCEE (clocked, single-ended, channel field 7); the rest 0.
//   BoardReset      0x00     writing 0xFF (16-bit map) or 1 (32-bit maps)
//                            clears both FIFOs; reads 0.
//   SequencerEnable 0x01     bit s: sequencer s may run (see "Clocked
//                            acquisition").
//   DACCommand      0x04     a 32-bit write is an analog-output command (see
//                            "Analog outputs"); the cell keeps the word.
//   ClockRate       0x0C     read-only: writes are ignored.
//   FIFOCount       0x28+4s  read-only: the number of words in FIFO s.
//   FIFOData        0x30+4s  a read pops the oldest word (0x80000000 when
//                            empty); a write of 0 clears the FIFO (and its
//                            overflow count), other values are ignored.
//   SequencerControl 0x38+4s a write that leaves bit 5 clear starts one
//                            conversion (see "Conversions"); bits 0 and 5
//                            set make the sequencer run when enabled.
//   RunControl      0x40     bit 4: part of the newer layout's DMA stream
//                            condition.
//   RegisterMapId   0x68     read-only.
// Every other register keeps what is written.
//
// ---- Analog outputs -----------------------------------------------------------
// Four outputs, each with a range index (0-4) and a 16-bit count; at power-up
// every output is on range 3 (-10 V to +10 V) at count 0x8000 (0 V). A board
// reset leaves them as they are. A command is one 32-bit write of DACCommand,
// on every layout (the 16-bit map too): bits 0-15 the value, 16-19 the
// output, 20-23 the command, 24-31 zero.
//   3   the value becomes the count of the output named
//   10  the value becomes the count of all four outputs (output field 0)
//   6   the value (0-4) becomes the range of the output named
//   14  the value (0-4) becomes the range of all four (output field 0)
// Anything else (a narrower write, bits 24-31 set, another command, an
// output above 3, a range above 4, an output field on an all-outputs
// command) changes no output and is counted as refused. An output's volts
// follow its count and range: unipolar count / 65536 x span, bipolar
// (count - 32768) / 65536 x span, spans 5, 10, 10, 20 and 5 V by range.
//
// ---- Conversions ------------------------------------------------------------
// A write of SequencerControl(s) leaving bit 5 clear converts one input:
// single-ended (bit 11 set) channel = bits 12-14; differential (bit 11 clear)
// input = bits 13-14; range index = bits 7-9. The result word carries the
// signed count in bits 0-15 (round(V / step), clamped to -32768..32767;
// range index 6 gives 0), the range index in bits 16-18 and the channel in
// bits 20-22, bit 31 clear. With serial stamping on, bits 23-30 carry the low
// 8 bits of the conversion's serial number (1 for the board's first
// conversion, counting every conversion started, discarded ones included).
// Scripted words replace the computed result exactly, unstamped.
//   16-bit map: the result enters sequencer s's own FIFO one conversion
//     late: command k pushes the result of command k-1, and the first
//     command after a FIFO clear or a board reset pushes StaleWord.
//   32-bit maps: one converter for the board; the results of both
//     sequencers' commands enter sequencer 0's FIFO in command order, with no
//     lag. A conversion takes `conversionTimeUs` on the performance counter
//     (QueryPerformanceCounter). It lands when the board is next accessed
//     after that time; a command that comes sooner discards the conversion
//     in progress, whose result never reaches the FIFO. Clearing FIFO 0 or
//     resetting the board also drops it.
// A word that finds its FIFO full is lost and counted in that FIFO's
// overflow count (Overflows), whatever made it; clearing the FIFO or
// resetting the board sets the count back to 0.
//
// ---- Clocked acquisition ------------------------------------------------------
// Sequencer s runs while bit s of SequencerEnable is set and
// SequencerControl(s) has bits 0 and 5 set; its run starts at the clock time
// of the access (a driver write or SetRegister) that made that so, and ends
// at the access that ends it. A run converts at ClockRate / RateDivisor(s)
// per second, the divisor read when the run starts (0: no conversions):
// conversion k (k = 1, 2, ...) at exactly start + k / rate, in whole
// integers, so a run never drifts; it happens at the first clock tick at or
// after that time. The conversions cycle from channel 0 to the channel
// field, read at each conversion: single-ended (bit 11 set) channels 0 to
// bits 12-14, differential (bit 11 clear) inputs 0 to bits 13-14. Each word
// is made as a commanded conversion's, with the range index from the low
// three bits of the channel's nibble of ChannelRanges(s) (bits 4n-4n+3 for
// channel or input n), and enters sequencer s's own FIFO on every map, with
// no lag; a script of sequencer s replaces clocked words too, and each
// clocked conversion counts in ConversionCount and serial stamping.
// Counting pattern (SetCountingPattern): each clocked conversion of the
// sequencer takes its count (bits 0-15) from a 16-bit counter that starts at
// 0 when the pattern is switched on and steps by one per conversion,
// wrapping, lost words included; range, channel tag and stamping are as
// ever, and a scripted word still replaces the whole word (its conversion
// uses up a count). Commanded conversions keep their volts.
// Interrupts (RaiseInterrupt's semantics): when a clocked word brings its
// FIFO to exactly `irqThreshold` words, and, while any sequencer runs, every
// `irqRepeatUs` of clock time from the moment the first one started when
// some running sequencer's FIFO holds data. Several that fall on one step
// of the clock coalesce as a latch would: the first ends the pending waits,
// the next latches. Everything is settled lazily, on every request, every
// call of this API and every clock step: in virtual time inside Advance, in
// real time on the clock's stepper thread, which runs while some board's
// sequencer runs.
#pragma once

#include "platform/devices/Clock.h"
#include "sim/core/DeviceControls.h"

#include <array>
#include <cstdint>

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

// The error with which the driver ends an interrupt wait.
constexpr DWORD IrqWaitEndError = 18;

// The word that the first conversion after a FIFO clear pushes on the 16-bit
// map, where every command delivers the previous command's result. Bit 31 is
// clear, so it reads as a sample; bits 23-30 (0xAF) mark it.
constexpr uint32_t StaleWord = 0x57A1E000;

// How the DMA stream is paced (see "DMA stream").
enum class DmaPace { Clock, OnRead };

// The board's register layout, fixed by its identity (device ID, and for the
// probed group RegisterMapId).
enum class RegisterLayout { Qel16, Brisk32, Pelmar32 };

// The layout a board with this identity has; nullopt for an ID in no group
// (Veyra refuses such a board; the simulator then models the 16-bit map).
std::optional<RegisterLayout> LayoutOf(uint32_t deviceId, uint32_t registerMapId);

struct AnalogBoardConfig {
  std::u16string path{};               // empty: a unique path is made up
  uint32_t deviceId = 0x1100;
  uint32_t clockRate = 10'000'000;
  uint32_t registerMapId = 0;
  std::array<uint32_t, 6> barBase{0xF0000000, 0xF0001000, 0xF0002000, 0xF0003000, 0xF0004000, 0xF0005000};
  uint32_t serialNumber = 0;
  size_t fifoCapacity = 4096;          // 32-bit words per sequencer FIFO; words beyond are lost
  bool openFails = false;              // CreateFile fails with ERROR_ACCESS_DENIED
  uint32_t transferSize = 0x100;       // TransferSize of both sequencers at power-up
  uint32_t conversionTimeUs = 15;      // 32-bit maps: duration of one conversion
  uint32_t irqThreshold = 256;         // FIFO words that raise the interrupt (0: never)
  uint32_t irqRepeatUs = 1000;         // period of the data-waiting interrupt (0: none)
};

// One analog output as the board drives it.
struct DacOutputState {
  unsigned range = 3;       // range index 0-4
  uint16_t count = 0x8000;  // the value last written to it
  uint32_t writes = 0;      // value commands (3 or 10) that reached it
  uint32_t rangeSets = 0;   // range commands (6 or 14) that reached it
  // The voltage the output puts out.
  double Volts() const;
  bool operator==(const DacOutputState&) const = default;
};

// One logged request.
struct RequestLogEntry {
  DWORD code = 0;
  bool hasRecord = false;   // the request carried an 8-byte register record
  uint16_t offset = 0;      // decoded record (register requests only)
  uint8_t width = 0;
  uint32_t data = 0;        // value written, or value returned by a read (also
                            // the device ID or BAR base of those requests)
  uint32_t count = 0;       // block reads: number of reads
  bool success = true;
  DWORD error = 0;          // the request's error when it failed, or while pending: ERROR_IO_PENDING
  DWORD threadId = 0;
  int threadPriority = 0;
  std::vector<uint32_t> values;  // block reads: each value the caller received, within Width
};

// A fault armed on one board (see DeviceControls for how faults match and
// fire); offset and width match only requests that carry a register record.
struct Fault {
  enum class Action {
    Fail,           // the request fails with `error` (0 allowed); nothing happens on the board
    Pend,           // the request pends (ERROR_IO_PENDING) and is carried out on CompletePending()
    Hold,           // the issuing thread is held inside the driver until ReleaseHeld(),
                    // then the request is carried out
    ShortReply,     // the request is carried out and reports `bytes` output bytes (if it
                    // succeeds), also when it pends and completes later; only those
                    // bytes reach the caller
    ValueOverride,  // a register read returns `value` (all 32 bits, unmasked; block
                    // reads: its low Width bytes per element) without touching the board
  };
  std::optional<DWORD> code{};
  std::optional<uint16_t> offset{};
  std::optional<uint8_t> width{};
  unsigned nth = 0;
  Action action = Action::Fail;
  DWORD error = ERROR_GEN_FAILURE;
  DWORD bytes = 0;
  uint32_t value = 0;
};

// A board: the controls every simulated device has (DeviceControls.h) and
// the board's own model.
class AnalogBoard : public DeviceControls<RequestLogEntry, Fault> {
 public:
  virtual const AnalogBoardConfig& Config() const = 0;
  virtual RegisterLayout Layout() const = 0;

  // Registers, as the board holds them, by offset and width in bytes.
  // Neither call logs or triggers board behaviour: reading FIFOData peeks at
  // the oldest word, and writes of FIFOCount and FIFOData are ignored.
  virtual uint32_t Register(uint16_t offset, unsigned width) const = 0;
  virtual void SetRegister(uint16_t offset, unsigned width, uint32_t value) = 0;

  // FIFO of sequencer s (0 or 1): what is waiting, oldest first. Any other
  // s throws std::out_of_range, as do the other calls that take one.
  virtual std::vector<uint32_t> Fifo(unsigned s) const = 0;
  virtual void PushFifo(unsigned s, const std::vector<uint32_t>& words) = 0;

  // Interrupts: completes every pending IoctlWaitForIRQ with error 18, or
  // latches the interrupt when none waits. A latched interrupt completes
  // the next wait at once (with 18) and is cleared by IoctlPollForIRQ.
  virtual void RaiseInterrupt() = 0;
  // Ends every pending IoctlWaitForIRQ with the given result instead: a
  // success (error must be 0) or a failure with any Win32 error, 0 included
  // (the caller then sees a failure with last error 0). Latches nothing and
  // leaves a latched interrupt as it is; returns how many waits it ended.
  // Throws std::invalid_argument for a success with an error, or an error
  // above 0xFFFF, and then ends nothing.
  virtual size_t EndIrqWaits(bool success, DWORD error) = 0;
  virtual bool InterruptLatched() const = 0;
  virtual size_t PendingIrqWaits() const = 0;

  // DMA: while started (control byte 0x11), fed words join the stream's
  // data (see "DMA stream"), after what waits, and complete the pending
  // IoctlDMAPiongIn reads; fed data is never dropped as an overrun and takes
  // no place in the counting pattern. Data fed while the DMA is stopped is
  // lost, and a stop drops what is waiting.
  virtual void FeedDma(const std::vector<uint32_t>& words) = 0;
  virtual bool DmaRunning() const = 0;
  virtual size_t PendingDmaReads() const = 0;
  // The DMA stream's pacing and counting pattern (see "DMA stream"); both
  // hold until changed, across starts and stops.
  virtual void SetDmaPace(DmaPace pace) = 0;
  virtual void SetDmaCountingPattern(bool on) = 0;
  // Stream words dropped for want of a read since the DMA last started.
  virtual uint64_t DmaOverruns() const = 0;

  // Inputs for conversions (see "Conversions" above).
  virtual void SetChannelVolts(unsigned s, unsigned channel, double volts) = 0;        // channel 0-7
  virtual void SetDifferentialVolts(unsigned s, unsigned input, double volts) = 0;     // input 0-3
  // The next conversions commanded on sequencer s produce these words, in order.
  virtual void ScriptConversions(unsigned s, const std::vector<uint32_t>& words) = 0;
  virtual void SetSerialStamping(bool on) = 0;
  // Conversions started on the board so far.
  virtual uint32_t ConversionCount() const = 0;
  // Words lost to a full FIFO s since it was last cleared.
  virtual uint64_t Overflows(unsigned s) const = 0;
  // Counting pattern of sequencer s (see "Clocked acquisition"); switching
  // it on restarts the counter at 0. NextCount is the count the next
  // clocked conversion of s takes.
  virtual void SetCountingPattern(unsigned s, bool on) = 0;
  virtual uint16_t NextCount(unsigned s) const = 0;

  // Analog output ch (0-3; any other throws std::out_of_range), as the
  // commands received so far left it (see "Analog outputs").
  virtual DacOutputState DacOutput(unsigned ch) const = 0;
  // DACCommand writes that were no command the board knows.
  virtual uint32_t RefusedDacCommands() const = 0;
};

// The simulated machine's analog boards, in enumeration order. Reset also
// returns the clock to real time at speed 1 (from its current value) and
// ends its stepper thread, so no test inherits another's time.
namespace detail {
class AnalogDriver;
}
using AnalogBus = DeviceBus<AnalogBoard, AnalogBoardConfig, detail::AnalogDriver>;
extern template class DeviceBus<AnalogBoard, AnalogBoardConfig, detail::AnalogDriver>;

}  // namespace sim
