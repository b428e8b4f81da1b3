// The card table: card numbers, per-thread device handles, the device scan,
// the unplug translation, closing, and start-up and unload.
#include "ostrix/CoreExports.h"

#include <algorithm>

#include "platform/rtl/DevicePaths.h"
#include "platform/rtl/KernelObjects.h"
#include "platform/rtl/NeverDestroyed.h"
#include "platform/rtl/Thread.h"
#include "platform/rtl/SystemVersion.h"

namespace ostrix {

namespace {

// Unload empties the slots, but never destroys them.
constinit rtl::NeverDestroyed<TDeviceData[MaxCards]> Table;

// Serialises scans, closes and the unplug translation with each other: two
// scans must not open one device into two slots, and a translation's close
// and reserve must be one step. Recursive, because the request that a close
// sends may fail and be translated into a close of the same card.
constinit HANDLE hCardLock = nullptr;

constinit bool StartupDone = false;

using rtl::TMutexHold;

// A device handle of a card, opened as every handle of Ostrix is: for
// overlapped I/O, although requests are sent on it without a record.
HANDLE OpenCardPath(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

constexpr DWORD ProductIDs[] = {0x8080, 0x8081};
constexpr size_t DeviceDescriptorSize = 18;
bool IsSupportedProduct(DWORD pid) {
  for (DWORD supported : ProductIDs)
    if (pid == supported) return true;
  return false;
}

bool IsOpenPath(const std::string& path) {
  for (const TDeviceData& slot : DeviceTable)
    if (slot.bGotHandle.load() && slot.DevPath == path) return true;
  return false;
}

int32_t FirstFreeSlot() {
  for (int32_t i = 0; i < MaxCards; ++i)
    if (!DeviceTable[i].bGotHandle.load() && !DeviceTable[i].bDeviceWasHere.load()) return i;
  return -1;
}

// The product ID of the card behind a fresh handle, or 0 when its device
// descriptor cannot be read whole.
DWORD ReadProductID(HANDLE hDevice) {
  uint8_t descriptor[DeviceDescriptorSize] = {};
  uint32_t size = sizeof descriptor;
  if (ControlReadOnHandle(hDevice, 0x00, 6, 0x0100, 0, size, descriptor) != ERROR_SUCCESS ||
      size < DeviceDescriptorSize)
    return 0;
  return DWORD(descriptor[10]) | DWORD(descriptor[11]) << 8;
}

// Empties a closing card's handle table. A handle that no request runs on
// is closed; one that a request still runs on is left to that request's
// thread, which closes it when it is done, after its I/O is cancelled so
// that a transfer waiting for the card ends now. The cancel ends the request
// with the system's "aborted"; when an unplug closes the card, the entry
// remembers that it was the unplug's cancel, decided under the slot's mutex
// so that the request's thread reads it only once it is settled.
void CloseSlotHandles(TDeviceData& slot, bool unplugged) {
  TMutexHold hold(slot.hHandleTableMutex);
  for (const THandleTableEntry& entry : slot.HandleTable) {
    if (entry.Users == 0) {
      CloseHandle(entry.hDevice);
    } else {
      THandleTableEntry closing = entry;
      // True only when a request was still running: one that a pipe abort
      // ended before is the client's abort, and stays one.
      closing.bCancelledByUnplug = CancelIoEx(entry.hDevice, nullptr) && unplugged;
      slot.ClosingHandles.push_back(closing);
    }
  }
  slot.HandleTable.clear();
}

bool IsUnplugError(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_INVALID_HANDLE || e == ERROR_DEVICE_NOT_CONNECTED ||
         e == ERROR_DEVICE_REMOVED;
}

}  // namespace

TDeviceData (&DeviceTable)[MaxCards] = Table.value;

const GUID InterfaceClassGUID = {0xD52D27E3, 0xCF76, 0x25EB, {0x72, 0xEA, 0x59, 0x6F, 0x22, 0x34, 0xC0, 0xE1}};

constinit uint8_t OSClass = 0;
constinit bool bIsXPOrLater = false;

TResultCode ResolveCardNum(int32_t& CardNum) {
  if (CardNum != CardNumFirst && CardNum != CardNumOnly)
    return CardNum >= 0 && CardNum < MaxCards ? ERROR_SUCCESS : ERROR_INVALID_INDEX;
  const bool only = CardNum == CardNumOnly;
  bool found = false;
  for (int32_t i = 0; i < MaxCards; ++i) {
    if (!DeviceTable[i].bGotHandle.load()) continue;
    if (found) return ERROR_DUP_NAME;  // a second open card for -3
    CardNum = i;
    found = true;
    if (!only) break;
  }
  return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

TResultCode CheckCardOpen(int32_t CardNum) {
  const TDeviceData& slot = DeviceTable[CardNum];
  if (slot.bGotHandle.load()) return ERROR_SUCCESS;
  if (slot.bDeviceWasHere.load()) return ERROR_DEVICE_REMOVED;
  return ERROR_FILE_NOT_FOUND;
}

TResultCode ValidateCard(int32_t& CardNum) {
  if (const TResultCode bad = ResolveCardNum(CardNum)) return bad;
  return CheckCardOpen(CardNum);
}

TCardIdentity CardIdentity(int32_t CardNum) {
  TDeviceData& slot = DeviceTable[CardNum];
  TMutexHold hold(slot.hHandleTableMutex);
  return {slot.PID, slot.PIDCaps};
}

THandleLease GetThreadDeviceHandle(int32_t CardNum) {
  TDeviceData& slot = DeviceTable[CardNum];
  const DWORD threadId = GetCurrentThreadId();
  TMutexHold hold(slot.hHandleTableMutex);
  // A close clears bGotHandle before it takes this mutex to empty the table:
  // seen here, the card is gone and no handle may be had or opened for it.
  if (!slot.bGotHandle.load()) return THandleLease(CardNum, INVALID_HANDLE_VALUE, CheckCardOpen(CardNum), false);
  for (THandleTableEntry& entry : slot.HandleTable) {
    if (entry.ThreadID != threadId) continue;
    ++entry.Users;
    return THandleLease(CardNum, entry.hDevice, ERROR_SUCCESS, true);
  }
  const HANDLE hDevice = OpenCardPath(slot.DevPath);
  // A failed open records nothing, so the thread's next request tries again.
  if (hDevice == INVALID_HANDLE_VALUE) return THandleLease(CardNum, INVALID_HANDLE_VALUE, ERROR_SUCCESS, false);
  slot.HandleTable.push_back({threadId, hDevice, 1});
  return THandleLease(CardNum, hDevice, ERROR_SUCCESS, true);
}

THandleLease::~THandleLease() {
  if (!counted_) return;
  TDeviceData& slot = DeviceTable[CardNum_];
  TMutexHold hold(slot.hHandleTableMutex);
  for (THandleTableEntry& entry : slot.HandleTable) {
    if (entry.hDevice != hDevice_) continue;
    --entry.Users;
    return;
  }
  // The card was closed while the request ran: the last user closes.
  for (auto it = slot.ClosingHandles.begin(); it != slot.ClosingHandles.end(); ++it) {
    if (it->hDevice != hDevice_) continue;
    if (--it->Users == 0) {
      CloseHandle(it->hDevice);
      slot.ClosingHandles.erase(it);
    }
    return;
  }
}

DWORD THandleLease::ErrorOf(DWORD e) const {
  if (e != ERROR_OPERATION_ABORTED || !counted_) return e;
  TDeviceData& slot = DeviceTable[CardNum_];
  TMutexHold hold(slot.hHandleTableMutex);
  for (const THandleTableEntry& entry : slot.ClosingHandles)
    if (entry.hDevice == hDevice_) return entry.bCancelledByUnplug ? ERROR_DEVICE_REMOVED : e;
  return e;
}

void AddThreadDeviceHandle(int32_t CardNum, HANDLE hDevice) {
  TDeviceData& slot = DeviceTable[CardNum];
  TMutexHold hold(slot.hHandleTableMutex);
  slot.HandleTable.push_back({GetCurrentThreadId(), hDevice, 0});
}

TStringArray EnumerateCardPaths(const GUID& classGuid) { return rtl::EnumerateDevicePaths<CHAR>(classGuid); }

void ScanDevices() {
  TMutexHold lock(hCardLock);
  for (const std::string& path : EnumerateCardPaths(InterfaceClassGUID)) {
    if (IsOpenPath(path)) continue;
    const HANDLE hDevice = OpenCardPath(path);
    if (hDevice == INVALID_HANDLE_VALUE || hDevice == nullptr) continue;
    const DWORD pid = ReadProductID(hDevice);
    if (!IsSupportedProduct(pid)) {
      CloseHandle(hDevice);
      continue;
    }
    const int32_t free = FirstFreeSlot();
    if (free < 0) {
      // The table is full: the devices after this one are not looked at.
      CloseHandle(hDevice);
      return;
    }
    TDeviceData& slot = DeviceTable[free];
    {
      TMutexHold hold(slot.hHandleTableMutex);
      slot.DevPath = path;
      slot.PID = pid;
      slot.PIDCaps = TPIDCaps{0, true, true};
    }
    AddThreadDeviceHandle(free, hDevice);
    slot.bGotHandle.store(true);
  }
}

TResultCode TranslateLastError(int32_t CardNum, DWORD e) {
  if (e == ERROR_SUCCESS) return ERROR_GEN_FAILURE;
  if (!IsUnplugError(e)) return e;
  CloseCard(CardNum, true);
  return ERROR_DEVICE_REMOVED;
}


TResultCode CloseCard(int32_t CardNum, bool reserve) {
  TMutexHold lock(hCardLock);
  if (const TResultCode bad = ResolveCardNum(CardNum)) return bad;
  TDeviceData& slot = DeviceTable[CardNum];
  if (!slot.bGotHandle.load()) {
    // The unplug translation reserves the slot whatever it found; a client
    // releases a reserved slot, and a free one has nothing to close.
    if (reserve) {
      slot.bDeviceWasHere.store(true);
      return ERROR_SUCCESS;
    }
    if (slot.bDeviceWasHere.exchange(false)) return ERROR_SUCCESS;
    return ERROR_INVALID_HANDLE;
  }
  if (slot.bAIEnabled.exchange(false)) {
    // Switch the analog inputs off again. Should this fail for a card that
    // is gone, its translation closes this card first; nothing changes for
    // what follows.
    GenericVendorWrite(CardNum, 0x40, 1, 1, 0, nullptr);
  }
  // Reserved before the card stops being open, so that no one sees the slot
  // free in between; no one may take a new handle from here on.
  slot.bDeviceWasHere.store(reserve);
  slot.bGotHandle.store(false);
  try {
    CloseSlotHandles(slot, reserve);
  } catch (...) {
    const DWORD e = GetLastError();
    return e != ERROR_SUCCESS ? e : ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

uint8_t GetOSClass() {
  const rtl::TOSClass os = rtl::DetectOSClass();
  if (os.bIsXPOrLater) bIsXPOrLater = true;
  // Ostrix knows no class above Windows NT 5.x: every later NT is one.
  return std::min<uint8_t>(os.OSClass, 4);
}

void InitializeLibrary() {
  if (StartupDone) return;
  StartupDone = true;
  // The locks exist before any slot can be reached, and until unload.
  hCardLock = CreateMutexW(nullptr, FALSE, nullptr);
  for (TDeviceData& slot : DeviceTable) slot.hHandleTableMutex = CreateMutexW(nullptr, FALSE, nullptr);
  OSClass = GetOSClass();
  try {
    ScanDevices();
  } catch (...) {
    // Start-up runs inside the loader; nothing may escape it. The cards
    // opened before the failure stay usable.
  }
}

std::atomic<bool> LibraryDetached{false};

void ProcessDetach(bool processEnding) {
  LibraryDetached.store(true);
  // The system has ended every other thread where it stood, perhaps inside
  // a lock of the device layer that closing a handle takes and that nobody
  // will release; it reclaims the handles and the memory itself.
  if (processEnding) return;
  // Reaction threads still in the library mean the process is ending with
  // them (on Linux they run on while the exit handlers run; on Windows the
  // system has killed them where they stood). One that wakes may still use
  // the table and its locks, so those stay as they are.
  if (rtl::TThread::Running() > 0) return;
  // The device handles stay open: closing cards is the client's call.
  for (TDeviceData& slot : DeviceTable) {
    // Released, not just emptied.
    std::vector<THandleTableEntry>().swap(slot.HandleTable);
    std::vector<THandleTableEntry>().swap(slot.ClosingHandles);
    std::string().swap(slot.DevPath);
    if (slot.hHandleTableMutex != nullptr) CloseHandle(slot.hHandleTableMutex);
    slot.hHandleTableMutex = nullptr;
  }
  if (hCardLock != nullptr) CloseHandle(hCardLock);
  hCardLock = nullptr;
}

}  // namespace ostrix

using namespace ostrix;

extern "C" {

OSTRIX_EXPORT TResultCode OSTRIX_CALL Ostrix_CloseCard(int32_t CardNum) {
  return ResultOf([&] { return CloseCard(CardNum, false); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL Ostrix_CloseAll(void) {
  return ResultOf([&]() -> TResultCode {
    TMutexHold lock(hCardLock);
    // A free slot has nothing to close, so it cannot make the whole close
    // fail.
    TResultCode first = ERROR_SUCCESS;
    for (int32_t i = 0; i < MaxCards; ++i) {
      if (!DeviceTable[i].bGotHandle.load() && !DeviceTable[i].bDeviceWasHere.load()) continue;
      const TResultCode result = CloseCard(i, false);
      if (first == ERROR_SUCCESS) first = result;
    }
    return first;
  });
}

}  // extern "C"
