// The analog board as its programs drive it: register offsets, the
// SequencerControl bits and words, Logger's start and stop words, the rule
// that tells the newer 32-bit layout, the DMA control bytes and the raw
// sample word. Veyra, Logger and the benchmarks all program the same board,
// so they read these from one place and cannot drift apart.
//
// Not shipped: clients see only include/veyra.h. The simulated board does
// not include it; it states the hardware on its own, so that every test sets
// this statement against an independent one.
#pragma once

#include <cstdint>

namespace boards {

// ---- registers -----------------------------------------------------------------

// Byte offsets. The per-sequencer registers, RateDivisor to SequencerControl,
// repeat 4 bytes higher for sequencer 1.
enum : uint16_t {
  regBoardReset = 0x00,
  regSequencerEnable = 0x01,
  regDACCommand = 0x04,
  regClockRate = 0x0C,
  regRateDivisor = 0x10,
  regChannelRanges = 0x18,
  regTransferSize = 0x20,
  regFIFOCount = 0x28,
  regFIFOData = 0x30,
  regSequencerControl = 0x38,
  regRunControl = 0x40,
  regRegisterMapId = 0x68,
};
constexpr uint16_t SequencerRegister(uint16_t reg, unsigned iSequencer) { return uint16_t(reg + 4 * iSequencer); }
constexpr uint16_t FIFORegister[2] = {SequencerRegister(regFIFOData, 0), SequencerRegister(regFIFOData, 1)};

// The newer 32-bit layout carries 1 in the upper half of RegisterMapId; the
// lower half is not read. It decides both Veyra's map for its probed boards
// and Logger's start and stop words.
constexpr bool IsNewer32BitLayout(uint32_t registerMapId) { return uint32_t(registerMapId - 0x10000) <= 0xFFFF; }

// ---- SequencerControl ------------------------------------------------------------

// Bits 16 and up exist on the 32-bit maps only.
constexpr uint32_t kRunBit = 0x0001;             // bit 0: a clocked sequencer runs while set
constexpr uint32_t kClocked = 0x0020;            // bit 5: clear, every write starts one conversion
constexpr unsigned kRangeShift = 7;              // bits 7-9: the range of a conversion started by a write
constexpr uint32_t kSingleEnded = 0x0800;        // bit 11: set single-ended, clear differential
constexpr uint32_t kChannelField = 0x7000;       // bits 12-14; differential inputs use bits 13-14
constexpr unsigned kChannelShift = 12;
constexpr uint32_t kWide32Flag = 0x20000;        // bit 17, forced in every 32-bit write
constexpr uint32_t kImmediate32Flags = 0x30000;  // bits 16 and 17 of a 32-bit conversion command

// A sequencer at rest: run bit clear, clocked, single-ended, channel field 7.
// Discovery leaves it in both sequencers of a 16-bit-map board, and it is
// Logger's stop word on either scheme.
constexpr uint16_t IdleControlWord = 0xFCEE;

// ---- Logger's start and stop words -------------------------------------------------

// The acquisition control word of a run of n channels (n even, 2-16
// single-ended or 2-8 differential): the idle word with the channel field
// holding n - 1 (differential) or n/2 - 1 (single-ended), bit 11 clear for
// differential inputs, the run bit clear.
constexpr uint16_t ControlWord(uint32_t n, bool Differential) {
  const uint32_t ChannelField = Differential ? n - 1 : n / 2 - 1;
  uint32_t Word = (IdleControlWord & ~kChannelField) | (ChannelField << kChannelShift);
  if (Differential) Word &= ~kSingleEnded;
  return static_cast<uint16_t>(Word);
}

// The 16-bit map: SequencerEnable := SequencerEnableStart (sequencer 0
// alone), then sequencer 0's start word; to stop, SequencerEnable :=
// SequencerEnableStop, then IdleControlWord to sequencer 0.
constexpr uint8_t SequencerEnableStart = 0x01;
constexpr uint8_t SequencerEnableStop = 0;
constexpr uint16_t StartWord16(uint16_t Word) { return static_cast<uint16_t>(Word | kRunBit); }

// The newer 32-bit layout: RunControl := RunControlStart, then sequencer 1's
// start word, then sequencer 0's; to stop, RunControl := RunControlStop and
// IdleControlWord to sequencer 0 alone. Neither start word sets the run bit.
constexpr uint32_t RunControlStart = 0x10;  // bit 4
constexpr uint32_t RunControlStop = 0;
constexpr uint32_t StartWord32(unsigned iSequencer, uint16_t Word) {
  return Word | (iSequencer == 0 ? kImmediate32Flags : kWide32Flag);
}

// ---- DMA -------------------------------------------------------------------------

// DMA ping-pong control bytes, each sent alone; Veyra passes them to the
// driver unread.
constexpr uint8_t DmaControlStop = 0x10;
constexpr uint8_t DmaControlStart = 0x11;

// ---- raw sample word ------------------------------------------------------------

// One conversion as the board delivers it, little-endian wherever it lies:
// bits 0-15 the signed count, bits 16-18 the range index it was made at,
// bits 20-22 the channel tag, bit 31 set when the word carries no sample.
using TRawSample = uint32_t;

// Stored in a result slot that received no sample. Any word with bit 31 set
// counts as no sample, not only this one.
constexpr TRawSample RawNoSample = 0x80000000;

constexpr bool IsNoSample(TRawSample Sample) { return (Sample & RawNoSample) != 0; }
constexpr int16_t RawCounts(TRawSample Sample) { return static_cast<int16_t>(Sample & 0xFFFF); }
constexpr unsigned RawGain(TRawSample Sample) { return (Sample >> 16) & 7; }
constexpr unsigned RawChannel(TRawSample Sample) { return (Sample >> 20) & 7; }

}  // namespace boards
