// The analog-input side of Veyra: the raw sample word and its conversions,
// the chunks and chunk pools that carry acquired samples between threads,
// and the lock routines under which every configuring body runs.
//
// This is the unit's face. Its sources, one per concern: ADCConversions.cpp
// (raw word, conversions), ADCPoolsLocks.cpp (chunks, pools, lock routines),
// ADCConfig.cpp (configuration exports), ADCImmediate.cpp (immediate
// readings). What only those sources share is in ADCInternal.h.
#pragma once

#include "veyra/Core.h"

#include <bit>
#include <cstdint>

namespace veyra {

// ---- raw sample word ---------------------------------------------------------

// TRawSample, RawNoSample and the word's fields are the board's format
// (boards/AnalogFormat.h).

// The NaN of every volts output: quiet, sign bit set. The standard library's
// quiet NaN has the sign bit clear, and clients compare the bit pattern.
inline constexpr double VoltsNaN = std::bit_cast<double>(uint64_t{0xFFF8000000000000});

// The range code that leaves a range as it is.
constexpr DWORD KeepRange = 0xFFFFFFFF;

// Turns a client's range code into a range index. Accepts an index (0-5, 7)
// unchanged, or a four-byte code, which it replaces by its index: 0.
// 0xFFFFFFFF, "leave the range as it is", stays: ERROR_HANDLE_EOF (38).
// Anything else, index 6 included, stays: ERROR_INVALID_PARAMETER.
TResultCode NormalizeADCRange(DWORD& RangeCode);

// Volts of one word; VoltsNaN for no sample or range index 6.
double RawToVolts(TRawSample Sample);

// Spreads a word over the data calls' destinations, each of which may be nil:
// the low word (the signed count), a 0, the high word (range index, bit 19,
// channel tag, no-sample bit), and the volts (only computed when wanted).
void SplitSample(TRawSample Sample, uint16_t* pLowWord, uint16_t* pZero, uint16_t* pHighWord, double* pVolts);

// SplitSample over n words, with one floating-point scope for all of them.
void SplitSamples(const TRawSample* pWords, size_t n, uint16_t* pLowWords, uint16_t* pZeros, uint16_t* pHighWords,
                  double* pVolts);

// ---- chunks --------------------------------------------------------------------

// The head of a chunk: one fixed heap block, this header followed directly
// by the sample words. The chunk does not know its capacity; whoever asked
// for it does.
struct TAcqChunkHeader;
using TPAcqChunkHeader = TAcqChunkHeader*;
struct TAcqChunkHeader {
  TPAcqChunkHeader pPrev;  // links are only meaningful while in a pool
  TPAcqChunkHeader pNext;
  DWORD DataUsed;  // bytes of sample words held, a multiple of 4
};

// A chunk with room for Size bytes of sample words and DataUsed 0; its
// memory is not cleared. Throws std::bad_alloc when the heap cannot supply it.
TPAcqChunkHeader NewChunk(DWORD Size);
void FreeChunk(TPAcqChunkHeader pChunk);
TRawSample* ChunkData(TPAcqChunkHeader pChunk);

// ---- chunk pool --------------------------------------------------------------------

// A queue of chunks shared between threads. The mutex is held only for the
// pointer updates. With a semaphore, the pops block until a chunk or a stop
// request (PushKill) is there; the consumer waits on the semaphore before it
// takes the mutex, so a waiting consumer never holds up a producer.
//
// The owner installs a semaphore by storing it in hPoolSem before the first
// push; a push made before that finds nothing to count it. The pool closes
// it when it is destroyed.
//
// The mutex waits are checked as the lock routines check theirs: an
// abandoned mutex counts as taken. A pool whose mutex cannot be created is
// not made, and an operation whose wait fails leaves the list as it was;
// both throw std::system_error with the system's error, so that the list is
// never changed unguarded.
class TChunkPool {
 public:
  TChunkPool();
  ~TChunkPool();  // frees every chunk still in the list
  TChunkPool(const TChunkPool&) = delete;
  TChunkPool& operator=(const TChunkPool&) = delete;

