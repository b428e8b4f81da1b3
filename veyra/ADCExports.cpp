#include "ADCExports.h"

#include "rtl/FaultGuard.h"
#include "rtl/FloatControl.h"
#include "veyra.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <new>

namespace veyra {

// ---- raw sample word ---------------------------------------------------------

namespace {

constexpr unsigned NoRangeIndex = 6;  // the board knows it, but it is no range

// The four-byte codes by range index: 'B', 0xE1 and two bytes naming the
// range, read as one little-endian word. Index 6 has none.
constexpr DWORD FourByteRangeCode[8] = {0x3432E142, 0x3031E142, 0x3530E142, 0xBD32E142,
                                        0xBC31E142, 0x3835E142, 0,          0x3032E142};

// Full scale per range index in microvolts, a whole number; a count is worth
// full scale / 32768.
constexpr int32_t FullScaleMicrovolts[8] = {24576000, 10240000, 5120000, 2560000, 1280000, 640000, 0, 20480000};
constexpr double MicrovoltsPerVoltTimes32768 = 1e6 * 32768;  // a whole number, exact in a double

constexpr DWORD KeepRange = 0xFFFFFFFF;

}  // namespace

TResultCode NormalizeADCRange(DWORD& RangeCode) {
  if (RangeCode <= 7 && RangeCode != NoRangeIndex) return ERROR_SUCCESS;
  for (DWORD index = 0; index < 8; ++index) {
    if (index != NoRangeIndex && RangeCode == FourByteRangeCode[index]) {
      RangeCode = index;
      return ERROR_SUCCESS;
    }
  }
  if (RangeCode == KeepRange) return ERROR_HANDLE_EOF;
  return ERROR_INVALID_PARAMETER;
}

double RawToVolts(TRawSample Sample) {
  const unsigned index = (Sample >> 16) & 7;
  if ((Sample & RawNoSample) != 0 || index == NoRangeIndex) return VoltsNaN;
  const auto count = static_cast<int16_t>(Sample & 0xFFFF);
  // count × full-scale microvolts is a whole number below 2^40, exact in a
  // double, so the volts come from one division rounded to nearest: the true
  // volts, correctly rounded. That is also what the count times the step
  // rounded to a 64-bit mantissa gives, rounded to a double; the step rounded
  // to a double would be off by one last place for many counts.
  const rtl::RoundToNearestScope nearest;
  const double scaled = nearest.Pin(double(count) * FullScaleMicrovolts[index]);
  return nearest.Pin(scaled / MicrovoltsPerVoltTimes32768);
}

void SplitSample(TRawSample Sample, uint16_t* pLowWord, uint16_t* pZero, uint16_t* pHighWord, double* pVolts) {
  if (pLowWord != nullptr) *pLowWord = static_cast<uint16_t>(Sample & 0xFFFF);
  if (pZero != nullptr) *pZero = 0;
  if (pHighWord != nullptr) *pHighWord = static_cast<uint16_t>(Sample >> 16);
  if (pVolts != nullptr) *pVolts = RawToVolts(Sample);
}

// ---- chunks --------------------------------------------------------------------

TPAcqChunkHeader NewChunk(DWORD Size) {
  // On the 32-bit target header plus size can wrap around to a small block.
  if (Size > SIZE_T(-1) - sizeof(TAcqChunkHeader)) throw std::bad_alloc();
  auto pChunk = static_cast<TPAcqChunkHeader>(LocalAlloc(LMEM_FIXED, sizeof(TAcqChunkHeader) + Size));
  if (pChunk == nullptr) throw std::bad_alloc();
  pChunk->DataUsed = 0;
  return pChunk;
}

void FreeChunk(TPAcqChunkHeader pChunk) { LocalFree(pChunk); }

TRawSample* ChunkData(TPAcqChunkHeader pChunk) { return reinterpret_cast<TRawSample*>(pChunk + 1); }

// ---- chunk pool --------------------------------------------------------------------

TChunkPool::TChunkPool() : hPoolMutex(CreateMutexW(nullptr, FALSE, nullptr)) {}

TChunkPool::~TChunkPool() {
  // Without the semaphore the pops below take what is there without waiting.
  CloseAndInvalidate(hPoolSem);
  while (TPAcqChunkHeader pChunk = PopLast()) FreeChunk(pChunk);
  CloseAndInvalidate(hPoolMutex);
}

void TChunkPool::WaitForChunk() {
  if (hPoolSem != INVALID_HANDLE_VALUE) WaitForSingleObject(hPoolSem, INFINITE);
}

void TChunkPool::CountChunk() {
  if (hPoolSem != INVALID_HANDLE_VALUE) ReleaseSemaphore(hPoolSem, 1, nullptr);
}

void TChunkPool::PushLast(TPAcqChunkHeader pChunk) {
  pChunk->pNext = nullptr;
  WaitForSingleObject(hPoolMutex, INFINITE);
  pChunk->pPrev = pLast;
  if (pLast != nullptr)
    pLast->pNext = pChunk;
  else
    pFirst = pChunk;
  pLast = pChunk;
  ReleaseMutex(hPoolMutex);
  CountChunk();
}

void TChunkPool::PushFirst(TPAcqChunkHeader pChunk) {
  pChunk->pPrev = nullptr;
  WaitForSingleObject(hPoolMutex, INFINITE);
  pChunk->pNext = pFirst;
  if (pFirst != nullptr)
    pFirst->pPrev = pChunk;
  else
    pLast = pChunk;
  pFirst = pChunk;
  ReleaseMutex(hPoolMutex);
  CountChunk();
}

TPAcqChunkHeader TChunkPool::PopFirst() {
  WaitForChunk();
  WaitForSingleObject(hPoolMutex, INFINITE);
  const TPAcqChunkHeader pChunk = pFirst;
  if (pChunk != nullptr) pFirst = pChunk->pNext;
  if (pFirst != nullptr)
    pFirst->pPrev = nullptr;
  else
    pLast = nullptr;
  ReleaseMutex(hPoolMutex);
  return pChunk;
}

TPAcqChunkHeader TChunkPool::PopLast() {
  WaitForChunk();
  WaitForSingleObject(hPoolMutex, INFINITE);
  const TPAcqChunkHeader pChunk = pLast;
  if (pChunk != nullptr) pLast = pChunk->pPrev;
  if (pLast != nullptr)
    pLast->pNext = nullptr;
  else
    pFirst = nullptr;
  ReleaseMutex(hPoolMutex);
  return pChunk;
}

void TChunkPool::PushKill() { CountChunk(); }

bool TChunkPool::bGotData() {
  WaitForSingleObject(hPoolMutex, INFINITE);
  const bool gotData = pLast != nullptr;
  ReleaseMutex(hPoolMutex);
  return gotData;
}

// ---- lock routines -------------------------------------------------------------

TLockHold::TLockHold(const TDeviceData& board, unsigned locks)
    : mutex_{board.hThreadingMutex, board.SequencerAcq[0].hMutex, board.SequencerAcq[1].hMutex} {
  savedPriority_ = GetThreadPriority(GetCurrentThread());
  if (savedPriority_ != THREAD_PRIORITY_TIME_CRITICAL) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    priorityRaised_ = true;
  }
  for (int i = 0; i < 3; ++i) {
    if ((locks & (1u << i)) == 0) continue;
    const DWORD wait = WaitForSingleObject(mutex_[i], INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      Release();
      return;
    }
    taken_[i] = true;
  }
  held_ = true;
}

