// A driver client for the simulator's tests: opens a board's path and sends
// requests through the stand-in, as Veyra does.
#pragma once

#include "sim/analog/AnalogBoard.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace simtest {

struct Reply {
  bool ok = false;
  DWORD error = 0;  // GetLastError after a failure
  DWORD bytes = 0;
};

inline std::vector<uint8_t> RegisterRecord(uint16_t offset, uint8_t width, uint32_t data = 0, uint8_t one = 1) {
  return {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), one, width,
          static_cast<uint8_t>(data), static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data >> 16),
          static_cast<uint8_t>(data >> 24)};
}

inline uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One overlapped request with its own event.
struct Overlapped {
  Overlapped() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() { CloseHandle(ov.hEvent); }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  OVERLAPPED ov{};
};

class Client {
 public:
  static constexpr DWORD kWatchdogMs = 10'000;

  explicit Client(const sim::AnalogBoard& board)
      : handle_(CreateFileW(winsim::AsWide(board.Config().path), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                            nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "open failed with " << GetLastError();
  }
  ~Client() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HANDLE Handle() const { return handle_; }

  Reply Call(DWORD code, std::vector<uint8_t> in, void* out, DWORD outSize, OVERLAPPED* ov = nullptr) {
    Reply r;
    SetLastError(0);
    r.ok = DeviceIoControl(handle_, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), out,
                           outSize, &r.bytes, ov);
    if (!r.ok) r.error = GetLastError();
    return r;
  }
  // Completes an overlapped request, waiting. A request still pending after
  // the watchdog's 10 s (a completion that is due takes microseconds) fails
  // the test, and is cancelled and waited for here, so that the caller may
  // free its record and buffer.
  Reply Finish(Overlapped& o) {
    if (WaitForSingleObject(o.ov.hEvent, kWatchdogMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the request never completed";
      End(o);
    }
    Reply r;
    SetLastError(0);
    r.ok = GetOverlappedResult(handle_, &o.ov, &r.bytes, FALSE);
    if (!r.ok) r.error = GetLastError();
    return r;
  }
  // Ends a request that may still be pending: cancels it and waits for its
  // completion, which a cancel makes at once. Only a driver that ignores the
  // cancel leaves it pending; then the process stops here rather than free
  // memory the driver still writes.
  void End(Overlapped& o) {
    DWORD bytes = 0;
    if (GetOverlappedResult(handle_, &o.ov, &bytes, FALSE) || GetLastError() != ERROR_IO_INCOMPLETE) return;
    CancelIoEx(handle_, &o.ov);
    if (WaitForSingleObject(o.ov.hEvent, kWatchdogMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "a cancelled request never completed";
      std::abort();
    }
  }

  uint32_t Read(uint16_t offset, uint8_t width) {
    std::array<uint8_t, 8> out{};
    Reply r = Call(sim::IoctlReadRegister, RegisterRecord(offset, width), out.data(), 8);
    EXPECT_TRUE(r.ok) << "read of " << offset << " failed with " << r.error;
    return Le32(&out[4]);
  }
  void Write(uint16_t offset, uint8_t width, uint32_t value) {
    std::array<uint8_t, 8> out{};
    Reply r = Call(sim::IoctlWriteRegister, RegisterRecord(offset, width, value), out.data(), 8);
    EXPECT_TRUE(r.ok) << "write of " << offset << " failed with " << r.error;
  }
  std::vector<uint32_t> ReadBlock32(uint16_t offset, size_t count) {
    std::vector<uint32_t> out(count);
    Reply r = Call(sim::IoctlReadRegisterBlock, RegisterRecord(offset, 4), out.data(),
                   static_cast<DWORD>(count * 4));
    EXPECT_TRUE(r.ok) << "block read failed with " << r.error;
    EXPECT_EQ(r.bytes, count * 4);
    return out;
  }
  Reply Dma(uint8_t command) {
    uint8_t byte = command;
    return Call(sim::IoctlDMAPiongControl, {command}, &byte, 1);
  }

 private:
  HANDLE handle_;
};

// Each test starts from an empty bus and adds the boards it needs.
class AnalogBusTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::AnalogBus::Reset(); }
};

}  // namespace simtest
