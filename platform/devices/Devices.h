// The device seam: what a simulated device implements and how it is found.
//
// The libraries reach devices only through CreateFile*, DeviceIoControl,
// CloseHandle and the SetupDi calls. Behind those calls sits this layer, the
// same code on both builds: on Linux inside the Win32 stand-in, on Windows in
// a test-only DLL that exports those calls under their Win32 names while
// everything else stays the real system. A device handle is a real kernel
// object of the platform (an event, signalled when a request on the file
// completes), and a completion is reported in the caller's OVERLAPPED record
// as the system reports it, so the platform's own GetOverlappedResult and
// waits work unchanged.
//
// Nothing here knows about any board; the simulator in sim/ builds on it.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winsim {

using FileId = uint64_t;

// One I/O control request as the driver sees it. The device layer builds it
// in DeviceIoControl after checking the caller's buffers, and shares it with
// the driver until the request completes.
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
  // The caller's record, for the device layer to find the request by it (a
  // cancel of one request); the driver never uses it.
  const void* Record() const { return record_; }
  void SetRecord(const void* record) { record_ = record; }
  // The thread that issued the request and its priority at that moment.
  DWORD ThreadId() const { return threadId_; }
  int ThreadPriority() const { return threadPriority_; }

  // Ends the request with a Win32 error, at most 0xFFFF as every Win32 error
  // is (0 for success; a failure may carry 0 as well, which the caller then
  // sees as a failure with last error 0)
  // and the number of output bytes. Only the first completion counts: it
  // copies min(bytesReturned, OutputSize()) bytes of Output() to the caller
  // before the caller can learn that the request ended; every later one
  // copies nothing and returns false. Callable from any thread.
  bool Complete(bool success, DWORD error, DWORD bytesReturned);
  bool Completed() const;

  // Used by the device layer: called once, by the first Complete.
  void OnComplete(std::function<void(bool success, DWORD error, DWORD bytes)> fn);
  // Used by the device layer: true while the issuing thread is inside the
  // DeviceIoControl that issued the request, with the driver's IoControl
  // running. A completion on that thread then writes the caller's buffer,
  // probed at issue, with a plain copy.
  void SetIssuing(bool inCall);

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
  const void* record_ = nullptr;
  DWORD threadId_;
  int threadPriority_;
  std::atomic<bool> issuing_{false};
  std::shared_ptr<State> state_;
};
using IoRequestPtr = std::shared_ptr<IoRequest>;

// The driver of one device, as the device layer sees it.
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
  // CloseHandle. The driver completes every request of the file that it
  // keeps, with the status it chooses for a request cancelled by a close;
  // then the device layer ends, with ERROR_OPERATION_ABORTED, every request
  // of the file that is still open (one the driver forgot, or one still on
  // its way in). So a request of a DeviceIoControl that raced the close may
  // arrive after Close, completed or not yet: the driver knows it by its file,
  // which is no longer open, and neither carries it out nor keeps it.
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

// What a device's installer leaves in the registry: a text value below
// HKEY_LOCAL_MACHINE (keyPath as "Software\\Maker"), in the view a 64-bit
// installer writes. The stand-in keeps it in its registry, where the
// programs find it as on an installed machine; the Windows test build leaves
// the machine's registry alone, so a test there writes what it reads.
void InstallRegistryText(const std::u16string& keyPath, const std::u16string& name, const std::u16string& text);

// Counters for leak checks. OpenHandleCount counts the process's open kernel
// handles (on Windows by asking the system about each handle value, since the
// process handle count is not reliable everywhere); DeviceInfoSetCount the
// device information sets made by SetupDiGetClassDevs and not yet destroyed.
size_t OpenHandleCount();
size_t DeviceInfoSetCount();

// Synchronous calls on an overlapped handle (DeviceIoControl without a
// record) that were woken by the completion of another request on the same
// handle while their own was still pending, and so failed with
// ERROR_IO_PENDING: two requests at once on one such handle, a client's bug.
// A correct client leaves it at 0.
size_t OverlappingSynchronousRequests();

// UTF-16 helpers for paths.
std::u16string Widen(const std::string& s);
std::string Narrow(const std::u16string& s);
// A UTF-16 string as the W calls take it (WCHAR is a UTF-16 unit on both
// builds, but a distinct type on each).
inline LPCWSTR AsWide(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

}  // namespace winsim