TLockHold::~TLockHold() { Release(); }

void TLockHold::Release() {
  // The sequencers in their order, then the board; the priority last, so the
  // thread stays time-critical until nobody waits on it any more.
  for (int i : {1, 2, 0}) {
    if (taken_[i]) ReleaseMutex(mutex_[i]);
    taken_[i] = false;
  }
  if (priorityRaised_) SetThreadPriority(GetCurrentThread(), savedPriority_);
  priorityRaised_ = false;
}

bool SequencerBusy(uint64_t iBoard, DWORD iSequencer) {
  return DeviceData[iBoard].SequencerAcq[iSequencer].AcquireThread != nullptr;
}

// ---- analog-input configuration ------------------------------------------------

namespace {

// The range nibble of channel n in a ChannelRanges word.
constexpr DWORD Nibble(DWORD ranges, unsigned n) { return (ranges >> (4 * n)) & 0xF; }
constexpr DWORD WithNibble(DWORD ranges, unsigned n, DWORD value) {
  return (ranges & ~(0xFu << (4 * n))) | ((value & 0xF) << (4 * n));
}

constexpr DWORD kSingleEnded = 0x0800;     // SequencerControl bit 11
constexpr DWORD kChannelField = 0x7000;    // bits 12-14
constexpr DWORD kClocked = 0x0020;         // bit 5
constexpr DWORD kWide32Flag = 0x20000;     // bit 17, forced in every 32-bit write
constexpr DWORD kImmediate32Flags = 0x30000;  // bits 16 and 17 of a 32-bit conversion command
// A 16-bit-map conversion command keeps bits 0-4, 6, 10, 11 and 15 of the
// control word; a 32-bit one has bit 5, the range and the channel set anew.
constexpr DWORD kKeptIn16BitCommand = 0x8C7F;
constexpr DWORD kSetPer32BitCommand = 0x73A0;

bool IsWideMap(TRegisterMap map) { return map == rmBrisk || map == rmPelmar; }

// The control word as the register map holds it: 16 bits on the 16-bit map,
// 32 bits with bit 17 forced on the others. The read's failure is in the
// thread's last error.
DWORD ReadControlWord(uint64_t iBoard, unsigned iSequencer) {
  const uint16_t reg = SequencerRegister(regSequencerControl, iSequencer);
  if (DeviceData[iBoard].RegisterMap == rmQel) return PIO_In16(iBoard, reg);
  const DWORD word = PIO_In32(iBoard, reg);
  return GetLastError() == ERROR_SUCCESS ? word | kWide32Flag : word;
}

TResultCode WriteControlWord(uint64_t iBoard, unsigned iSequencer, DWORD word) {
  const uint16_t reg = SequencerRegister(regSequencerControl, iSequencer);
  if (DeviceData[iBoard].RegisterMap == rmQel) return PIO_Out16(iBoard, reg, uint16_t(word));
  return PIO_Out32(iBoard, reg, word);
}

}  // namespace

