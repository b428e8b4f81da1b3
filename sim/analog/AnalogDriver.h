// The analog board's kernel-mode driver on the common driver core: decodes
// the I/O control requests and their register records, adds the rules the
// record carries, keeps the requests that pend by nature (interrupt waits,
// DMA reads) and drives the board's hardware model. The core holds the log,
// the faults, the plug state and the one lock that guards the model too;
// CoreDevice answers the shared controls.
#pragma once

#include "sim/analog/AnalogBoard.h"
#include "sim/analog/AnalogBoardModel.h"
#include "sim/core/CoreDevice.h"

#include <deque>

namespace sim::detail {

class AnalogDriver final : public CoreDevice<AnalogBoard, RequestLogEntry, Fault>, private RequestHandler<Fault> {
 public:
  // `config` has its path.
  explicit AnalogDriver(const AnalogBoardConfig& config);

  // The bus's (DeviceBus): the boards' interface class, the instance ID in
  // a path made up for the bus's `instance`th board, and the clock's reset
  // with the bus.
  static const GUID& InterfaceClass() { return AnalogInterfaceClass; }
  static std::string InstanceId(const AnalogBoardConfig& config, unsigned instance);
  static void AfterBusReset();

  // winsim::Device
  bool IoControl(const winsim::IoRequestPtr& request) override;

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
  void SetDmaPace(DmaPace pace) override;
  void SetDmaCountingPattern(bool on) override;
  uint64_t DmaOverruns() const override;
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
  // raised. Returns whether the board still needs steps (a sequencer runs,
  // or the DMA stream flows on the clock).
  bool Step();

 private:
  struct Record {
    uint16_t offset;
    uint8_t one;
    uint8_t width;
    uint32_t data;
  };

  static std::optional<Record> DecodeRecord(const winsim::IoRequest& request);

  // RequestHandler
  void CheckRequest(const RequestRule& rule, const winsim::IoRequest& request, RuleCheck& check) override;
  bool FaultMatches(const Fault& fault, const winsim::IoRequest& request) override;
  void Execute(const Kept& kept, const std::optional<Fault>& fault, Completions& done) override;
  void CancelFile(winsim::FileId file, Completions& done) override;
  // Ends everything waiting on the board with the unplug's error.
  void EndAll(DWORD error, Completions& done) override;
  // Delivers the interrupts the hardware raised since the last call, and
  // keeps the clock stepping while a sequencer runs. Called after every use
  // of the model that may change it.
  void AfterRequest(Completions& done) override;

  void ExecuteRegister(const Kept& kept, const Record& record, const std::optional<Fault>& fault, Completions& done);
  void ExecuteDmaControl(const Kept& kept, Completions& done);
  // Completes the waiting DMA reads, oldest first, while the data for them
  // is there.
  void PumpDma(Completions& done);
  // The interrupt line: ends the pending waits with 18, or latches.
  void Interrupt(Completions& done);
  // Drops the interrupt waits that a close has already cancelled: they must
  // neither consume an interrupt nor count as ended.
  void DropCancelledIrqWaits();

  const AnalogBoardConfig config_;
  const RegisterLayout layout_;

  // Guarded by the core's lock.
  mutable BoardModel model_;
  bool irqLatched_ = false;
  std::deque<Kept> irqWaits_;
  std::deque<Kept> dmaReads_;
};

}  // namespace sim::detail
