// Win32 stand-in: device-interface enumeration.
#pragma once

#include "platform/posix/Win32Types.h"

// Takes a snapshot of the registered interfaces of ClassGuid (every class
// with DIGCF_ALLCLASSES), in the order their paths were first registered: a
// path registered again after an unregistration (a device re-plugged) keeps
// its place. Flags must include DIGCF_DEVICEINTERFACE, else
// ERROR_INVALID_PARAMETER. Fails with INVALID_HANDLE_VALUE. The set is not a
// kernel handle. This call, SetupDiEnumDeviceInterfaces and a detail call
// that fills the buffer clear the last error when they succeed.
WINSIM_API HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
WINSIM_API HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
// cbSize must be sizeof(SP_DEVICE_INTERFACE_DATA), else
// ERROR_INVALID_USER_BUFFER; past the last member ERROR_NO_MORE_ITEMS.
WINSIM_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                            const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                            PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// The size query (no buffer) fails with ERROR_INSUFFICIENT_BUFFER and
// reports the size needed: offsetof(DevicePath) + the path's characters and
// its terminator. A buffer whose cbSize is not the structure's size fails
// with ERROR_INVALID_USER_BUFFER, one too small for the path with
// ERROR_INSUFFICIENT_BUFFER.
WINSIM_API BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                 DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                 PSP_DEVINFO_DATA DeviceInfoData);
WINSIM_API BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                 DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                 PSP_DEVINFO_DATA DeviceInfoData);
WINSIM_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
#define SetupDiGetClassDevs SetupDiGetClassDevsW