TResultCode CheckSequencer(uint64_t iBoard, DWORD iSequencer) {
  TResultCode code = CheckBoardIndex(iBoard);
  if (code != ERROR_SUCCESS) return code;
  code = iSequencer < 2 ? ERROR_SUCCESS : ERROR_INVALID_INDEX;
  SetLastError(code);
  return code;
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetRange1(uint64_t iBoard, uint32_t iSequencer, uint32_t Ch,
                                                             uint32_t RangeCode) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    DWORD Range = RangeCode;
    const TResultCode normalized = NormalizeADCRange(Range);
    if (normalized == ERROR_HANDLE_EOF) return ERROR_SUCCESS;  // -1: the ranges stay as they are
    if (normalized != ERROR_SUCCESS) return normalized;

    TResultCode Status = ERROR_INTERNAL_ERROR;
    RunOnSequencer(iBoard, iSequencer, [&] {
      if (SequencerBusy(iBoard, iSequencer)) {
        Status = ERROR_BUSY;
        return;
      }
      const uint16_t reg = SequencerRegister(regChannelRanges, iSequencer);
      if (Ch == KeepRange) {  // every channel
        Status = PIO_Out32(iBoard, reg, Range * 0x11111111u);
      } else if (Ch >= 8) {
        Status = ERROR_INVALID_INDEX;
      } else {
        const DWORD ranges = PIO_In32(iBoard, reg);
        if (DWORD error = GetLastError()) {
          Status = error;
          return;
        }
        Status = PIO_Out32(iBoard, reg, WithNibble(ranges, Ch, Range));
      }
    });
    return Status;
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer, uint32_t Count,
                                                               const uint32_t* pRanges) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (Count == 0) return ERROR_SUCCESS;
    Count = std::min<uint32_t>(Count, 8);

    DWORD Ranges[8] = {};
    if (!rtl::GuardedRead(Ranges, pRanges, Count * sizeof(DWORD))) return ERROR_INVALID_ADDRESS;
    // Every code is checked before any register is touched, so one bad entry
    // leaves the whole register as it was.
    for (uint32_t n = 0; n < Count; ++n) {
      const TResultCode code = NormalizeADCRange(Ranges[n]);
      if (code != ERROR_SUCCESS && code != ERROR_HANDLE_EOF) return code;
    }
    // The last code given stands for the channels after it.
    std::fill(Ranges + Count, Ranges + 8, Ranges[Count - 1]);

    TResultCode Status = ERROR_INTERNAL_ERROR;
    RunOnSequencer(iBoard, iSequencer, [&] {
      if (SequencerBusy(iBoard, iSequencer)) {
        Status = ERROR_BUSY;
        return;
      }
      const uint16_t reg = SequencerRegister(regChannelRanges, iSequencer);
      DWORD word = PIO_In32(iBoard, reg);
      // A failed read must not be merged and written back as if it were data.
      if (DWORD error = GetLastError()) {
        Status = error;
        return;
      }
      for (unsigned n = 0; n < 8; ++n) {
        if (Ranges[n] != KeepRange) word = WithNibble(word, n, Ranges[n]);
      }
      Status = PIO_Out32(iBoard, reg, word);
    });
    return Status;
  });
}

