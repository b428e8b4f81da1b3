// Discovery of the boards, start-up at load and shut-down at unload.
#include "veyra/CoreExports.h"
#include "veyra/PIOExports.h"
#include "platform/rtl/DevicePaths.h"
#include "platform/rtl/FaultCatch.h"
#include "platform/rtl/SystemVersion.h"

namespace veyra {

namespace {

// Start-up runs once. Its own flag, not the operating-system class: a class
// of 0 (a platform we do not know) must not make a second call discover the
// boards again.
constinit bool StartupDone = false;
// What the operating system is; kept for reference, nothing reads it.
constinit uint8_t OSClass = 0;
// Installed by start-up; the library's detach step runs it.
using TDetachHandler = void (*)(DWORD reason);
constinit TDetachHandler ProcessDetachHandler = nullptr;

// The device-ID groups, which decide a board's register map.
enum class TDeviceGroup { None, Native16, Probed, Brisk };

struct TDeviceIDRange {
  DWORD First;
  DWORD Last;
  TDeviceGroup Group;
};

constexpr TDeviceIDRange DeviceIDRanges[] = {
    {0x1100, 0x1100, TDeviceGroup::Native16}, {0x8258, 0x825A, TDeviceGroup::Native16},
    {0x82E8, 0x82EA, TDeviceGroup::Native16}, {0xC258, 0xC25A, TDeviceGroup::Native16},
    {0xC2E8, 0xC2EA, TDeviceGroup::Native16}, {0x8058, 0x805A, TDeviceGroup::Probed},
    {0x80E8, 0x80EA, TDeviceGroup::Probed},   {0xC058, 0xC05A, TDeviceGroup::Probed},
    {0xC0E8, 0xC0EA, TDeviceGroup::Probed},   {0x805C, 0x805E, TDeviceGroup::Brisk},
    {0x80EC, 0x80EE, TDeviceGroup::Brisk},    {0xC05C, 0xC05E, TDeviceGroup::Brisk},
    {0xC0EC, 0xC0EE, TDeviceGroup::Brisk},
};

TDeviceGroup DeviceGroupOf(DWORD deviceID) {
  for (const TDeviceIDRange& range : DeviceIDRanges)
    if (deviceID >= range.First && deviceID <= range.Last) return range.Group;
  return TDeviceGroup::None;
}

// Boards on the 16-bit map start with both sequencers idle.
void WriteIdleControlWords(uint64_t iBoard) {
  for (unsigned s = 0; s < 2; ++s) WriteRegister(2, SequencerRegister(regSequencerControl, s), IdleControlWord, iBoard);
}

void CloseBoardHandles(TDeviceData& board) {
  CloseAndInvalidate(board.hDevice);
  CloseAndInvalidate(board.hThreadingMutex);
  CloseAndInvalidate(board.SequencerAcq[0].hMutex);
  CloseAndInvalidate(board.SequencerAcq[1].hMutex);
}

// Opens and identifies the device of DeviceData[iBoard], whose path is set.
// False when the device is refused; its handle is closed again.
bool AcceptBoard(uint64_t iBoard) {
  TDeviceData& board = DeviceData[iBoard];
  board.hDevice = CreateFileW(board.SymbolicLink.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (board.hDevice == INVALID_HANDLE_VALUE) return false;

  DWORD reply[2] = {0, 0};
  DWORD replied = 0;
  if (CallDriver(board.hDevice, IoctlGetDeviceID, nullptr, 0, reply, sizeof reply, &replied, nullptr) !=
          ERROR_SUCCESS ||
      replied < sizeof reply) {
    CloseAndInvalidate(board.hDevice);
    return false;
  }
  board.DeviceID = reply[0];
  const TDeviceGroup group = DeviceGroupOf(board.DeviceID);
  if (group == TDeviceGroup::None) {
    CloseAndInvalidate(board.hDevice);
    return false;
  }

  // A failed read leaves InvalidRegisterValue as the clock, and a failed map
  // probe selects the 16-bit map; neither refuses the board.
  board.BaseClock = ReadRegister(4, regClockRate, iBoard);
  switch (group) {
    case TDeviceGroup::Probed:
      if (IsNewer32BitLayout(ReadRegister(4, regRegisterMapId, iBoard))) {
        board.ImmediateMode = imNative32;
        board.RegisterMap = rmPelmar;
        break;
      }
      WriteIdleControlWords(iBoard);
      break;
    case TDeviceGroup::Native16:
      WriteIdleControlWords(iBoard);
      break;
    case TDeviceGroup::Brisk:
      board.ImmediateMode = imNative32;
      board.RegisterMap = rmBrisk;
      break;
    case TDeviceGroup::None:
      break;
  }

  board.hThreadingMutex = CreateMutexW(nullptr, FALSE, nullptr);
  board.SequencerAcq[0].hMutex = CreateMutexW(nullptr, FALSE, nullptr);
  board.SequencerAcq[1].hMutex = CreateMutexW(nullptr, FALSE, nullptr);
  return true;
}

}  // namespace

TStringArray16 EnumerateDevicePaths(const GUID& classGuid) { return rtl::EnumerateDevicePaths<WCHAR>(classGuid); }

void BuildDeviceTable() {
  const TStringArray16 paths = EnumerateDevicePaths(DeviceInterfaceGUID);
  // Sized before the first device is opened: the register requests made for
  // the board being filled must pass the board-index test.
  DeviceData.assign(paths.size(), TDeviceData{});
  size_t accepted = 0;
  try {
    for (const TString16& path : paths) {
      DeviceData[accepted] = TDeviceData{};
      DeviceData[accepted].SymbolicLink = path;
      if (AcceptBoard(accepted)) ++accepted;
    }
  } catch (...) {
    // The board being filled gets no index; what it had opened is closed.
    if (accepted < DeviceData.size()) CloseBoardHandles(DeviceData[accepted]);
    DeviceData.resize(accepted);
    throw;
  }
  DeviceData.resize(accepted);
}

uint8_t DetectOSClass() { return rtl::DetectOSClass().OSClass; }

void InitializeLibrary() {
  if (StartupDone) return;
  StartupDone = true;
  ProcessDetachHandler = LibraryDetach;
  OSClass = DetectOSClass();
  try {
    BuildDeviceTable();
  } catch (...) {
    // Start-up runs inside the loader; nothing may escape it. The boards
    // accepted before the failure stay usable.
  }
}

void LibraryDetach(DWORD reason) {
  if (reason != DLL_PROCESS_DETACH) return;
  // Threads of ours still in the library mean the process is ending with
  // them (on Linux they run on while the exit handlers run; on Windows the
  // system has killed them where they stood). They may still use the boards
  // and the table, so those stay as they are.
  const bool threadsRemain = EngineThreadsRemain();
  for (uint64_t iBoard = 0; iBoard < DeviceData.size(); ++iBoard) {
    EndAcquisitionAtDetach(iBoard, 0);
    EndAcquisitionAtDetach(iBoard, 1);
    if (!threadsRemain) CloseBoardHandles(DeviceData[iBoard]);
  }
  CloseRequestEvents();
}

void ProcessDetach(bool processEnding) {
  // The system has ended the engine's threads and every other thread where
  // each stood: perhaps inside a lock of the device layer or of a board's
  // driver, which closing a handle takes and which nobody will release. It
  // reclaims the handles and the memory itself, so the end of the process
  // is left to it.
  if (processEnding) return;
  if (ProcessDetachHandler != nullptr) ProcessDetachHandler(DLL_PROCESS_DETACH);
  if (EngineThreadsRemain()) return;
  // No callback thread can be inside a client's procedure any more; the
  // handler that catches its faults must not outlive the library's code.
  rtl::ReleaseFaultCatching();
  DeviceData.clear();
  DeviceData.shrink_to_fit();
}

}  // namespace veyra
