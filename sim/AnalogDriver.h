// The analog board's kernel-mode driver: decodes the I/O control requests,
// enforces their buffer rules, keeps the requests that pend (interrupt waits,
// DMA reads, faulted ones), logs every request and applies armed faults. It
// owns the board's hardware model and the one lock that guards both.
#pragma once

#include "AnalogBoard.h"
#include "AnalogBoardModel.h"
#include "../platform/devices/Locks.h"

#include <deque>
#include <memory>
#include <mutex>
#include <set>

namespace sim::detail {

class AnalogDriver final : public AnalogBoard, public winsim::Device, public std::enable_shared_from_this<AnalogDriver> {
 public:
  explicit AnalogDriver(const AnalogBoardConfig& config);

  // winsim::Device
  DWORD Open(winsim::FileId file, DWORD flags) override;
  bool IoControl(const winsim::IoRequestPtr& request) override;
  void Close(winsim::FileId file) override;

  // AnalogBoard
  const AnalogBoardConfig& Config() const override { return config_; }
  RegisterLayout Layout() const override { return layout_; }
  uint32_t Register(uint16_t offset, unsigned width) const override;
  void SetRegister(uint16_t offset, unsigned width, uint32_t value) override;
  std::vector<uint32_t> Fifo(unsigned s) const override;
  void PushFifo(unsigned s, const std::vector<uint32_t>& words) override;
  void RaiseInterrupt() override;
  size_t EndIrqWaits(bool success, DWORD error) override;
  bool InterruptLatched() const override;
  size_t PendingIrqWaits() const override;
  void FeedDma(const std::vector<uint32_t>& words) override;
  bool DmaRunning() const override;
  size_t PendingDmaReads() const override;
  size_t CompletePending() override;
  size_t ReleaseHeld() override;
  size_t HeldCount() const override;
  void WaitForHeld(size_t count) const override;
  void AddFault(const Fault& fault) override;
  void ClearFaults() override;
  void SetOpenFails(bool fails) override;
  void Unplug() override;
  void Replug() override;
  void SetChannelVolts(unsigned s, unsigned channel, double volts) override;
  void SetDifferentialVolts(unsigned s, unsigned input, double volts) override;
  void ScriptConversions(unsigned s, const std::vector<uint32_t>& words) override;
  void SetSerialStamping(bool on) override;
  uint32_t ConversionCount() const override;
  uint64_t Overflows(unsigned s) const override;
  void SetCountingPattern(unsigned s, bool on) override;
  uint16_t NextCount(unsigned s) const override;
  DacOutputState DacOutput(unsigned ch) const override;
  uint32_t RefusedDacCommands() const override;

  // A clock step: brings the board up to the clock and delivers what it
  // raised. Returns whether a sequencer runs.
  bool Step();
  std::vector<RequestLogEntry> Log() const override;
  void ClearLog() override;
  void SetLogDepth(size_t depth) override;
  size_t LogDepth() const override;
  std::vector<std::string> ProtocolViolations() const override;
  size_t OpenHandles() const override;

 private:
  // A request the driver keeps, with the log entry it updates on completion
  // and the byte count a ShortReply fault makes it report, whenever it
  // completes.
  struct Kept {
    winsim::IoRequestPtr request;
    size_t logIndex;
    std::optional<DWORD> shortBytes{};
  };
  struct Completion {
    winsim::IoRequestPtr request;
    bool success;
    DWORD error;
    DWORD bytes;
  };
  // Completions gathered under the lock and delivered after it is released.
  using Completions = std::vector<Completion>;
  struct ArmedFault {
    Fault fault;
    unsigned matches = 0;
  };
  struct Record {
    uint16_t offset;
    uint8_t one;
    uint8_t width;
    uint32_t data;
  };

  static std::optional<Record> DecodeRecord(const winsim::IoRequest& request);
  static void Deliver(Completions& done);
  void Finish(const Kept& kept, bool success, DWORD error, DWORD bytes, Completions& done);
  // Checks the buffer rules; returns the error of a request that breaks them.
  std::optional<DWORD> Violation(const winsim::IoRequest& request, const std::optional<Record>& record);
  std::optional<Fault> MatchFault(const winsim::IoRequest& request, const std::optional<Record>& record);
  // Carries the request out; it either completes or joins a list of kept requests.
  void Execute(const Kept& kept, const std::optional<Fault>& fault, Completions& done);
  void ExecuteRegister(const Kept& kept, const Record& record, const std::optional<Fault>& fault, Completions& done);
  void ExecuteDmaControl(const Kept& kept, Completions& done);
  void PumpDma(Completions& done);
  void CompleteAll(std::deque<Kept>& list, DWORD error, Completions& done);
  // The interrupt line: ends the pending waits with 18, or latches.
  void Interrupt(Completions& done);
  // Delivers the interrupts the hardware raised since the last call, and
  // keeps the clock stepping while a sequencer runs. Called after every use
  // of the model that may change it.
  void AfterModel(Completions& done);
  // Drops the interrupt waits that a close has already cancelled: they must
  // neither consume an interrupt nor count as ended.
  void DropCancelledIrqWaits();
  void Cancel(std::deque<Kept>& list, winsim::FileId file, Completions& done);
  // Ends everything waiting on the board with ERROR_DEVICE_REMOVED.
  void Remove(Completions& done);
  bool Gone(winsim::FileId file) const { return removed_ || deadFiles_.count(file) != 0; }
  // The caller's handle was closed before the driver got to the request: the
  // stand-in has ended it with ERROR_OPERATION_ABORTED, and carrying it out
  // now would change the board behind the caller's back.
  bool Aborted(const winsim::IoRequest& request) const {
    return !openFiles_.contains(request.File()) || request.Completed();
  }
  // Appends the entry to the ring, pushing out the oldest beyond the depth;
  // returns its absolute index.
  size_t AppendLog(RequestLogEntry entry);
  void TrimLog();
  // The entry of a kept request, or null once it has left the ring (pushed
  // out or cleared).
  RequestLogEntry* Entry(const Kept& kept);

  const AnalogBoardConfig config_;
  const RegisterLayout layout_;

  mutable winsim::Mutex mutex_;
  mutable winsim::ConditionVariable heldChanged_;
  mutable BoardModel model_;
  bool openFails_;
  bool removed_ = false;
  std::set<winsim::FileId> openFiles_;
  std::set<winsim::FileId> deadFiles_;  // opened before an unplug
  bool irqLatched_ = false;
  std::deque<Kept> irqWaits_;
  bool dmaRunning_ = false;
  std::deque<uint8_t> dmaData_;
  std::deque<Kept> dmaReads_;
  std::deque<Kept> pended_;
  size_t held_ = 0;
  uint64_t releaseGeneration_ = 0;
  std::vector<ArmedFault> faults_;
  std::deque<RequestLogEntry> log_;
  size_t logDepth_ = DefaultLogDepth;
  size_t logBase_ = 0;  // absolute index of log_[0]; ClearLog and the ring advance it
  std::vector<std::string> violations_;
};

}  // namespace sim::detail