namespace {

// a·b = p + (the result), exactly, where p is a·b rounded to nearest: the
// product of two doubles split into halves of at most 26 bits each, whose
// partial products are exact (Dekker's product). Holds under
// round-to-nearest while nothing overflows or underflows.
double ProductError(double a, double b, double p) {
  constexpr double Splitter = 0x1p27 + 1;
  const double ta = Splitter * a, tb = Splitter * b;
  const double aHigh = ta - (ta - a), bHigh = tb - (tb - b);
  const double aLow = a - aHigh, bLow = b - bHigh;
  return (((aHigh * bHigh - p) + aHigh * bLow) + aLow * bHigh) + aLow * bLow;
}

// The sample-clock divisor of a rate: BaseClock / Hz rounded to the nearest
// whole number, halves to the even neighbour. The rounding is that of the
// exact quotient, not of a quotient already rounded to some precision, so
// that a rate computed as the clock over a half-odd divisor, and off from it
// in its last place, still gets the divisor on its side. 0 when the divisor
// would be 0 or would not fit the 32-bit register. Hz is positive.
DWORD DivisorOfRate(DWORD BaseClock, double Hz) {
  const rtl::RoundToNearestScope nearest;
  Hz = nearest.Pin(Hz);
  const double clock = BaseClock;
  // A quotient of 1/2 or less rounds to 0. Past this, Hz < 2^33.
  if (!(2 * clock > Hz)) return 0;
  const double q = clock / Hz;
  // At 2^32 - 1/2 and above it rounds beyond 32 bits. Below, q is off from
  // the exact quotient by at most half its last place, 2^-22.
  if (!(q < 0x1p32)) return 0;
  // q's nearest whole number, halves to even: above 2^52 a double has no
  // fraction left.
  const double n = (q + 0x1p52) - 0x1p52;
  // So the exact quotient rounds to one of the two whole numbers either side
  // of the half h nearest to q, and the exact sign of clock - h·Hz tells
  // which. The sign is that of (2·clock - p) - e, where p + e = 2h·Hz exactly;
  // 2·clock - p is exact, since p lies within a factor of 2 of 2·clock.
  const double h = q < n ? n - 0.5 : n + 0.5;
  const double p = (2 * h) * Hz;
  const double e = ProductError(2 * h, Hz, p);
  const double d = 2 * clock - p;
  // On a tie the exact quotient is h itself, which q then is, and n is its
  // even neighbour.
  const double divisor = nearest.Pin(d > e ? h + 0.5 : d < e ? h - 0.5 : n);
  return divisor <= 0xFFFFFFFF ? static_cast<DWORD>(divisor) : 0;
}

// The rate of a non-zero divisor: BaseClock / divisor rounded once to the
// nearest double.
double RateOfDivisor(DWORD BaseClock, DWORD divisor) {
  const rtl::RoundToNearestScope nearest;
  return nearest.Pin(nearest.Pin(BaseClock) / divisor);
}

}  // namespace

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetRate(uint64_t iBoard, uint32_t iSequencer, double Hz) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;

    DWORD Divisor = 0;  // 0 Hz, of either sign, stops the sample clock
    if (Hz != 0) {
      // A negative rate has no divisor, and one whose quotient does not fit
      // the 32-bit register would be written truncated, giving some other
      // rate: both are refused rather than programmed wrongly.
      if (std::isnan(Hz) || Hz < 0) return ERROR_INVALID_DATA;
      Divisor = DivisorOfRate(DeviceData[iBoard].BaseClock, Hz);
      if (Divisor == 0) return ERROR_INVALID_DATA;
    }

    TResultCode Status = ERROR_INTERNAL_ERROR;
    RunOnSequencer(iBoard, iSequencer, [&] {
      if (SequencerBusy(iBoard, iSequencer)) {
        Status = ERROR_BUSY;
        return;
      }
      Status = PIO_Out32(iBoard, SequencerRegister(regRateDivisor, iSequencer), Divisor);
    });
    return Status;
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetRate(uint64_t iBoard, uint32_t iSequencer, double* pHz) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (!rtl::GuardedStore(pHz, 0.0)) return ERROR_INVALID_ADDRESS;
    const DWORD divisor = PIO_In32(iBoard, SequencerRegister(regRateDivisor, iSequencer));
    if (DWORD error = GetLastError()) return error;
    if (divisor != 0) {
      if (!rtl::GuardedStore(pHz, RateOfDivisor(DeviceData[iBoard].BaseClock, divisor))) return ERROR_INTERNAL_ERROR;
    }
    return ERROR_SUCCESS;
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer,
                                                                   uint32_t Count) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (Count == 0xFFFFFFFF) Count = 8;
    if (Count < 1 || Count > 8) return ERROR_INVALID_INDEX;
    const DWORD hCh = Count - 1;

    TResultCode Status = ERROR_INTERNAL_ERROR;
    RunOnSequencer(iBoard, iSequencer, [&] {
      if (SequencerBusy(iBoard, iSequencer)) {
        Status = ERROR_BUSY;
        return;
      }
      if (DeviceData[iBoard].RegisterMap == rmUnknown) return;  // no layout: Status stays 1359
      DWORD StartStop = ReadControlWord(iBoard, iSequencer);
      if (DWORD error = GetLastError()) {
        Status = error;
        return;
      }
      // Single-ended, the field names the highest channel (bits 12-14).
      // Differential inputs are numbered in bits 13-14, so the field holds
      // twice the highest input, and only four inputs exist.
      const bool bDifferential = (StartStop & kSingleEnded) == 0;
      if (bDifferential && hCh > 3) {
        Status = ERROR_INVALID_INDEX;
        return;
      }
      const DWORD field = bDifferential ? 2 * hCh : hCh;
      StartStop = (StartStop & ~kChannelField) | (field << 12);
      Status = WriteControlWord(iBoard, iSequencer, StartStop);
    });
    return Status;
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetDifferential(uint64_t iBoard, uint32_t bDifferential) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardIndex(iBoard)) return code;

    TResultCode Status = ERROR_INTERNAL_ERROR;
    RunOnBothSequencers(iBoard, [&] {
      // The input mode is the board's: neither sequencer may be acquiring.
      if (SequencerBusy(iBoard, 0) || SequencerBusy(iBoard, 1)) {
        Status = ERROR_BUSY;
        return;
      }
      const TRegisterMap map = DeviceData[iBoard].RegisterMap;
      Status = ERROR_SUCCESS;
      for (unsigned s = 0; s < 2; ++s) {
        TResultCode result = ERROR_BAD_DEV_TYPE;
        if (map != rmUnknown) {
          DWORD StartStop = ReadControlWord(iBoard, s);
          result = GetLastError();
          if (result == ERROR_SUCCESS) {
            StartStop = bDifferential ? StartStop & ~kSingleEnded : StartStop | kSingleEnded;
            result = WriteControlWord(iBoard, s, StartStop);
            if (IsWideMap(map)) PIO_In32(iBoard, SequencerRegister(regSequencerControl, s));
          }
        }
        if (Status == ERROR_SUCCESS) Status = result;
      }
    });
    return Status;
  });
}