  void PushLast(TPAcqChunkHeader pChunk);
  void PushFirst(TPAcqChunkHeader pChunk);
  // Nil when the list is empty; with a semaphore, that means a stop request.
  TPAcqChunkHeader PopFirst();
  // The popped chunk keeps pPrev pointing at the new tail, so it is nil
  // exactly when this pop emptied the pool.
  TPAcqChunkHeader PopLast();
  // A stop request: counts on the semaphore without adding a chunk, so the
  // consumer sees every chunk pushed before it and then nil.
  void PushKill();
  bool bGotData();
  // Empties the list at once and returns its former head: the chunks stay
  // linked by pNext.
  TPAcqChunkHeader TakeAll();

  HANDLE hPoolSem = INVALID_HANDLE_VALUE;  // counting semaphore, or -1 for none
  HANDLE hPoolMutex;                       // guards pFirst, pLast and the links in the list
  TPAcqChunkHeader pFirst = nullptr;
  TPAcqChunkHeader pLast = nullptr;

 private:
  void WaitForChunk();
  void CountChunk();
};

// ---- lock routines -------------------------------------------------------------

// Which of a board's mutexes a lock routine takes; bit i is the i-th in lock order.
enum TLockSet : unsigned { lkBoard = 1, lkSequencer0 = 2, lkSequencer1 = 4 };

// The locks of one lock routine, taken in the constructor, released in the
// destructor, so that a body that throws leaves nothing held. The board
// mutex comes before the sequencer mutexes, and sequencer 0's before
// sequencer 1's: the one order every thread uses, so no two threads can
// each hold a mutex the other waits for.
//
// The thread runs at time-critical priority while it holds them (and while
// it waits for them), so that a holder is not preempted by the threads it
// keeps waiting; a thread that was already time-critical stays so.
//
// A wait that fails (a mutex that could not be created) stops there: what
// was taken is released at once, and Held() is false, so the body must not
// run unguarded. An abandoned mutex counts as taken: its owner died, and the
// state it guards is the next holder's to use.
class TLockHold {
 public:
  TLockHold(const TDeviceData& board, unsigned locks);
  ~TLockHold();
  TLockHold(const TLockHold&) = delete;
  TLockHold& operator=(const TLockHold&) = delete;
  bool Held() const { return held_; }

 private:
  void Release();
  // In the order they are taken: board, sequencer 0, sequencer 1.
  HANDLE mutex_[3];
  bool taken_[3] = {false, false, false};
  bool held_ = false;
  int savedPriority_ = THREAD_PRIORITY_NORMAL;
  bool priorityRaised_ = false;
};

// Each routine runs body() under its locks and returns whether it ran. The
// caller has checked iBoard and iSequencer. An export presets its Status to
// ERROR_INTERNAL_ERROR, lets the body set it and returns it: a body that did
// not run, or ended early, thus reports 1359. Exceptions from the body pass
// out after the locks are released and the priority is restored; the
// export's ResultOf turns them into 1359.
template <class Body>
bool RunOnBoard(uint64_t iBoard, Body&& body) {
  TLockHold hold(DeviceData[iBoard], lkBoard);
  if (!hold.Held()) return false;
  body();
  return true;
}

template <class Body>
bool RunOnSequencer(uint64_t iBoard, DWORD iSequencer, Body&& body) {
  TLockHold hold(DeviceData[iBoard], lkSequencer0 << iSequencer);
  if (!hold.Held()) return false;
  body();
  return true;
}

// The only routine that holds more than one of a board's mutexes.
template <class Body>
bool RunOnBothSequencers(uint64_t iBoard, Body&& body) {
  TLockHold hold(DeviceData[iBoard], lkBoard | lkSequencer0 | lkSequencer1);
  if (!hold.Held()) return false;
  body();
  return true;
}

// A sequencer is busy while an acquisition runs on it. Configuring bodies
// test this first, under the sequencer's mutex, and answer ERROR_BUSY
// (RunOnIdleSequencer in ADCInternal.h is that step).
bool SequencerBusy(uint64_t iBoard, DWORD iSequencer);

}  // namespace veyra
