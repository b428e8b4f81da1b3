// What a test controls and observes on every simulated device, whatever its
// hardware: armed faults, requests held or left pending, opens that fail,
// unplug and re-plug, the request log, protocol violations and handle
// counts. Each device's face (sim/analog/AnalogBoard.h, sim/usb/UsbCard.h)
// adds its model and names its log entry and fault; one implementation over
// the common driver core (sim/core/CoreDevice.h) serves both.
//
// Every member function is thread-safe. Requests complete outside the
// device's lock, so completing one may wake a thread that calls straight
// back into the device.
#pragma once

#include "platform/devices/Devices.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Entry is the device's log entry, FaultT its fault: a request matches a
// fault when every set field matches, `nth` counts matching requests from 1
// (0: every match), the first armed fault that fires decides, and a request
// that breaks the driver's rules fails as such before any fault is
// considered.
template <typename Entry, typename FaultT>
class DeviceControls {
 public:
  virtual ~DeviceControls() = default;

  // ---- Fault injection
  virtual void AddFault(const FaultT& fault) = 0;
  virtual void ClearFaults() = 0;
  // Completes requests that a Pend fault left pending, oldest first;
  // releases requests a Hold fault holds. Both return how many.
  virtual size_t CompletePending() = 0;
  virtual size_t ReleaseHeld() = 0;
  virtual size_t HeldCount() const = 0;
  // Blocks until at least `count` requests are held: the handshake by which
  // a test knows another thread has reached the driver.
  virtual void WaitForHeld(size_t count) const = 0;
  // CreateFile fails with ERROR_ACCESS_DENIED while set.
  virtual void SetOpenFails(bool fails) = 0;

  // ---- Plug state
  // The device disappears: the path is no longer enumerated, opens fail
  // with ERROR_FILE_NOT_FOUND, and every request on a handle opened before
  // it fails with `error`; pending and held requests end with it. Without
  // an error, the device's own: ERROR_DEVICE_REMOVED for an analog board,
  // ERROR_DEVICE_NOT_CONNECTED for a USB card; a test may choose any other,
  // such as 2, 6, 1617 or a code that is no unplug at all. An error above
  // 0xFFFF throws std::invalid_argument. Unplugging an unplugged device
  // changes nothing.
  virtual void Unplug(std::optional<DWORD> error = std::nullopt) = 0;
  // The same device, same identity and state, comes back under the same
  // path, in its old place in the enumeration order. Handles opened before
  // the unplug stay dead; new opens work.
  virtual void Replug() = 0;
  virtual bool Plugged() const = 0;

  // ---- Observation
  // The log is a ring of the latest requests, oldest first: when it holds
  // `depth` entries (DefaultLogDepth until a test sets another), each new
  // request pushes out the oldest one. A pending request whose entry was
  // pushed out still completes; only its entry is gone. Lowering the depth
  // drops the oldest entries at once; depth 0 logs nothing.
  virtual std::vector<Entry> Log() const = 0;
  virtual void ClearLog() = 0;
  virtual void SetLogDepth(size_t depth) = 0;
  virtual size_t LogDepth() const = 0;
  // Requests that broke the driver's rules; a correct client leaves this
  // empty.
  virtual std::vector<std::string> ProtocolViolations() const = 0;
  // Handles open on the device now, and opened since it was added.
  virtual size_t OpenHandles() const = 0;
  virtual size_t OpensSoFar() const = 0;

  // Runs `body` on the calling thread while it holds the device's lock, as
  // the clock's stepper holds it while it brings the device up to time: for
  // tests of what a thread that the system ends inside the device leaves
  // behind.
  virtual void RunHoldingLock(const std::function<void()>& body) = 0;
};

// Entries the request log keeps until a test sets another depth: enough for
// any one test's requests, small enough that a long acquisition run stays
// flat in memory.
constexpr size_t DefaultLogDepth = 4096;

// The simulated machine's devices of one kind, in enumeration order. When
// nothing configured a bus, its default set is present. DriverT is the
// simulator's own: the driver behind each device.
template <typename DeviceT, typename ConfigT, typename DriverT>
class DeviceBus {
 public:
  using Device = DeviceT;
  using Config = ConfigT;
  // Removes every device (the default set included) and starts an empty
  // bus. Removed devices are unplugged first, so nothing waits on them.
  static void Reset();
  // Adds a device and registers its interface path (a device plugged in
  // after a library loaded is found by its next scan); returns it. The
  // device lives until the next Reset or process exit.
  static Device& Add(const Config& config);
  static size_t Count();
  // Any index from Count() on throws std::out_of_range.
  static Device& At(size_t index);
};

}  // namespace sim