// ---- immediate readings --------------------------------------------------------

namespace {

// Rows of the scan result that a register map's scan fills.
unsigned ScanRows(TRegisterMap map) {
  switch (map) {
    case rmQel:
    case rmPelmar:
      return 2;
    case rmBrisk:
      return 1;
    default:
      return 0;
  }
}

// n / d to the nearest integer, halves to the even neighbour.
int64_t RoundHalfEven(int64_t n, int64_t d) {
  const int64_t q = n / d;
  const int64_t twice = 2 * (n % d);
  return twice > d || (twice == d && (q & 1)) ? q + 1 : q;
}

// The 15 commands of a 16-bit-map scan: channels 0-7, then channel 7 seven
// more times. The board hands each result over one conversion late, so the
// words read are: a stale one, channels 0-7, and six more of channel 7.
constexpr unsigned kCommands16 = 15;

// A scan result, or a row of one, before any sample has arrived.
struct TNoSamples {
  TRawSample words[16];
  constexpr TNoSamples() : words() {
    for (TRawSample& w : words) w = RawNoSample;
  }
};
constexpr TNoSamples kNoSamples;

}  // namespace

TResultCode ClearFIFO(uint64_t iBoard, unsigned iSequencer) { return PIO_Out32(iBoard, FIFORegister[iSequencer], 0); }

