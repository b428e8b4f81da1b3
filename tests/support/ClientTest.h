// A test of a library through its exports, on the simulated devices of one
// bus: Start() puts the given devices on the bus (and nothing else), Load()
// loads the library, whose start-up finds them. At the end the library is
// unloaded and the fixture checks what every correct use must leave: no
// request that broke a driver's rules, and no handle open but those the
// library's fixture allows (HandlesLeftOpen).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ClientLibrary.h"
#include "sim/core/DeviceControls.h"
#include "platform/win32.h"

namespace testsupport {

template <typename Lib, typename Bus>
class ClientTest : public ::testing::Test {
 protected:
  // Spelled out rather than named in the fixture, where a test's own Device
  // or Config would meet them.
  std::vector<typename Bus::Device*> Start(std::initializer_list<typename Bus::Config> configs) {
    Bus::Reset();
    std::vector<typename Bus::Device*> devices;
    for (const typename Bus::Config& config : configs) devices.push_back(&Bus::Add(config));
    return devices;
  }

  // Loads the library onto the devices that Start() (or the test)
  // configured.
  void Load() {
    handleBaseline_ = winsim::OpenHandleCount();
    lib.Load();
  }

  std::vector<typename Bus::Device*> StartAndLoad(std::initializer_list<typename Bus::Config> configs) {
    std::vector<typename Bus::Device*> devices = Start(configs);
    Load();
    return devices;
  }

  // Waits, without sleeping, until the simulator shows that another thread
  // has got where the test needs it (a request held or pending, a read
  // queued).
  template <typename Condition>
  static void AwaitSim(Condition condition) {
    AwaitCondition(condition);
  }

  void TearDown() override {
    lib.Unload();
    AfterUnload();
    ExpectNoViolations();
    if (handleBaseline_) {
      EXPECT_EQ(winsim::OpenHandleCount(), *handleBaseline_ + HandlesLeftOpen()) << "handles left open after unload";
    }
  }
  // What the library's fixture checks or waits for once the library is
  // unloaded, before the common checks.
  virtual void AfterUnload() {}
  // Handles that may stay open after the unload.
  virtual size_t HandlesLeftOpen() const { return 0; }

  // Handles open on the bus's devices now.
  static size_t DeviceHandles() {
    size_t open = 0;
    for (size_t d = 0; d < Bus::Count(); ++d) open += Bus::At(d).OpenHandles();
    return open;
  }

  static void ExpectNoViolations() {
    for (size_t d = 0; d < Bus::Count(); ++d)
      EXPECT_EQ(Bus::At(d).ProtocolViolations(), std::vector<std::string>{}) << "device " << d;
  }

  // The process's open handles before the library was loaded.
  const std::optional<size_t>& HandleBaseline() const { return handleBaseline_; }

  Lib lib;

 private:
  std::optional<size_t> handleBaseline_;
};

}  // namespace testsupport
