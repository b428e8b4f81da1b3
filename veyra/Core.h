// The board table and the driver call: what every other unit of Veyra uses
// to reach a board.
#pragma once

#include "boards/AnalogFormat.h"
#include "platform/rtl/ExportGuard.h"
#include "veyra.h"
#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace veyra {

// Veyra programs the board in the terms of its format: registers, control
// words and the raw sample word.
using namespace boards;

// A Win32 error number, 0 for success; the public header defines it.
using ::TResultCode;

// UTF-16 text as the wide Win32 calls take it.
using TString16 = std::basic_string<WCHAR>;
using TStringArray16 = std::vector<TString16>;

// How immediate readings are taken on a board.
enum TImmediateMode : uint8_t { imUnknown = 0, imNative16 = 1, imNative32 = 2, imEmulated = 3 };

// The board's register layout: the 16-bit map and the two 32-bit maps.
enum TRegisterMap : uint8_t { rmUnknown = 0, rmQel = 1, rmBrisk = 2, rmPelmar = 3 };

class TBoardIRQThread;
class TPoolAcquireThread;

// One sequencer's acquisition state. Changes only under the sequencer mutex.
struct TSequencerAcq {
  DWORD ChunkingType = 0;
  DWORD Chunk = 0;
  DWORD CallbackType = 0xFFFFFFFF;
  void* pCallback = nullptr;
  bool bInCallback = false;
  HANDLE hMutex = INVALID_HANDLE_VALUE;
  TPoolAcquireThread* AcquireThread = nullptr;  // not nil: the sequencer acquires
  // Counts the starts: tells an acquisition from a later one of the
  // same sequencer, for those that hold its chunks.
  DWORD RunCount = 0;
};

// One board. The identity fields and the handles are fixed once discovery
// has filled them, so exports read them without a lock.
struct TDeviceData {
  TString16 SymbolicLink;
  HANDLE hDevice = INVALID_HANDLE_VALUE;
  DWORD DeviceID = 0;
  DWORD BaseClock = 0;
  DWORD LastDACRanges[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  TImmediateMode ImmediateMode = imNative16;
  TRegisterMap RegisterMap = rmQel;
  HANDLE hThreadingMutex = INVALID_HANDLE_VALUE;
  TBoardIRQThread* BoardIRQThread = nullptr;
  uint8_t BoardIRQProcess = 0;  // bit s: sequencer s uses BoardIRQThread
  // The claims on BoardIRQThread per sequencer: its running acquisition's,
  // and those of starts under way. Bit s of BoardIRQProcess is set while
  // sequencer s has any, so an end cannot take the bit from a start of the
  // same sequencer that has claimed it meanwhile. Under hThreadingMutex.
  DWORD BoardIRQClaims[2] = {0, 0};
  TSequencerAcq SequencerAcq[2];
};

// The board table: index = board index, size = board count. Built once at
// start-up and never rebuilt.
extern std::vector<TDeviceData>& DeviceData;

// {E77894A2-697F-11D0-958E-AF1FDADB2F1B}
extern const GUID DeviceInterfaceGUID;

// The driver's I/O control codes (device type 0x80FF).
enum : DWORD {
  IoctlGetDeviceID = 0x80FF6000,
  IoctlQueryBARBase = 0x80FF6004,
  IoctlWaitForIRQ = 0x80FF6040,
  IoctlAbortIRQWait = 0x80FF2048,
  IoctlPollForIRQ = 0x80FF6050,
  IoctlReadRegister = 0x80FF6080,
  IoctlReadRegisterBlock = 0x80FF6084,
  IoctlWriteRegister = 0x80FFA088,
  IoctlDMAPiongControl = 0x80FFA100,
  IoctlDMAPiongIn = 0x80FF6102,
};

// One register transfer, exchanged with the driver. Little-endian.
#pragma pack(push, 1)
struct TRegisterRecord {
  uint16_t Offset;
  uint8_t One;    // always 1
  uint8_t Width;  // bytes: 1, 2 or 4
  uint32_t Data;
};
#pragma pack(pop)
static_assert(sizeof(TRegisterRecord) == 8);

constexpr DWORD InvalidRegisterValue = 0xAA55AA55;

// The immediate scans' conversion commands. A 16-bit-map command keeps bits
// 0-4, 6, 10, 11 and 15 of the control word; a 32-bit one has bit 5, the
// range and the channel set anew.
constexpr DWORD kKeptIn16BitCommand = 0x8C7F;
constexpr DWORD kSetPer32BitCommand = 0x73A0;

// The range nibble of channel n in a ChannelRanges word.
constexpr DWORD Nibble(DWORD ranges, unsigned n) { return (ranges >> (4 * n)) & 0xF; }
constexpr DWORD WithNibble(DWORD ranges, unsigned n, DWORD value) {
  return (ranges & ~(0xFu << (4 * n))) | ((value & 0xF) << (4 * n));
}

// Closes h unless it is -1, then sets it to -1. Returns CloseHandle's result,
// or -1 when there was nothing to close.
DWORD CloseAndInvalidate(HANDLE& h);

// 1413 unless iBoard is below the board count (all 64 bits compared). Sets
// the thread's last error to the result, 0 included.
TResultCode CheckBoardIndex(uint64_t iBoard);

// One DeviceIoControl. Success: last error 0, result 0. Failure: the
// system's error, or 31 (also left as last error) when it gives none.
// A request sent without an OVERLAPPED record is given one of its own and
// waited for, so the caller may rely on its completion; with the caller's
// record a pending request returns 997.
TResultCode CallDriver(HANDLE hDevice, DWORD IoControlCode, void* pIn, DWORD InSize, void* pOut, DWORD OutSize,
                       DWORD* pBytesReturned, OVERLAPPED* pOverlapped);

// Closes the idle events that CallDriver keeps for requests sent without a
// record. Shut-down calls it; a request sent afterwards creates one anew.
void CloseRequestEvents();

// No exception may cross the C boundary into a client.
using rtl::ExceptionsTo;
using rtl::ResultOf;

}  // namespace veyra