TResultCode GetImmediateScanRaw_Native16(TRawSample* pRaw, const DWORD (&RangeWords)[2], uint64_t iBoard) {
  if (!rtl::GuardedWrite(pRaw, kNoSamples.words, sizeof kNoSamples.words)) return ERROR_INVALID_ADDRESS;

  const DWORD Gains[2] = {RangeWords[0], RangeWords[1]};
  TRawSample* pThisData = pRaw;
  for (unsigned s = 0; s < 2; ++s) {
    TRawSample DataRow[kCommands16];
    std::fill(std::begin(DataRow), std::end(DataRow), RawNoSample);
    TResultCode Status = ERROR_INTERNAL_ERROR;
    RunOnSequencer(iBoard, s, [&] {
      if (SequencerBusy(iBoard, s)) {
        Status = ERROR_BUSY;
        return;
      }
      const uint16_t control = SequencerRegister(regSequencerControl, s);
      ClearFIFO(iBoard, s);
      uint16_t ImmediateCmd = uint16_t(PIO_In16(iBoard, control) & ~kClocked);
      for (unsigned c = 0; c < 8; ++c) {
        // A nibble of 8-15 is no range; masked, it cannot reach bit 10.
        const DWORD Range = Nibble(Gains[s], c) & 7;
        ImmediateCmd = uint16_t((ImmediateCmd & kKeptIn16BitCommand) | (c << 12) | (Range << 7));
        PIO_Out16(iBoard, control, ImmediateCmd);
      }
      for (unsigned repeat = 8; repeat < kCommands16; ++repeat) PIO_Out16(iBoard, control, ImmediateCmd);
      for (TRawSample& word : DataRow) word = PIO_In32(iBoard, FIFORegister[s]);

      TRawSample row[8];
      std::copy_n(kNoSamples.words, 8, row);
      if (ImmediateCmd & kSingleEnded) {
        std::copy(DataRow + 1, DataRow + 9, row);
      } else {
        // Differential input j is converted by the command for channel 2j.
        for (unsigned j = 0; j < 4; ++j) row[j] = DataRow[1 + 2 * j];
      }
      const bool stored = rtl::GuardedWrite(pThisData, row, sizeof row);
      ClearFIFO(iBoard, s);
      Status = stored ? ERROR_SUCCESS : ERROR_INVALID_ADDRESS;
    });
    if (Status != ERROR_SUCCESS) {
      rtl::GuardedWrite(pRaw, kNoSamples.words, sizeof kNoSamples.words);
      return Status;
    }
    pThisData += 8;
  }
  return ERROR_SUCCESS;
}

