// The shared controls of a simulated device (DeviceControls.h), written once
// over the driver core, and the device layer's side of a driver: open and
// close, and the interface path it registers. A driver derives from
// CoreDevice<ItsFace, ItsLogEntry, ItsFault>, answers the core's
// RequestHandler hooks and adds its model.
#pragma once

#include "sim/core/DeviceControls.h"
#include "sim/core/DriverCore.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace sim::detail {

template <typename Face, typename Entry, typename FaultT>
class CoreDevice : public Face,
                   public winsim::Device,
                   public std::enable_shared_from_this<CoreDevice<Face, Entry, FaultT>> {
 public:
  // winsim::Device
  DWORD Open(winsim::FileId file, DWORD) override { return core_.Open(file); }
  void Close(winsim::FileId file) override { core_.Close(file); }

  // The path becomes enumerable and openable under the device's interface
  // class; for a device just made, and for a re-plug.
  void RegisterPath() { winsim::RegisterDeviceInterface(interfaceClass_, path_, this->shared_from_this()); }

  // DeviceControls
  void AddFault(const FaultT& fault) override { core_.AddFault(fault); }
  void ClearFaults() override { core_.ClearFaults(); }
  size_t CompletePending() override { return core_.CompletePending(); }
  size_t ReleaseHeld() override { return core_.ReleaseHeld(); }
  size_t HeldCount() const override { return core_.HeldCount(); }
  void WaitForHeld(size_t count) const override { core_.WaitForHeld(count); }
  void SetOpenFails(bool fails) override { core_.SetOpenFails(fails); }
  void Unplug(std::optional<DWORD> error = std::nullopt) override {
    const DWORD code = error.value_or(unplugError_);
    if (code > 0xFFFF) throw std::invalid_argument("not a Win32 error");
    if (!core_.Unplug(code)) return;
    // Outside the lock: the device layer may call back into Open or Close.
    winsim::UnregisterDeviceInterface(path_);
  }
  void Replug() override {
    if (core_.Replug()) RegisterPath();
  }
  bool Plugged() const override { return core_.IsPlugged(); }
  std::vector<Entry> Log() const override { return core_.Log(); }
  void ClearLog() override { core_.ClearLog(); }
  void SetLogDepth(size_t depth) override { core_.SetLogDepth(depth); }
  size_t LogDepth() const override { return core_.LogDepth(); }
  std::vector<std::string> ProtocolViolations() const override { return core_.ProtocolViolations(); }
  size_t OpenHandles() const override { return core_.OpenHandles(); }
  size_t OpensSoFar() const override { return core_.OpensSoFar(); }
  void RunHoldingLock(const std::function<void()>& body) override {
    std::lock_guard lock(core_.Lock());
    body();
  }

 protected:
  // `unplugError`: what requests on a dead handle fail with after an
  // Unplug that names no error.
  CoreDevice(RequestHandler<FaultT>& handler, std::span<const RequestRule> rules, bool openFails, DWORD unplugError,
             const GUID& interfaceClass, std::u16string path)
      : core_(handler, rules, openFails, unplugError, DefaultLogDepth),
        unplugError_(unplugError),
        interfaceClass_(interfaceClass),
        path_(std::move(path)) {}

  // Runs `body` under the core's lock and returns what it returns: a test's
  // look at the model, or a change that raises nothing.
  template <typename Body>
  auto Locked(Body&& body) const {
    std::lock_guard lock(core_.Lock());
    return body();
  }

  // Mutable: a driver's model may let its time pass while a test only looks
  // at it, under the core's lock.
  mutable DriverCore<Entry, FaultT> core_;

 private:
  const DWORD unplugError_;
  const GUID interfaceClass_;
  const std::u16string path_;
};

}  // namespace sim::detail
