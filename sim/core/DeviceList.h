// The simulated devices of one kind on the machine, in enumeration order:
// what each bus keeps, and the bus's calls (DeviceBus, DeviceControls.h),
// written once for every kind of device.
#pragma once

#include "platform/devices/Clock.h"
#include "platform/devices/Locks.h"
#include "sim/core/DeviceControls.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::detail {

template <typename Driver>
class DeviceList {
 public:
  // `make(instance)` builds the driver, instance 0, 1, 2, ... in order of
  // Add, and registers its path: under the list's lock, so that the
  // enumeration order is the order of Add.
  template <typename Make>
  Driver& Add(Make&& make) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Driver> device = make(nextInstance_++);
    devices_.push_back(device);
    return *device;
  }
  // Takes every device off the list and returns them. They stay alive: a
  // test may still hold a reference, and a thread may still be leaving one
  // of their requests.
  std::vector<std::shared_ptr<Driver>> RemoveAll() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Driver>> devices;
    devices.swap(devices_);
    removed_.insert(removed_.end(), devices.begin(), devices.end());
    return devices;
  }
  std::vector<std::shared_ptr<Driver>> All() const {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
  }
  Driver& At(size_t index, const char* missing) const {
    std::lock_guard lock(mutex_);
    if (index >= devices_.size()) throw std::out_of_range(missing);
    return *devices_[index];
  }

 private:
  mutable winsim::Mutex mutex_;
  std::vector<std::shared_ptr<Driver>> devices_;
  std::vector<std::shared_ptr<Driver>> removed_;
  unsigned nextInstance_ = 0;
};

// A device interface path as the system makes one, from the device's
// instance ID and its interface class: "\\?\<instance ID>#{<class>}", the
// class in lower case.
inline std::string InterfacePath(const std::string& instanceId, const GUID& interfaceClass) {
  char text[48];
  const GUID& g = interfaceClass;
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(g.Data1),
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return "\\\\?\\" + instanceId + "#{" + text + "}";
}

// A number in hexadecimal, lower case, four digits at least: as the IDs
// stand in an instance ID.
inline std::string Hex4(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%04x", unsigned(value));
  return text;
}

// Paths are kept as the library that opens them writes them: UTF-16 or
// ANSI.
inline void SetPath(std::u16string& path, const std::string& text) { path = winsim::Widen(text); }
inline void SetPath(std::string& path, const std::string& text) { path = text; }

template <typename Driver>
DeviceList<Driver>& DevicesOf();

// The clock's step: every device on the bus catches up with the clock.
// Returns whether some device still needs steps.
template <typename Driver>
bool StepAll() {
  bool needsSteps = false;
  for (auto& device : DevicesOf<Driver>().All()) needsSteps = device->Step() || needsSteps;
  return needsSteps;
}

// Never destroyed, so that a device outlives every handle and thread that
// may still use it while the process exits.
template <typename Driver>
DeviceList<Driver>& DevicesOf() {
  static auto* devices = [] {
    auto* list = new DeviceList<Driver>;
    winsim::clock::AddStepHandler(&StepAll<Driver>);
    return list;
  }();
  return *devices;
}

}  // namespace sim::detail

namespace sim {

// Driver has, besides its constructor from a configuration that names its
// path: RegisterPath, Unplug and Step (CoreDevice), the interface class its
// paths are registered under, InstanceId(config, instance) for a
// configuration that names no path, and may have AfterBusReset, for what a
// Reset of its bus does beyond emptying it.
template <typename DeviceT, typename ConfigT, typename DriverT>
void DeviceBus<DeviceT, ConfigT, DriverT>::Reset() {
  // Unplugging unregisters each path; done outside the list's lock, since it
  // completes requests and calls into the device layer.
  for (auto& device : detail::DevicesOf<DriverT>().RemoveAll()) device->Unplug();
  if constexpr (requires { DriverT::AfterBusReset(); }) DriverT::AfterBusReset();
}

template <typename DeviceT, typename ConfigT, typename DriverT>
DeviceT& DeviceBus<DeviceT, ConfigT, DriverT>::Add(const ConfigT& config) {
  return detail::DevicesOf<DriverT>().Add([&](unsigned instance) {
    ConfigT full = config;
    if (full.path.empty())
      detail::SetPath(full.path,
                      detail::InterfacePath(DriverT::InstanceId(full, instance), DriverT::InterfaceClass()));
    auto device = std::make_shared<DriverT>(full);
    device->RegisterPath();
    return device;
  });
}

template <typename DeviceT, typename ConfigT, typename DriverT>
size_t DeviceBus<DeviceT, ConfigT, DriverT>::Count() {
  return detail::DevicesOf<DriverT>().Count();
}

template <typename DeviceT, typename ConfigT, typename DriverT>
DeviceT& DeviceBus<DeviceT, ConfigT, DriverT>::At(size_t index) {
  return detail::DevicesOf<DriverT>().At(index, "no device at this index of the bus");
}

}  // namespace sim
