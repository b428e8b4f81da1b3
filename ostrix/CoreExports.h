// The card table and the USB transfer layer: what every export of Ostrix uses
// to decide which card a call talks to and to send it requests.
//
// Locking, in the one order allowed: the library's card lock (process-wide,
// recursive: scans, closes and the unplug translation, which may close a
// card from inside a close), then a slot's hHandleTableMutex (its handle
// table). The card lock is never held across a bulk transfer, which may wait
// for the card indefinitely.
#pragma once

#include "ostrix.h"
#include "platform/rtl/ExportGuard.h"
#include "platform/win32.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrix {

using ::TResultCode;

constexpr int32_t CardNumFirst = -2;
constexpr int32_t CardNumOnly = -3;
constexpr int32_t MaxCards = 32;

// One thread's device handle for a card. Users counts the requests now
// running on it: a close leaves such a handle to its last user.
// bCancelledByUnplug: the close that took the handle was an unplug's, and
// it cancelled the request running on it.
struct THandleTableEntry {
  DWORD ThreadID = 0;
  HANDLE hDevice = INVALID_HANDLE_VALUE;
  uint32_t Users = 0;
  bool bCancelledByUnplug = false;
};

struct TPIDCaps {
  double RootClock = 0;
  bool bGetName = false;
  bool bCanWDGInit = false;
};

using TStringArray = std::vector<std::string>;

class TBulkPseudoIRQThread;

// Bulk IN endpoints on which a card sends its events: the watchdog's, and
// the inputs' changes of state.
constexpr uint8_t EndpointWatchdogEvent = 0x82;
constexpr uint8_t EndpointChangeOfState = 0x88;
constexpr unsigned EndpointCount = 32;

// One card slot. The two flags are read without a lock (every export's
// open check); they change only under the card lock. DevPath, PID, PIDCaps
// and the handle tables change only under both the card lock and the slot's
// mutex, so either lock suffices to read them.
struct TDeviceData {
  std::atomic<bool> bDeviceWasHere{false};
  std::atomic<bool> bGotHandle{false};
  HANDLE hHandleTableMutex = nullptr;
  std::vector<THandleTableEntry> HandleTable;
  // Handles of a closed card that requests still run on; the last user
  // closes each.
  std::vector<THandleTableEntry> ClosingHandles;
  std::string DevPath;
  DWORD PID = 0;
  TPIDCaps PIDCaps;
  // The reaction thread started last, for identity only: the thread frees
  // itself and clears this on its way out while it is still the one named.
  std::atomic<TBulkPseudoIRQThread*> BulkPseudoIRQThread{nullptr};
  // The reaction to a watchdog event, 0..5, read by the thread after its
  // event.
  std::atomic<uint32_t> WDGAction{0};
  std::atomic<bool> bAIEnabled{false};
  // Per endpoint number: an abort was asked for the waits on it. Neither
  // opening nor closing the card resets these.
  std::atomic<uint32_t> EndpointAbort[EndpointCount]{};
};

extern TDeviceData (&DeviceTable)[MaxCards];

// {D52D27E3-CF76-25EB-72EA-596F2234C0E1}
extern const GUID InterfaceClassGUID;

// Set once at load.
extern uint8_t OSClass;
extern bool bIsXPOrLater;

// ---- card numbers and slots ----------------------------------------------

// Replaces -2 (first open card) and -3 (the only open card) by a slot
// number: 0, or 1413 out of range, 2 no open card, 52 more than one for -3.
TResultCode ResolveCardNum(int32_t& CardNum);
// 0 open, 1617 reserved after an unplug, 2 free. CardNum is resolved.
TResultCode CheckCardOpen(int32_t CardNum);
// ResolveCardNum, then CheckCardOpen of the resolved number.
TResultCode ValidateCard(int32_t& CardNum);
// What a slot's card is, read under its mutex.
struct TCardIdentity {
  DWORD PID = 0;
  TPIDCaps PIDCaps;
};
TCardIdentity CardIdentity(int32_t CardNum);

// The calling thread's device handle for a card while one request runs on
// it. Refused() is the open check's code when the card was closed before
// the handle could be had (nothing may then be sent); otherwise Handle() is
// the thread's handle, opened on its first request, or
// INVALID_HANDLE_VALUE when it cannot be opened (a request on it fails as
// the system fails it). Releasing the lease closes a handle whose card was
// closed while the request ran.
class THandleLease {
 public:
  THandleLease(const THandleLease&) = delete;
  THandleLease& operator=(const THandleLease&) = delete;
  ~THandleLease();
  TResultCode Refused() const { return refused_; }
  HANDLE Handle() const { return hDevice_; }
  // The error that a request on the handle failed with, as the client is to
  // see it: e, except that a request which the close of an unplugged card
  // cancelled failed because the card is gone (ERROR_DEVICE_REMOVED), not
  // because the client aborted it.
  DWORD ErrorOf(DWORD e) const;

