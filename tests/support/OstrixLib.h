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
#include <string>
#include <vector>

#include "tests/support/ClientTest.h"
#include "platform/devices/Clock.h"
#include "OstrixExportList.h"
#include "ostrix.h"
#include "sim/usb/UsbCard.h"
#include "platform/win32.h"

namespace ostrixtest {

CLIENT_LIBRARY(OstrixLib, OSTRIX_LIBRARY_PATH, Ostrix_EXPORT_LIST, Ostrix_EXPORT_ALIASES)

// A test of Ostrix through its exports (testsupport::ClientTest). Unloading
// closes no card (a client closes its cards), so a card left open keeps its
// handles, and nothing else may stay.
class OstrixTest : public testsupport::ClientTest<OstrixLib, sim::UsbBus> {
 protected:
  size_t HandlesLeftOpen() const override { return DeviceHandles(); }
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
  sim::SetupPacket setup{};
  bool operator==(const Sent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Sent& s) {
  const sim::SetupPacket& p = s.setup;
  return os << std::hex << "{0x" << s.code << ": 0x" << unsigned(p.bmRequestType) << " 0x" << unsigned(p.bRequest)
            << " 0x" << p.wValue << " 0x" << p.wIndex << " 0x" << p.wLength << std::dec << "}";
}

inline std::vector<Sent> SentTo(const sim::UsbCard& card) {
  std::vector<Sent> sent;
  for (const sim::UsbLogEntry& e : card.Log()) {
    if (e.code != sim::IoctlControlTransfer) {
      sent.push_back({e.code});
      continue;
    }
    sent.push_back({e.code, e.header});
  }
  return sent;
}

inline Sent Control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength) {
  return {sim::IoctlControlTransfer, {bmRequestType, bRequest, wValue, wIndex, wLength}};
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