TResultCode GetImmediateScanRaw_Native32(TRawSample* pRaw, const DWORD (&RangeWords)[2], uint64_t iBoard) {
  const unsigned rows = ScanRows(DeviceData[iBoard].RegisterMap);
  if (rows == 0) return ERROR_BAD_TOKEN_TYPE;
  if (!rtl::GuardedWrite(pRaw, kNoSamples.words, rows * 8 * sizeof(TRawSample))) return ERROR_INVALID_ADDRESS;

  // The scan rewrites sequencer 0's control word and divisor and drains its
  // FIFO, so it must not overlap an acquisition or another scan: it runs
  // under all of the board's locks and refuses a busy sequencer it touches.
  TResultCode Status = ERROR_INTERNAL_ERROR;
  RunOnBothSequencers(iBoard, [&] {
    for (unsigned r = 0; r < rows; ++r) {
      if (SequencerBusy(iBoard, r)) {
        Status = ERROR_BUSY;
        return;
      }
    }
    const DWORD control = PIO_In32(iBoard, SequencerRegister(regSequencerControl, 0));
    const DWORD base = (control | kImmediate32Flags) & ~kSetPer32BitCommand;
    const bool singleEnded = (control & kSingleEnded) != 0;
    const unsigned conversions = singleEnded ? 8 : 4;
    const unsigned channelShift = singleEnded ? 12 : 13;

    // Stop sequencer 0's sample clock (as a rate of 0 Hz would), then empty
    // its FIFO: a word left from an earlier run would shift every channel.
    PIO_Out32(iBoard, SequencerRegister(regRateDivisor, 0), 0);
    ClearFIFO(iBoard, 0);

    // A conversion takes 15 µs; a command that comes sooner discards it.
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    const int64_t ticks15 = RoundHalfEven(frequency.QuadPart * 15, 1'000'000);
    for (unsigned r = 0; r < rows; ++r) {
      const uint16_t control_r = SequencerRegister(regSequencerControl, r);
      for (unsigned c = 0; c < conversions; ++c) {
        const DWORD range = Nibble(RangeWords[r], c) & 7;
        PIO_Out32(iBoard, control_r, base | (c << channelShift) | (range << 7));
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const int64_t until = now.QuadPart + ticks15;
        do QueryPerformanceCounter(&now);
        while (now.QuadPart < until);
      }
    }

    // Every result, of either sequencer, lands in sequencer 0's FIFO.
    if (PIO_In32(iBoard, regFIFOCount) < rows * conversions) {
      Status = ERROR_READ_FAULT;
      return;
    }
    for (unsigned r = 0; r < rows; ++r) {
      TRawSample row[8];
      std::copy_n(kNoSamples.words, 8, row);
      for (unsigned c = 0; c < conversions; ++c) row[c] = PIO_In32(iBoard, FIFORegister[0]);
      if (!rtl::GuardedWrite(pRaw + 8 * r, row, sizeof row)) {
        Status = ERROR_INVALID_ADDRESS;
        return;
      }
    }
    Status = ERROR_SUCCESS;
  });
  return Status;
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetImmediateScanRaw(uint64_t iBoard, uint32_t* pRaw,
                                                                       uint32_t RangeCode) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardIndex(iBoard)) return code;

    DWORD RangeWords[2];
    if (RangeCode == KeepRange) {
      // Keep the ranges: read them and write them back as they are. A failed
      // read has nothing to write back.
      for (unsigned s = 0; s < 2; ++s) {
        RangeWords[s] = PIO_In32(iBoard, SequencerRegister(regChannelRanges, s));
        if (DWORD error = GetLastError()) return error;
      }
    } else {
      DWORD Range = RangeCode;
      if (TResultCode code = NormalizeADCRange(Range)) return code;
      RangeWords[0] = RangeWords[1] = Range * 0x11111111u;
    }
    PIO_Out32(iBoard, SequencerRegister(regChannelRanges, 0), RangeWords[0]);
    PIO_Out32(iBoard, SequencerRegister(regChannelRanges, 1), RangeWords[1]);

    switch (DeviceData[iBoard].ImmediateMode) {
      case imNative16:
        return GetImmediateScanRaw_Native16(pRaw, RangeWords, iBoard);
      case imNative32:
        return GetImmediateScanRaw_Native32(pRaw, RangeWords, iBoard);
      default:
        return ERROR_BAD_DEV_TYPE;
    }
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetImmediateRaw(uint64_t iBoard, uint32_t iSequencer,
                                                                   uint32_t* pRaw, uint32_t Ch, uint32_t RangeCode) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (!rtl::GuardedStore(pRaw, uint32_t{0})) return ERROR_INVALID_ADDRESS;
    if (Ch >= 8) return ERROR_INVALID_INDEX;
    // The scan does not cover this sequencer: there is no reading to give.
    if (DeviceData[iBoard].RegisterMap == rmBrisk && iSequencer == 1) return ERROR_NOT_SUPPORTED;

    TRawSample work[16] = {};
    if (TResultCode code = ADC_GetImmediateScanRaw(iBoard, work, RangeCode)) return code;
    return rtl::GuardedStore(pRaw, work[8 * iSequencer + Ch]) ? ERROR_SUCCESS : ERROR_INVALID_ADDRESS;
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer, double* pV,
                                                                 uint32_t Ch, uint32_t RangeCode) {
  if (!rtl::GuardedStore(pV, VoltsNaN)) return ERROR_INVALID_ADDRESS;
  return ResultOf([&]() -> TResultCode {
    TRawSample raw = 0;
    if (TResultCode code = ADC_GetImmediateRaw(iBoard, iSequencer, &raw, Ch, RangeCode)) return code;
    return rtl::GuardedStore(pV, RawToVolts(raw)) ? ERROR_SUCCESS : ERROR_INVALID_ADDRESS;
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetImmediateScanV(uint64_t iBoard, double* pV,
                                                                     uint32_t RangeCode) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardIndex(iBoard)) return code;
    const unsigned rows = ScanRows(DeviceData[iBoard].RegisterMap);
    if (rows == 0) return ERROR_BAD_TOKEN_TYPE;
    const unsigned values = rows * 8;

    double volts[16];
    std::fill(std::begin(volts), std::end(volts), VoltsNaN);
    if (!rtl::GuardedWrite(pV, volts, values * sizeof(double))) return ERROR_INVALID_ADDRESS;

    TNoSamples work;
    if (TResultCode code = ADC_GetImmediateScanRaw(iBoard, work.words, RangeCode)) return code;
    std::transform(work.words, work.words + values, volts, RawToVolts);
    return rtl::GuardedWrite(pV, volts, values * sizeof(double)) ? ERROR_SUCCESS : ERROR_INVALID_ADDRESS;
  });
}

}  // namespace veyra
