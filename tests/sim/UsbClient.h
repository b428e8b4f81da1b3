// A driver client for the USB card's tests: opens a card's ANSI path for
// overlapped I/O and sends the three I/O controls without a record, each
// call returning when the driver has completed it, as Ostrix does.
#pragma once

#include "tests/sim/AnalogClient.h"
#include "sim/usb/UsbCard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace simtest {

// A control request by its setup packet: the header's first five fields.
using ControlSetup = sim::SetupPacket;
inline ControlSetup Request(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            uint16_t wLength) {
  return {.bmRequestType = bmRequestType, .bRequest = bRequest, .wValue = wValue, .wIndex = wIndex, .wLength = wLength};
}

// The 38-byte header of a control transfer, as the library fills it.
inline std::vector<uint8_t> ControlHeader(const ControlSetup& s) {
  std::vector<uint8_t> h(sim::TransferHeaderSize, 0);
  h[0] = s.bmRequestType;
  h[1] = s.bRequest;
  std::memcpy(&h[2], &s.wValue, 2);
  std::memcpy(&h[4], &s.wIndex, 2);
  std::memcpy(&h[6], &s.wLength, 2);
  const uint32_t timeOut = 42, dataOffset = 38, dataLength = s.wLength;
  std::memcpy(&h[8], &timeOut, 4);
  std::memcpy(&h[30], &dataOffset, 4);
  std::memcpy(&h[34], &dataLength, 4);
  return h;
}

inline std::vector<uint8_t> BulkHeader(uint8_t endpoint) {
  std::vector<uint8_t> h(sim::TransferHeaderSize, 0);
  h[13] = endpoint;
  return h;
}

struct UsbReply {
  Reply result;
  std::vector<uint8_t> data;  // what reached the caller behind the header, or the bulk bytes
};

class UsbClient {
 public:
  explicit UsbClient(const sim::UsbCard& card)
      : handle_(CreateFileA(card.Path().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "open failed with " << GetLastError();
  }
  ~UsbClient() { Close(); }
  UsbClient(const UsbClient&) = delete;
  UsbClient& operator=(const UsbClient&) = delete;

  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  // Any request: `out` receives what the driver reports.
  Reply Raw(DWORD code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    Reply r;
    SetLastError(0);
    r.ok = DeviceIoControl(handle_, code, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                           out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size()), &r.bytes, nullptr);
    if (!r.ok) r.error = GetLastError();
    return r;
  }

  // A control transfer with one buffer for input and output: header, then
  // wLength data bytes (the OUT data, or what an IN request overwrites).
  UsbReply Control(const ControlSetup& s, std::vector<uint8_t> data = {}) {
    data.resize(s.wLength, 0xEE);
    const std::vector<uint8_t> header = ControlHeader(s);
    std::vector<uint8_t> buffer(header.size() + data.size());
    std::copy(header.begin(), header.end(), buffer.begin());
    std::copy(data.begin(), data.end(), buffer.begin() + header.size());
    std::vector<uint8_t> out(buffer.size(), 0xEE);
    UsbReply r{Raw(sim::IoctlControlTransfer, buffer, out), {}};
    if (r.result.ok && r.result.bytes > sim::TransferHeaderSize)
      r.data.assign(out.begin() + sim::TransferHeaderSize, out.begin() + std::min<size_t>(r.result.bytes, out.size()));
    return r;
  }

  UsbReply Bulk(uint8_t endpoint, DWORD size) {
    std::vector<uint8_t> out(size, 0xEE);
    UsbReply r{Raw(sim::IoctlBulkTransfer, BulkHeader(endpoint), out), {}};
    if (r.result.ok) r.data.assign(out.begin(), out.begin() + std::min<size_t>(r.result.bytes, out.size()));
    return r;
  }

  Reply Abort(uint8_t endpoint) {
    std::vector<uint8_t> none;
    return Raw(sim::IoctlAbortPipe, {endpoint}, none);
  }

 private:
  HANDLE handle_;
};

// Each test starts from an empty USB bus and adds the cards it needs.
class UsbBusTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::UsbBus::Reset(); }
};

}  // namespace simtest
