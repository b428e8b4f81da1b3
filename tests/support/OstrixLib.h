// Ostrix as a client sees it: the simulated USB cards are configured first,
// then the library is loaded (its start-up scans for them), every name of
// every export is bound and checked, and unloading runs its shut-down.
//
// Needs the compile definition OSTRIX_LIBRARY_PATH (the built library) and
// the generated export list on the include path; tests/ostrix/CMakeLists.txt
// sets both.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "devices/Clock.h"
#include "OstrixExportList.h"
#include "ostrix.h"
#include "sim/UsbCard.h"
#include "win32.h"

namespace ostrixtest {

class OstrixLib : public testsupport::ClientLibrary<OstrixLib> {
 public:
  OstrixLib() : ClientLibrary(OSTRIX_LIBRARY_PATH) {}
  ~OstrixLib() { Unload(); }
  CLIENT_LIBRARY_EXPORTS(Ostrix_EXPORT_LIST, Ostrix_EXPORT_ALIASES)
};

// A test of Ostrix through its exports. Start() puts the given cards on the
// simulated bus (and nothing else); Load() loads the library, whose scan
// opens them. At the end the library is unloaded and the fixture checks
// what every correct use must leave: no request that broke the driver's
// rules, and no handle open but the cards' own. Unloading closes no card (a
// client closes its cards), so a card left open keeps its handles, and
// nothing else may stay.
class OstrixTest : public ::testing::Test {
 protected:
  std::vector<sim::UsbCard*> Start(std::initializer_list<sim::UsbCardConfig> configs) {
    sim::UsbBus::Reset();
    std::vector<sim::UsbCard*> cards;
    for (const sim::UsbCardConfig& config : configs) cards.push_back(&sim::UsbBus::Add(config));
    return cards;
  }

  void Load() {
    handleBaseline_ = winsim::OpenHandleCount();
    lib.Load();
  }

  std::vector<sim::UsbCard*> StartAndLoad(std::initializer_list<sim::UsbCardConfig> configs) {
    std::vector<sim::UsbCard*> cards = Start(configs);
    Load();
    return cards;
  }

  template <typename Condition>
  static void AwaitSim(Condition condition) {
    testsupport::AwaitCondition(condition);
  }

  static size_t CardHandles() {
    size_t open = 0;
    for (size_t c = 0; c < sim::UsbBus::Count(); ++c) open += sim::UsbBus::Card(c).OpenHandles();
    return open;
  }

  void TearDown() override {
    lib.Unload();
    for (size_t c = 0; c < sim::UsbBus::Count(); ++c)
      EXPECT_EQ(sim::UsbBus::Card(c).ProtocolViolations(), std::vector<std::string>{}) << "card " << c;
    if (handleBaseline_) {
      EXPECT_EQ(winsim::OpenHandleCount(), *handleBaseline_ + CardHandles())
          << "handles other than the cards' left open after unload";
    }
  }

  OstrixLib lib;

 private:
  std::optional<size_t> handleBaseline_;  // before the library was loaded
};

// A test of one card whose inputs and time move only when the test says
// so: the simulator's clock stays virtual until the test ends.
class OneCardOnVirtualClock : public OstrixTest {
 protected:
  sim::UsbCard& LoadCard();
  void TearDown() override {
    OstrixTest::TearDown();
    winsim::clock::SetRealTime();
  }
};

// A supported card with a serial number of its own.
inline sim::UsbCardConfig Card(uint64_t serial, uint16_t productId = 0x8080) {
  sim::UsbCardConfig config;
  config.productId = productId;
  config.serialNumber = serial;
  return config;
}

inline sim::UsbCard& OneCardOnVirtualClock::LoadCard() {
  winsim::clock::SetVirtual();
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  card.ClearLog();
  return card;
}

// The control requests a card saw, as (bmRequestType, bRequest, wValue,
// wIndex, wLength), or the I/O control code alone for any other request.
struct Sent {
  DWORD code = sim::IoctlControlTransfer;
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool operator==(const Sent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << std::hex << "{0x" << s.code << ": 0x" << unsigned(s.bmRequestType) << " 0x" << unsigned(s.bRequest)
            << " 0x" << s.wValue << " 0x" << s.wIndex << " 0x" << s.wLength << std::dec << "}";
}

inline std::vector<Sent> SentTo(const sim::UsbCard& card) {
  std::vector<Sent> sent;
  for (const sim::UsbLogEntry& e : card.Log()) {
    if (e.code != sim::IoctlControlTransfer) {
      sent.push_back({e.code});
      continue;
    }
    sent.push_back({e.code, e.header.bmRequestType, e.header.bRequest, e.header.wValue, e.header.wIndex,
                    e.header.wLength});
  }
  return sent;
}

inline Sent Control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength) {
  return {sim::IoctlControlTransfer, bmRequestType, bRequest, wValue, wIndex, wLength};
}

// One call of an export: the result it must give and the requests it must
// send. ExpectRequests runs each case on a cleared log of the card.
struct RequestCase {
  std::string what;
  std::function<TResultCode()> call;
  TResultCode result = 0;
  std::vector<Sent> sent;
};

inline void ExpectRequests(sim::UsbCard& card, const std::vector<RequestCase>& cases) {
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    card.ClearLog();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(SentTo(card), c.sent);
  }
}

// The scan's read of the device descriptor.
inline const Sent DescriptorRead = Control(0x80, 6, 0x0100, 0, 18);

}  // namespace ostrixtest
