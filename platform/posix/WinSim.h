// The Linux stand-in's own interface, beside the Win32 calls: the driver seam
// that simulated devices implement, the device-interface registry that the
// SetupDi calls enumerate, and counters and settings for tests.
//
// Nothing here knows about any board; the simulator in sim/ builds on it.
#pragma once

#include "Win32StandIn.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winsim {

using FileId = uint64_t;

// One I/O control request as the driver sees it. The stand-in builds it in
// DeviceIoControl after checking the caller's buffers, and shares it with the
// driver until the request completes.
class IoRequest {
 public:
  // `callerOutput` is the caller's output buffer, checked writable; the
  // driver never sees it (see Output()).
  IoRequest(FileId file, DWORD code, std::vector<uint8_t> input, uint8_t* callerOutput, DWORD outputSize,
            bool hasOverlapped, DWORD threadId, int threadPriority);
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;

  FileId File() const { return file_; }
  DWORD Code() const { return code_; }
  // A copy of the caller's input buffer, taken when the request was issued.
  const std::vector<uint8_t>& Input() const { return input_; }
  // The request's own output buffer of OutputSize() bytes, zeroed at issue
  // (null when OutputSize() is 0). The driver writes it before it completes
  // the request, and never after. Only the first completion copies it to the
  // caller, and only the bytes it reports, so a caller whose request was
  // aborted (or answered short) never sees the driver's late or extra bytes.
  uint8_t* Output() const { return output_; }
  DWORD OutputSize() const { return outputSize_; }
  // Whether the caller passed an OVERLAPPED record.
  bool HasOverlapped() const { return hasOverlapped_; }
  // The thread that issued the request and its priority at that moment.
  DWORD ThreadId() const { return threadId_; }
  int ThreadPriority() const { return threadPriority_; }

  // Ends the request with a Win32 error (0 for success; a failure may carry
  // 0 as well, which the caller then sees as a failure with last error 0)
  // and the number of output bytes. Only the first completion counts: it
  // copies min(bytesReturned, OutputSize()) bytes of Output() to the caller
  // before the caller can learn that the request ended; every later one
  // copies nothing and returns false. Callable from any thread.
  bool Complete(bool success, DWORD error, DWORD bytesReturned);
  bool Completed() const;

  // Used by the stand-in: called once, by the first Complete.
  void OnComplete(std::function<void(bool success, DWORD error, DWORD bytes)> fn);

 private:
  // Outputs up to this size (every register access) need no allocation.
  static constexpr DWORD kInlineOutput = 16;
  struct State;
  FileId file_;
  DWORD code_;
  std::vector<uint8_t> input_;
  uint8_t* callerOutput_;
  DWORD outputSize_;
  uint8_t inlineOutput_[kInlineOutput] = {};
  std::unique_ptr<uint8_t[]> heapOutput_;
  uint8_t* output_;
  bool hasOverlapped_;
  DWORD threadId_;
  int threadPriority_;
  std::shared_ptr<State> state_;
};
using IoRequestPtr = std::shared_ptr<IoRequest>;

// The driver of one device, as the stand-in sees it.
class Device {
 public:
  virtual ~Device() = default;
  // CreateFile on the device's path. Returns 0, or the error CreateFile
  // fails with. `flags` are CreateFile's dwFlagsAndAttributes.
  virtual DWORD Open(FileId file, DWORD flags) = 0;
  // DeviceIoControl. The driver either completes the request before it
  // returns and returns false, or keeps it, returns true and completes it
  // later from any thread. Only that answer decides whether the caller sees
  // the request pending: a kept request is reported pending even when
  // another thread has completed it before IoControl returned.
  virtual bool IoControl(const IoRequestPtr& request) = 0;
  // CloseHandle. The stand-in has already completed the file's pending
  // requests with ERROR_OPERATION_ABORTED; the driver drops them. A request
  // of a DeviceIoControl that raced the close may still arrive afterwards,
  // already completed: the driver neither carries it out nor keeps it.
  virtual void Close(FileId file) = 0;
};

// How the two SetupDiGetDeviceInterfaceDetail calls fail for one interface.
struct DetailFault {
  // The size query's error (it always fails; ERROR_INSUFFICIENT_BUFFER is the
  // normal answer) and the size it reports, when not the true size.
  DWORD sizeQueryError = ERROR_INSUFFICIENT_BUFFER;
  std::optional<DWORD> reportedSize;
  // Non-zero: the fill call fails with this error.
  DWORD fillError = 0;
};

// Device interfaces, enumerated by class in the order their paths were
// first registered. An unregistered path is neither enumerated nor opened
// but keeps its place: registering it again (a re-plug) puts it back there.
// UnregisterAllDeviceInterfaces forgets every path and place.
void RegisterDeviceInterface(const GUID& interfaceClass, const std::u16string& path, std::shared_ptr<Device> device);
void UnregisterDeviceInterface(const std::u16string& path);
void UnregisterAllDeviceInterfaces();
void SetDetailFault(const std::u16string& path, const DetailFault& fault);
// Non-zero: SetupDiGetClassDevs fails with this error.
void SetClassDevsFailure(DWORD error);

// Counters for leak checks.
size_t OpenHandleCount();
// Device information sets made by SetupDiGetClassDevs and not yet destroyed.
size_t DeviceInfoSetCount();
// The threads now blocked in a wait on this object (0 for a handle that is
// not open): lets a test know its waiters are in place before it signals.
size_t WaiterCount(HANDLE h);
size_t LocalAllocCount();
// The next `count` LocalAlloc calls fail.
void FailLocalAlloc(size_t count);

// What GetVersionExW reports.
void SetVersion(DWORD platformId, DWORD major, DWORD minor);

// UTF-16 helpers for paths.
std::u16string Widen(const std::string& s);
std::string Narrow(const std::u16string& s);

}  // namespace winsim
