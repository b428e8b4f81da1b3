// The device-interface registry and its enumeration by the SetupDi calls.
//
// A device information set is a snapshot taken by SetupDiGetClassDevs: a
// device registered or unplugged later does not change an enumeration in
// progress, as with a real set. Sets are not kernel handles; they are neither
// counted by OpenHandleCount nor closable by CloseHandle.
#include "platform/devices/DeviceCalls.h"
#include "platform/devices/Locks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace winsim::devices {
namespace {

struct Interface {
  GUID interfaceClass;
  std::u16string path;
  // Null while the path is unregistered (its device unplugged): the entry
  // stays, so that a device that comes back under the same path is
  // enumerated where it was, as the interface's registry entry outlives the
  // device's absence on Windows.
  std::shared_ptr<Device> device;
};

struct DevInfoSet {
  struct Entry {
    GUID interfaceClass;
    std::u16string path;
  };
  std::vector<Entry> entries;
};

char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

struct PathLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return Fold(x) < Fold(y); });
  }
};

bool SamePath(const std::u16string& a, const std::u16string& b) { return !PathLess{}(a, b) && !PathLess{}(b, a); }

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Its own lock: the registry is consulted by CreateFile before any kernel
// object exists, and tests change it while no handle is involved.
struct Registry {
  Mutex lock;
  std::vector<Interface> interfaces;  // order of first registration
  std::map<std::u16string, DetailFault, PathLess> faults;
  DWORD classDevsFailure = 0;
  std::set<DevInfoSet*> sets;
};

Registry& Reg() {
  static auto* registry = new Registry;
  return *registry;
}

// The set's entry that an SP_DEVICE_INTERFACE_DATA names, by the position
// that SetupDiEnumDeviceInterfaces stored in Reserved.
const DevInfoSet::Entry* EntryOf(const DevInfoSet& set, const SP_DEVICE_INTERFACE_DATA& data) {
  if (data.Reserved == 0 || data.Reserved > set.entries.size()) return nullptr;
  return &set.entries[data.Reserved - 1];
}

