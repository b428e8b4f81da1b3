// The USB card's kernel-mode driver on the common driver core: decodes the
// transfer header of the three I/O controls, adds the rules the header
// carries, hands control transfers to the card's model and keeps bulk IN
// transfers until a packet arrives or a pipe abort, a close or an unplug
// ends them. The core holds the log, the faults, the plug state and the one
// lock that guards the model and the endpoints too; CoreDevice answers the
// shared controls.
#pragma once

#include "sim/core/CoreDevice.h"
#include "sim/usb/UsbCard.h"
#include "sim/usb/UsbCardModel.h"

#include <array>
#include <deque>

namespace sim::detail {

class UsbDriver final : public CoreDevice<UsbCard, UsbLogEntry, UsbFault>, private RequestHandler<UsbFault> {
 public:
  // `config` has its path; throws std::invalid_argument for a stall error
  // that a client could not tell from "no error".
  explicit UsbDriver(const UsbCardConfig& config);

  // The bus's (DeviceBus): the cards' interface class, and the instance ID
  // in a path made up for the bus's `instance`th card. A Reset of the bus
  // leaves the clock alone: a test of a card may set it before it puts its
  // cards on the bus.
  static const GUID& InterfaceClass() { return UsbInterfaceClass; }
  static std::string InstanceId(const UsbCardConfig& config, unsigned instance);

  // winsim::Device
  bool IoControl(const winsim::IoRequestPtr& request) override;

  // UsbCard
  const UsbCardConfig& Config() const override { return config_; }
  std::string Path() const override { return config_.path; }
  std::vector<uint8_t> DeviceDescriptor() const override;
  void SetName(const std::u16string& name) override;
  std::vector<uint8_t> Eeprom(uint16_t address, size_t count) const override;
  void SetEeprom(uint16_t address, const std::vector<uint8_t>& bytes) override;
  bool CpuInReset() const override;
  uint32_t CpuRestarts() const override;
  void SetInputs(uint8_t levels) override;
  uint8_t Inputs() const override;
  std::array<uint8_t, 2> Latches() const override;
  std::array<uint8_t, 8> Debounce() const override;
  uint16_t Timestamp() const override;
  uint8_t Outputs() const override;
  UsbPwmSetting Pwm(uint8_t channel) const override;
  void SetAnalogWord(unsigned index, uint16_t word) override;
  bool AnalogInputsEnabled() const override;
  UsbSpeaker Speaker() const override;
  UsbWatchdogState Watchdog() const override;
  std::vector<UsbWatchdogEvent> WatchdogEvents() const override;
  void QueuePacket(uint8_t endpoint, const std::vector<uint8_t>& packet) override;
  size_t QueuedPackets(uint8_t endpoint) const override;
  size_t PendingTransfers(uint8_t endpoint) const override;
  void AwaitPendingTransfers(uint8_t endpoint, size_t count) const override;
  void SetStallError(DWORD error) override;

  // A clock step: brings the card up to the clock and sends what it sent
  // meanwhile. Returns whether the card still needs steps.
  bool Step();

 private:
  // A bulk IN endpoint: transfers waiting for a packet, or packets waiting
  // for a transfer; never both.
  struct Endpoint {
    uint8_t address;
    std::deque<Kept> pending;
    std::deque<std::vector<uint8_t>> packets;
  };

  // RequestHandler
  void CheckRequest(const RequestRule& rule, const winsim::IoRequest& request, RuleCheck& check) override;
  bool FaultMatches(const UsbFault& fault, const winsim::IoRequest& request) override;
  void Execute(const Kept& kept, const std::optional<UsbFault>& fault, Completions& done) override;
  void CancelFile(winsim::FileId file, Completions& done) override;
  void EndAll(DWORD error, Completions& done) override;
  void AfterRequest(Completions& done) override { CatchUp(done); }

  // Brings the board up to the clock, puts the packets it sent on their
  // endpoints and keeps the clock stepping while the board runs by itself.
  // Under the lock; const since looking at the board lets its time pass.
  void CatchUp(Completions& done) const;
  // Reads the board through `read` after catching up, under the lock.
  template <typename Read>
  auto Observe(Read&& read) const;
  // Changes the board through `change` between two catch-ups, under the
  // lock, and sends what that made it send.
  template <typename Change>
  void Alter(Change&& change);

  // `reply`: the answer a Reply fault gives an IN request in place of the
  // card's.
  void ExecuteControl(const Kept& kept, const std::vector<uint8_t>* reply, Completions& done);
  void ExecuteBulk(const Kept& kept, Completions& done);
  void AbortPipe(const Kept& kept, Completions& done);
  // Moves a packet into a transfer and completes it.
  void CompleteTransfer(const Kept& kept, const std::vector<uint8_t>& packet, Completions& done) const;
  // A packet completes the endpoint's oldest pending transfer or waits.
  void PutPacket(Endpoint& endpoint, const std::vector<uint8_t>& packet, Completions& done) const;
  // Completes a successful request whose reply starts `from` bytes into its
  // output, logging what of it reaches the caller.
  void Reply(const Kept& kept, DWORD from, DWORD bytes, Completions& done) const;
  Endpoint* FindEndpoint(uint8_t address) const;
  const Endpoint& EndpointOrThrow(uint8_t address) const;
  // Drops transfers that ended outside the driver (an issue that raced a
  // close): they must not take a packet.
  static void DropEnded(Endpoint& endpoint);

  const UsbCardConfig config_;
  // Guarded by the core's lock. Mutable: the board's time passes also
  // while a test only looks at it.
  mutable UsbCardModel model_;
  mutable std::array<Endpoint, 2> endpoints_;
  DWORD stallError_;
};

}  // namespace sim::detail
