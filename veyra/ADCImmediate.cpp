// The immediate readings: a software-timed scan of every channel, as raw
// words or volts, of the whole board or of one channel.
#include "veyra/ADCInternal.h"

#include "veyra/CallerMemory.h"
#include "platform/rtl/FaultGuard.h"
#include "veyra.h"

#include <algorithm>
#include <iterator>

namespace veyra {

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

// One 32-bit write of 0 to the sequencer's FIFOData register, which empties
// the FIFO.
TResultCode ClearFIFO(uint64_t iBoard, unsigned iSequencer) { return PIO_Out32(iBoard, FIFORegister[iSequencer], 0); }

// The two scan procedures of ADC_GetImmediateScanRaw, by the board's
// immediate-read mode. RangeWords holds each sequencer's ChannelRanges word.
// The 16-bit-map scan stores all 16 words; the 32-bit-map scan the rows its
// map has (one on rmBrisk, two on rmPelmar).
TResultCode GetImmediateScanRaw_Native16(TRawSample* pRaw, const DWORD (&RangeWords)[2], uint64_t iBoard) {
  if (const TResultCode fault = AnalogBuffers.Write(pRaw, kNoSamples.words, sizeof kNoSamples.words)) return fault;

  const DWORD Gains[2] = {RangeWords[0], RangeWords[1]};
  TRawSample* pThisData = pRaw;
  for (unsigned s = 0; s < 2; ++s) {
    TRawSample DataRow[kCommands16];
    std::fill(std::begin(DataRow), std::end(DataRow), RawNoSample);
    const TResultCode Status = RunOnIdleSequencer(iBoard, s, [&]() -> TResultCode {
      const uint16_t control = SequencerRegister(regSequencerControl, s);
      ClearFIFO(iBoard, s);
      uint16_t ImmediateCmd = uint16_t(PIO_In16(iBoard, control) & ~kClocked);
      for (unsigned c = 0; c < 8; ++c) {
        // A nibble of 8-15 is no range; masked, it cannot reach bit 10.
        const DWORD Range = Nibble(Gains[s], c) & 7;
        ImmediateCmd = uint16_t((ImmediateCmd & kKeptIn16BitCommand) | (c << kChannelShift) | (Range << kRangeShift));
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
      const TResultCode stored = AnalogBuffers.Write(pThisData, row, sizeof row);
      ClearFIFO(iBoard, s);
      return stored;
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
  if (const TResultCode fault = AnalogBuffers.Write(pRaw, kNoSamples.words, rows * 8 * sizeof(TRawSample)))
    return fault;

  // The scan rewrites sequencer 0's control word and divisor and drains its
  // FIFO, so it must not overlap an acquisition or another scan: it runs
  // under all of the board's locks and refuses a busy sequencer it touches.
  return RunOnIdleSequencers(iBoard, rows, [&]() -> TResultCode {
    const DWORD control = PIO_In32(iBoard, SequencerRegister(regSequencerControl, 0));
    const DWORD base = (control | kImmediate32Flags) & ~kSetPer32BitCommand;
    const bool singleEnded = (control & kSingleEnded) != 0;
    const unsigned conversions = singleEnded ? 8 : 4;
    const unsigned channelShift = singleEnded ? kChannelShift : kChannelShift + 1;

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
        PIO_Out32(iBoard, control_r, base | (c << channelShift) | (range << kRangeShift));
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const int64_t until = now.QuadPart + ticks15;
        do QueryPerformanceCounter(&now);
        while (now.QuadPart < until);
      }
    }

    // Every result, of either sequencer, lands in sequencer 0's FIFO.
    if (PIO_In32(iBoard, regFIFOCount) < rows * conversions) return ERROR_READ_FAULT;
    for (unsigned r = 0; r < rows; ++r) {
      TRawSample row[8];
      std::copy_n(kNoSamples.words, 8, row);
      for (unsigned c = 0; c < conversions; ++c) row[c] = PIO_In32(iBoard, FIFORegister[0]);
      if (const TResultCode fault = AnalogBuffers.Write(pRaw + 8 * r, row, sizeof row)) return fault;
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetImmediateScanRaw(uint64_t iBoard, uint32_t* pRaw,
                                                                       uint32_t RangeCode) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardIndex(iBoard)) return code;

    DWORD RangeWords[2];
    if (RangeCode == KeepRange) {
      // Keep the ranges: read them and write them back as they are. A failed
      // read has nothing to write back.
      for (unsigned s = 0; s < 2; ++s) {
        const uint16_t reg = SequencerRegister(regChannelRanges, s);
        if (TResultCode code = CheckedIn32(iBoard, reg, RangeWords[s])) return code;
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
    if (const TResultCode fault = AnalogBuffers.Store(pRaw, uint32_t{0})) return fault;
    if (Ch >= 8) return ERROR_INVALID_INDEX;
    // The scan does not cover this sequencer: there is no reading to give.
    if (DeviceData[iBoard].RegisterMap == rmBrisk && iSequencer == 1) return ERROR_NOT_SUPPORTED;

    TRawSample work[16] = {};
    if (TResultCode code = ADC_GetImmediateScanRaw(iBoard, work, RangeCode)) return code;
    return AnalogBuffers.Store(pRaw, work[8 * iSequencer + Ch]);
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer, double* pV,
                                                                 uint32_t Ch, uint32_t RangeCode) {
  if (const TResultCode fault = AnalogBuffers.Store(pV, VoltsNaN)) return fault;
  return ResultOf([&]() -> TResultCode {
    TRawSample raw = 0;
    if (TResultCode code = ADC_GetImmediateRaw(iBoard, iSequencer, &raw, Ch, RangeCode)) return code;
    return AnalogBuffers.Store(pV, RawToVolts(raw));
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
    if (const TResultCode fault = AnalogBuffers.Write(pV, volts, values * sizeof(double))) return fault;

    TNoSamples work;
    if (TResultCode code = ADC_GetImmediateScanRaw(iBoard, work.words, RangeCode)) return code;
    std::transform(work.words, work.words + values, volts, RawToVolts);
    return AnalogBuffers.Write(pV, volts, values * sizeof(double));
  });
}

}  // namespace veyra