 private:
  friend THandleLease GetThreadDeviceHandle(int32_t CardNum);
  THandleLease(int32_t CardNum, HANDLE hDevice, TResultCode refused, bool counted)
      : CardNum_(CardNum), hDevice_(hDevice), refused_(refused), counted_(counted) {}
  int32_t CardNum_;
  HANDLE hDevice_;
  TResultCode refused_;
  bool counted_;
};
THandleLease GetThreadDeviceHandle(int32_t CardNum);
// Records an open handle as the calling thread's for the card.
void AddThreadDeviceHandle(int32_t CardNum, HANDLE hDevice);

// ---- discovery ------------------------------------------------------------

TStringArray EnumerateCardPaths(const GUID& classGuid);
// Opens every supported card that is not open yet into the first free slot.
void ScanDevices();

// ---- unplug and close -------------------------------------------------------

// The result of a failed request on a resolved card, from its error e: 31
// for 0; for a device that is gone (2, 6, 1167, 1617) the card is closed,
// its slot reserved, and the result is 1617; any other e unchanged. The
// caller captures e right after the request, before anything else can
// change the thread's last error.
TResultCode TranslateLastError(int32_t CardNum, DWORD e);
// Closes the card and frees its slot, or with `reserve` keeps the slot
// reserved (the unplug translation's close).
TResultCode CloseCard(int32_t CardNum, bool reserve);

uint8_t GetOSClass();

// ---- transfers --------------------------------------------------------------

// The single-transfer record of the card's driver, in front of every control
// transfer's data and the whole input of a bulk transfer.
#pragma pack(push, 1)
struct TTransferHeader {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  uint32_t TimeOut;
  uint8_t Reserved12;
  uint8_t EndpointAddress;
  uint32_t Status14;
  uint32_t Status18;
  uint32_t Reserved22;
  uint32_t Reserved26;
  uint32_t DataOffset;
  uint32_t DataLength;
};
#pragma pack(pop)
static_assert(sizeof(TTransferHeader) == 38);
static_assert(offsetof(TTransferHeader, wLength) == 6 && offsetof(TTransferHeader, TimeOut) == 8 &&
              offsetof(TTransferHeader, EndpointAddress) == 13 && offsetof(TTransferHeader, Status14) == 14 &&
              offsetof(TTransferHeader, DataOffset) == 30 && offsetof(TTransferHeader, DataLength) == 34);

enum : DWORD {
  IoctlControlTransfer = 0x220020,
  IoctlBulkTransfer = 0x22004B,
  IoctlAbortPipe = 0x220044,
};

// The largest data stage a control transfer carries (wLength is 16 bits).
constexpr uint32_t MaxControlData = 0xFFFF;

// Vendor IN and OUT requests on a resolved, open card. DataSize above
// MaxControlData is refused with 87 before anything is sent. The IN request
// sends pData's bytes and replaces them by the reply; DataSize becomes the
// reply's length. A failed IN request is never translated; a failed OUT
// request goes through the unplug translation.
TResultCode VendorReadRequest(int32_t CardNum, uint8_t Request, uint16_t wValue, uint16_t wIndex, uint32_t& DataSize,
                              void* pData);
TResultCode VendorWriteRequest(int32_t CardNum, uint8_t Request, uint16_t wValue, uint16_t wIndex, uint32_t DataSize,
                               const void* pData);
// VendorReadRequest whose failed request goes through the unplug
// translation (the serial-number read, by which a client learns that a card
// is gone).
TResultCode VendorReadTranslated(int32_t CardNum, uint8_t Request, uint16_t wValue, uint16_t wIndex,
                                 uint32_t& DataSize, void* pData);
// The IN control transfer on a given handle, bmRequestType RequestTypeBits
// | 0x80; no card, no translation.
TResultCode ControlReadOnHandle(HANDLE hDevice, uint8_t RequestTypeBits, uint8_t Request, uint16_t wValue,
                                uint16_t wIndex, uint32_t& DataSize, void* pData);
// Ends every pending transfer of the endpoint on the card, whichever thread
// waits in it. Sent on the calling thread's own handle; never translated.
TResultCode AbortPipe(int32_t CardNum, uint8_t EndpointAddress);

// An event wait on a resolved card: blocks the calling thread until a packet
// of the bulk IN endpoint arrives (no time-out) and gives its length in
// Received. The endpoint's abort flag is taken after every transfer, failed
// or not: a failed transfer answers its own result (995 when an abort ended
// it), a successful one answers 995 when an abort was flagged, else 0.
TResultCode WaitForPacket(int32_t CardNum, uint8_t Endpoint, uint8_t* Packet, uint32_t Size, uint32_t& Received);
// Ends the event waits of the endpoint on a resolved card: the flag first,
// so that a wait its abort completes successfully still answers 995, then
// the pipe abort.
TResultCode AbortPacketWaits(int32_t CardNum, uint8_t Endpoint);

// ---- start-up and unload ------------------------------------------------------

void InitializeLibrary();
// Releases the card records at unload; when the process is ending
// (rtl/LibraryEntry.h) it leaves them to the system.
void ProcessDetach(bool processEnding = false);
// Set by the library's detach: a thread of the library that wakes after it
// belongs to a process that is ending, and does nothing more.
extern std::atomic<bool> LibraryDetached;

// No exception may cross the C boundary into a client.
using rtl::ExceptionsTo;
using rtl::ResultOf;

}  // namespace ostrix
