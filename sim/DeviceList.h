// The simulated devices of one kind on the machine, in enumeration order:
// what each bus (sim/AnalogBoard.cpp, sim/UsbCard.cpp) keeps.
#pragma once

#include "../platform/devices/Locks.h"

#include <memory>
#include <mutex>
#include <stdexcept>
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

}  // namespace sim::detail
