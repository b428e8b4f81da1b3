// What the sources of the analog-input unit share and no other unit needs:
// the sequencer check, the locked step of every body under the busy rule,
// and the register read whose failure is the caller's result.
#pragma once

#include "veyra/ADCExports.h"
#include "veyra.h"

namespace veyra {

// The board and sequencer check of every per-sequencer ADC_ export: 1413 for
// a board index out of range or a sequencer other than 0 and 1, else 0. The
// thread's last error is left at the result.
TResultCode CheckSequencer(uint64_t iBoard, DWORD iSequencer);

// The locked step of an export whose body obeys the busy rule: the status
// starts at ERROR_INTERNAL_ERROR, body() runs under the sequencer's lock
// unless the sequencer acquires, which gives ERROR_BUSY before any register
// request, and otherwise the step's result is body()'s. So a lock that could
// not be taken gives 1359. Exceptions pass out as from RunOnSequencer.
template <class Body>
TResultCode RunOnIdleSequencer(uint64_t iBoard, DWORD iSequencer, Body&& body) {
  TResultCode Status = ERROR_INTERNAL_ERROR;
  RunOnSequencer(iBoard, iSequencer, [&] { Status = SequencerBusy(iBoard, iSequencer) ? ERROR_BUSY : body(); });
  return Status;
}

// The same under all of the board's locks, for a body that touches
// sequencers 0 to Touched-1 (Touched 1 or 2): ERROR_BUSY when any of them
// acquires.
template <class Body>
TResultCode RunOnIdleSequencers(uint64_t iBoard, unsigned Touched, Body&& body) {
  TResultCode Status = ERROR_INTERNAL_ERROR;
  RunOnBothSequencers(iBoard, [&] {
    for (unsigned s = 0; s < Touched; ++s) {
      if (SequencerBusy(iBoard, s)) {
        Status = ERROR_BUSY;
        return;
      }
    }
    Status = body();
  });
  return Status;
}

// The start behind ADC_AcquireBlock and ADC_AcquireStream; SampleCt 0 starts
// a stream.
TResultCode ADC_Acquire_Inner(uint64_t iBoard, DWORD iSequencer, DWORD SampleCt);
// The body of ADC_AcquireEnd, once the sequencer is checked.
TResultCode AcquireEnd(uint64_t iBoard, DWORD iSequencer);
// The samples behind the three data exports, into whichever arrays are not
// nil: raw words, low words, zeros, high words, volts.
TResultCode ADC_GetData_Inner(uint64_t iBoard, DWORD iSequencer, DWORD DataCt, uint32_t* pDataCt, uint32_t* pRaw,
                              uint16_t* pLow, uint16_t* pZero, uint16_t* pHigh, double* pVolts);

// A register read whose failure is its result. PIO_In16 and PIO_In32 report
// a failure only in the thread's last error (the value is then
// InvalidRegisterValue); these store the value and return that error, 0 on
// success, so that a failed read is not taken for data.
inline TResultCode CheckedIn16(uint64_t iBoard, uint16_t Offset, DWORD& Value) {
  Value = PIO_In16(iBoard, Offset);
  return GetLastError();
}
inline TResultCode CheckedIn32(uint64_t iBoard, uint16_t Offset, DWORD& Value) {
  Value = PIO_In32(iBoard, Offset);
  return GetLastError();
}

}  // namespace veyra