template <typename Detail>
BOOL GetDetail(HDEVINFO deviceInfoSet, PSP_DEVICE_INTERFACE_DATA interfaceData, Detail* detail, DWORD detailSize,
               LPDWORD requiredSize) {
  Registry& r = Reg();
  std::unique_lock<Mutex> g(r.lock);
  auto* set = static_cast<DevInfoSet*>(deviceInfoSet);
  if (!r.sets.contains(set)) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  const DevInfoSet::Entry* entry = EntryOf(*set, *interfaceData);
  if (entry == nullptr) return Fail(ERROR_INVALID_PARAMETER);

  using Char = std::remove_extent_t<decltype(Detail::DevicePath)>;
  std::basic_string<Char> path;
  if constexpr (sizeof(Char) == 1) {
    path = Narrow(entry->path);
  } else {
    path.assign(entry->path.begin(), entry->path.end());  // WCHAR is a UTF-16 unit on both builds
  }
  const DWORD pathBytes = static_cast<DWORD>((path.size() + 1) * sizeof(Char));
  const DWORD needed = static_cast<DWORD>(offsetof(Detail, DevicePath)) + pathBytes;
  auto f = r.faults.find(entry->path);
  const DetailFault fault = f == r.faults.end() ? DetailFault{} : f->second;

  if (detail == nullptr) {
    if (detailSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    if (requiredSize != nullptr) *requiredSize = fault.reportedSize.value_or(needed);
    return Fail(fault.sizeQueryError);
  }
  if (detail->cbSize != sizeof(Detail)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (requiredSize != nullptr) *requiredSize = needed;
  if (detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (fault.fillError != 0) return Fail(fault.fillError);
  // Through a byte pointer: DevicePath is declared with one element and the
  // path runs past it into the caller's larger buffer.
  std::memcpy(reinterpret_cast<char*>(detail) + offsetof(Detail, DevicePath), path.c_str(), pathBytes);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

std::shared_ptr<Device> FindDevice(const std::u16string& path) {
  Registry& r = Reg();
  std::lock_guard<Mutex> g(r.lock);
  for (const Interface& i : r.interfaces)
    if (SamePath(i.path, path)) return i.device;
  return nullptr;
}

}  // namespace winsim::devices

namespace winsim {

using devices::Interface;
using devices::Reg;
using devices::Registry;
using devices::SamePath;

// Registering a path already known (registered now, or unregistered since)
// puts the device in that path's entry, so a re-plug keeps its place in the
// enumeration order. A replaced or unregistered driver is released after
// the registry's lock: its destructor may call into the stand-in.
void RegisterDeviceInterface(const GUID& interfaceClass, const std::u16string& path, std::shared_ptr<Device> device) {
  Registry& r = Reg();
  std::unique_lock<Mutex> g(r.lock);
  for (Interface& i : r.interfaces) {
    if (SamePath(i.path, path)) {
      Interface replaced = std::exchange(i, Interface{interfaceClass, path, std::move(device)});
      g.unlock();
      return;
    }
  }
  r.interfaces.push_back(Interface{interfaceClass, path, std::move(device)});
}

// The entry stays, without its device: neither enumerated nor opened.
void UnregisterDeviceInterface(const std::u16string& path) {
  Registry& r = Reg();
  std::shared_ptr<Device> released;
  std::lock_guard<Mutex> g(r.lock);
  for (Interface& i : r.interfaces) {
    if (SamePath(i.path, path)) released = std::exchange(i.device, nullptr);
  }
}

// Forgets every path, its place in the order and every detail fault.
void UnregisterAllDeviceInterfaces() {
  Registry& r = Reg();
  std::vector<Interface> removed;
  std::lock_guard<Mutex> g(r.lock);
  removed.swap(r.interfaces);
  r.faults.clear();
}

void SetDetailFault(const std::u16string& path, const DetailFault& fault) {
  Registry& r = Reg();
  std::lock_guard<Mutex> g(r.lock);
  r.faults[path] = fault;
}

void SetClassDevsFailure(DWORD error) {
  Registry& r = Reg();
  std::lock_guard<Mutex> g(r.lock);
  r.classDevsFailure = error;
}

size_t DeviceInfoSetCount() {
  Registry& r = Reg();
  std::lock_guard<Mutex> g(r.lock);
  return r.sets.size();
}

}  // namespace winsim

using namespace winsim;
using namespace winsim::devices;

HDEVINFO WINAPI SimSetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR, HWND, DWORD Flags) {
  Registry& r = Reg();
  std::lock_guard<Mutex> g(r.lock);
  if (r.classDevsFailure != 0) return Fail(r.classDevsFailure, INVALID_HANDLE_VALUE);
  const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
  if ((Flags & DIGCF_DEVICEINTERFACE) == 0 || (ClassGuid == nullptr && !allClasses))
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  auto set = std::make_unique<DevInfoSet>();
  for (const Interface& i : r.interfaces) {
    if (i.device && (allClasses || SameGuid(i.interfaceClass, *ClassGuid)))
      set->entries.push_back({i.interfaceClass, i.path});
  }
  r.sets.insert(set.get());
  SetLastError(ERROR_SUCCESS);
  return set.release();
}

HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags) {
  if (Enumerator == nullptr) return SimSetupDiGetClassDevsW(ClassGuid, nullptr, hwndParent, Flags);
  const std::u16string enumerator = Widen(Enumerator);
  return SimSetupDiGetClassDevsW(ClassGuid, reinterpret_cast<PCWSTR>(enumerator.c_str()), hwndParent, Flags);
}

BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA, const GUID* InterfaceClassGuid,
                                           DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  Registry& r = Reg();
  std::lock_guard<Mutex> g(r.lock);
  auto* set = static_cast<DevInfoSet*>(DeviceInfoSet);
  if (!r.sets.contains(set)) return Fail(ERROR_INVALID_HANDLE);
  if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  DWORD seen = 0;
  for (size_t i = 0; i < set->entries.size(); ++i) {
    if (!SameGuid(set->entries[i].interfaceClass, *InterfaceClassGuid)) continue;
    if (seen++ != MemberIndex) continue;
    DeviceInterfaceData->InterfaceClassGuid = set->entries[i].interfaceClass;
    DeviceInterfaceData->Flags = 1;  // SPINT_ACTIVE: registered means present
    DeviceInterfaceData->Reserved = i + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                PSP_DEVINFO_DATA) {
  return GetDetail(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
                   RequiredSize);
}

BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                PSP_DEVINFO_DATA) {
  return GetDetail(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
                   RequiredSize);
}

BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  Registry& r = Reg();
  std::lock_guard<Mutex> g(r.lock);
  auto* set = static_cast<DevInfoSet*>(DeviceInfoSet);
  if (r.sets.erase(set) == 0) return Fail(ERROR_INVALID_HANDLE);
  delete set;
  return TRUE;
}
