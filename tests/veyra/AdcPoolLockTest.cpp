// Chunks, chunk pools and the lock routines. No export reaches these yet, so
// they are tested directly, on a board record whose mutexes the test makes.
#include "veyra/ADCExports.h"

#include "platform/devices/Devices.h"
#if !defined(_WIN32)
// The stand-in's heap accounting, armed allocation and mutex failures and
// waiter counts; the Windows build checks handles only.
#  include "platform/posix/WinSim.h"
#  define STAND_IN_HOOKS 1
#endif

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using veyra::TChunkPool;
using veyra::TPAcqChunkHeader;

// A thread of the stand-in, so that tests can ask whether it still runs and
// so that a mutex it ends up owning is abandoned when it ends.
class TestThread {
 public:
  explicit TestThread(std::function<void()> fn) : fn_(std::move(fn)) {
    handle_ = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
  }
  ~TestThread() { Join(); }
  bool Running() const { return WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT; }
  void Join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(LPVOID self) {
    static_cast<TestThread*>(self)->fn_();
    return 0;
  }
  std::function<void()> fn_;
  HANDLE handle_;
};

// ---- chunks and pools ------------------------------------------------------------

// Every test must give back each chunk and handle it made.
class ChunkPoolTest : public testing::Test {
 protected:
  void TearDown() override {
#ifdef STAND_IN_HOOKS
    EXPECT_EQ(winsim::LocalAllocCount(), allocBaseline_);
#endif
    EXPECT_EQ(winsim::OpenHandleCount(), handleBaseline_);
  }
  static HANDLE NewPoolSemaphore() { return CreateSemaphoreW(nullptr, 0, 0xFFFFFF, nullptr); }
  static TPAcqChunkHeader Tagged(uint32_t tag) {
    TPAcqChunkHeader chunk = veyra::NewChunk(sizeof tag);
    veyra::ChunkData(chunk)[0] = tag;
    chunk->DataUsed = sizeof tag;
    return chunk;
  }
  static uint32_t TagOf(TPAcqChunkHeader chunk) { return veyra::ChunkData(chunk)[0]; }
  // The Windows build's runtime opens two handles at a process's first
  // exception and keeps them; one thrown before the count keeps that
  // one-time allocation out of it.
  static size_t HandlesAfterAnException() {
    try {
      throw std::runtime_error("first exception of the process");
    } catch (const std::runtime_error&) {
    }
    return winsim::OpenHandleCount();
  }

#ifdef STAND_IN_HOOKS
  size_t allocBaseline_ = winsim::LocalAllocCount();
#endif
  size_t handleBaseline_ = HandlesAfterAnException();
};

TEST_F(ChunkPoolTest, NewChunkHasRoomForItsSizeAndStartsEmpty) {
  TPAcqChunkHeader chunk = veyra::NewChunk(4096);
  EXPECT_EQ(chunk->DataUsed, 0u);
  std::memset(veyra::ChunkData(chunk), 0xA5, 4096);  // the sanitizers see an undersized block
  veyra::FreeChunk(chunk);

#ifdef STAND_IN_HOOKS
  winsim::FailLocalAlloc(1);
  EXPECT_THROW(veyra::NewChunk(4096), std::bad_alloc);
#endif
}

TEST_F(ChunkPoolTest, ListOperationsKeepTheLinks) {
  TChunkPool pool;
  EXPECT_EQ(pool.PopFirst(), nullptr);
  EXPECT_EQ(pool.PopLast(), nullptr);
  EXPECT_FALSE(pool.bGotData());

  // Onto an empty pool, PushFirst makes the chunk head and tail.
  TPAcqChunkHeader a = Tagged(1), b = Tagged(2), c = Tagged(3);
  pool.PushFirst(a);
  EXPECT_TRUE(pool.bGotData());
  EXPECT_EQ(pool.pFirst, a);
  EXPECT_EQ(pool.pLast, a);
  // Popping the only chunk from the tail leaves its pPrev nil: the pool is empty.
  EXPECT_EQ(pool.PopLast(), a);
  EXPECT_EQ(a->pPrev, nullptr);
  EXPECT_EQ(pool.pFirst, nullptr);
  EXPECT_EQ(pool.pLast, nullptr);

  pool.PushLast(a);
  pool.PushLast(b);
  pool.PushFirst(c);  // c a b
  EXPECT_EQ(pool.pFirst->pPrev, nullptr);
  EXPECT_EQ(pool.pLast->pNext, nullptr);
  EXPECT_EQ(pool.PopFirst(), c);
  EXPECT_EQ(pool.pFirst, a);
  EXPECT_EQ(a->pPrev, nullptr);
  // The tail of two keeps pPrev on the chunk that stays, which is now the tail.
  EXPECT_EQ(pool.PopLast(), b);
  EXPECT_EQ(b->pPrev, a);
  EXPECT_EQ(pool.pLast, a);
  EXPECT_EQ(a->pNext, nullptr);
  EXPECT_EQ(pool.PopFirst(), a);
  EXPECT_FALSE(pool.bGotData());
  for (TPAcqChunkHeader chunk : {a, b, c}) veyra::FreeChunk(chunk);
}

TEST_F(ChunkPoolTest, DestroyFreesEveryChunkAndClosesItsHandles) {
  {
    TChunkPool pool;
    pool.PushLast(Tagged(1));
    pool.PushFirst(Tagged(2));
    pool.PushLast(Tagged(3));
    // Installed late, its count stays below the chunks: a destroy that
    // waited on it would hang here.
    pool.hPoolSem = NewPoolSemaphore();
#ifdef STAND_IN_HOOKS
    EXPECT_EQ(winsim::LocalAllocCount(), allocBaseline_ + 3);
#endif
  }
#ifdef STAND_IN_HOOKS
  EXPECT_EQ(winsim::LocalAllocCount(), allocBaseline_);
#endif
  EXPECT_EQ(winsim::OpenHandleCount(), handleBaseline_);
}

#ifdef STAND_IN_HOOKS
// Without its mutex a pool could only change its list unguarded: it is not
// made, and what fails its creation fails with the system's error.
TEST_F(ChunkPoolTest, PoolWhoseMutexCannotBeCreatedIsNotMade) {
  winsim::FailCreateMutex(1);
  try {
    TChunkPool pool;
    ADD_FAILURE() << "a pool was made without its mutex";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_NOT_ENOUGH_MEMORY);
  }
}
#endif

// A wait on the pool's mutex that fails (here on handle 0) leaves the list
// as it was: each operation throws rather than change it unguarded, and a
// destroy, which must not throw, leaves the listed chunks in place.
TEST_F(ChunkPoolTest, OperationWhoseMutexWaitFailsLeavesTheListAlone) {
  TPAcqChunkHeader a = Tagged(1), b = Tagged(2);
  HANDLE mutex = nullptr;
  {
    TChunkPool pool;
    pool.PushLast(a);
    mutex = pool.hPoolMutex;
    pool.hPoolMutex = nullptr;
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"PushLast", [&] { pool.PushLast(b); }}, {"PushFirst", [&] { pool.PushFirst(b); }},
        {"PopFirst", [&] { pool.PopFirst(); }},  {"PopLast", [&] { pool.PopLast(); }},
        {"bGotData", [&] { pool.bGotData(); }},
    };
    for (const auto& [name, operation] : operations) {
      EXPECT_THROW(operation(), std::system_error) << name;
      EXPECT_EQ(pool.pFirst, a) << name;
      EXPECT_EQ(pool.pLast, a) << name;
      EXPECT_EQ(a->pPrev, nullptr) << name;
      EXPECT_EQ(a->pNext, nullptr) << name;
    }
  }
#ifdef STAND_IN_HOOKS
  EXPECT_EQ(winsim::LocalAllocCount(), allocBaseline_ + 2) << "the destroy freed a chunk it could not unlink";
#endif
  CloseHandle(mutex);
  for (TPAcqChunkHeader chunk : {a, b}) veyra::FreeChunk(chunk);
}

TEST_F(ChunkPoolTest, StopRequestFollowsTheChunksPushedBeforeIt) {
  TChunkPool pool;
  pool.hPoolSem = NewPoolSemaphore();
  TPAcqChunkHeader a = Tagged(1), b = Tagged(2), c = Tagged(3);
  pool.PushLast(a);
  pool.PushLast(b);
  pool.PushKill();
  EXPECT_EQ(pool.PopFirst(), a);
  EXPECT_EQ(pool.PopFirst(), b);
  EXPECT_EQ(pool.PopFirst(), nullptr);

  // A fourth pop waits on the semaphore until the next push, and then takes
  // that chunk.
  TPAcqChunkHeader popped = nullptr;
  TestThread consumer([&] { popped = pool.PopFirst(); });
#ifdef STAND_IN_HOOKS
  while (winsim::WaiterCount(pool.hPoolSem) == 0 && consumer.Running()) std::this_thread::yield();
  EXPECT_EQ(winsim::WaiterCount(pool.hPoolSem), 1u);
#endif
  pool.PushLast(c);
  consumer.Join();
  EXPECT_EQ(popped, c);
  for (TPAcqChunkHeader chunk : {a, b, c}) veyra::FreeChunk(chunk);
}

TEST_F(ChunkPoolTest, ConsumerGetsEveryChunkOnceInOrder) {
  constexpr uint32_t Chunks = 2000;
  std::vector<uint32_t> received;
  {
    TChunkPool pool;
    pool.hPoolSem = NewPoolSemaphore();
    TestThread producer([&] {
      for (uint32_t i = 0; i < Chunks; ++i) pool.PushLast(Tagged(i));
      pool.PushKill();
    });
    while (TPAcqChunkHeader chunk = pool.PopFirst()) {
      received.push_back(TagOf(chunk));
      veyra::FreeChunk(chunk);
    }
    producer.Join();
    EXPECT_FALSE(pool.bGotData());
  }
  ASSERT_EQ(received.size(), Chunks);
  for (uint32_t i = 0; i < Chunks; ++i) ASSERT_EQ(received[i], i);
}

// ---- lock routines -------------------------------------------------------------

constexpr int Board = 0, Sequencer0 = 1, Sequencer1 = 2;  // mutexes in lock order
using HeldSet = std::array<bool, 3>;
constexpr HeldSet NoneHeld{false, false, false};

using Runner = bool (*)(const std::function<void()>&);
const struct Routine {
  const char* name;
  Runner run;
  HeldSet takes;
} Routines[] = {
    {"RunOnBoard", [](const std::function<void()>& body) { return veyra::RunOnBoard(0, body); },
     {true, false, false}},
    {"RunOnSequencer 0", [](const std::function<void()>& body) { return veyra::RunOnSequencer(0, 0, body); },
     {false, true, false}},
    {"RunOnSequencer 1", [](const std::function<void()>& body) { return veyra::RunOnSequencer(0, 1, body); },
     {false, false, true}},
    {"RunOnBothSequencers", [](const std::function<void()>& body) { return veyra::RunOnBothSequencers(0, body); },
     {true, true, true}},
};

constexpr int StartPriorities[] = {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};

int Priority() { return GetThreadPriority(GetCurrentThread()); }

// Board 0 with the three mutexes its lock routines take.
class LockTest : public testing::Test {
 protected:
  void SetUp() override {
    for (HANDLE& m : mutex_) m = CreateMutexW(nullptr, FALSE, nullptr);
    veyra::DeviceData.resize(1);
    UseMutexes();
  }
  void TearDown() override {
    for (HANDLE m : mutex_) CloseHandle(m);
    veyra::DeviceData.clear();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  }
  void UseMutexes() {
    veyra::TDeviceData& board = veyra::DeviceData[0];
    board.hThreadingMutex = mutex_[Board];
    board.SequencerAcq[0].hMutex = mutex_[Sequencer0];
    board.SequencerAcq[1].hMutex = mutex_[Sequencer1];
  }
  static HANDLE& Field(int which) {
    veyra::TDeviceData& board = veyra::DeviceData[0];
    return which == Board ? board.hThreadingMutex : board.SequencerAcq[which - 1].hMutex;
  }

  // Which of the board's mutexes another thread cannot take right now.
  HeldSet HeldElsewhere() {
    HeldSet held{};
    TestThread probe([&] {
      for (int i = 0; i < 3; ++i) {
        const DWORD wait = WaitForSingleObject(mutex_[i], 0);
        EXPECT_TRUE(wait == WAIT_OBJECT_0 || wait == WAIT_TIMEOUT) << wait;
        held[i] = wait == WAIT_TIMEOUT;
        if (wait == WAIT_OBJECT_0) ReleaseMutex(mutex_[i]);
      }
    });
    probe.Join();
    return held;
  }

  HANDLE mutex_[3];
};

TEST_F(LockTest, BodyRunsUnderItsLocksAtTimeCriticalPriority) {
  for (const Routine& routine : Routines) {
    for (int start : StartPriorities) {
      SCOPED_TRACE(testing::Message() << routine.name << " from priority " << start);
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), start));
      int inside = 0;
      HeldSet heldInside = NoneHeld;
      EXPECT_TRUE(routine.run([&] {
        inside = Priority();
        heldInside = HeldElsewhere();
      }));
      EXPECT_EQ(inside, THREAD_PRIORITY_TIME_CRITICAL);
      EXPECT_EQ(heldInside, routine.takes);
      EXPECT_EQ(Priority(), start);
      EXPECT_EQ(HeldElsewhere(), NoneHeld);
    }
  }
}

TEST_F(LockTest, BodyThatThrowsLeavesNothingHeldAndTheExportAnswers1359) {
  for (const Routine& routine : Routines) {
    for (int start : StartPriorities) {
      SCOPED_TRACE(testing::Message() << routine.name << " from priority " << start);
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), start));
      const veyra::TResultCode result = veyra::ResultOf([&] {
        veyra::TResultCode Status = ERROR_INTERNAL_ERROR;
        routine.run([&] {
          Status = ERROR_SUCCESS;
          throw std::runtime_error("body failed");
        });
        return Status;
      });
      EXPECT_EQ(result, 1359u);
      EXPECT_EQ(Priority(), start);
      EXPECT_EQ(HeldElsewhere(), NoneHeld);
    }
  }
}

// A mutex that could not be created (handle 0): the wait on it fails, the
// body does not run unguarded, and what was already taken is let go.
TEST_F(LockTest, FailedWaitSkipsTheBodyAndReleasesWhatWasTaken) {
  for (const Routine& routine : Routines) {
    for (int broken = 0; broken < 3; ++broken) {
      if (!routine.takes[broken]) continue;
      SCOPED_TRACE(testing::Message() << routine.name << " with mutex " << broken << " missing");
      UseMutexes();
      Field(broken) = nullptr;
      bool ran = false;
      const veyra::TResultCode result = veyra::ResultOf([&] {
        veyra::TResultCode Status = ERROR_INTERNAL_ERROR;
        EXPECT_FALSE(routine.run([&] {
          ran = true;
          Status = ERROR_SUCCESS;
        }));
        return Status;
      });
      EXPECT_FALSE(ran);
      EXPECT_EQ(result, 1359u);
      EXPECT_EQ(Priority(), THREAD_PRIORITY_NORMAL);
      EXPECT_EQ(HeldElsewhere(), NoneHeld);
    }
  }
}

// A thread that died holding a mutex leaves it abandoned; the next wait
// owns it, and the body runs.
TEST_F(LockTest, AbandonedMutexCountsAsTaken) {
  for (const Routine& routine : Routines) {
    for (int abandoned = 0; abandoned < 3; ++abandoned) {
      if (!routine.takes[abandoned]) continue;
      SCOPED_TRACE(testing::Message() << routine.name << " with mutex " << abandoned << " abandoned");
      TestThread owner([&] { ASSERT_EQ(WaitForSingleObject(mutex_[abandoned], INFINITE), WAIT_OBJECT_0); });
      owner.Join();
      HeldSet heldInside = NoneHeld;
      EXPECT_TRUE(routine.run([&] { heldInside = HeldElsewhere(); }));
      EXPECT_EQ(heldInside, routine.takes);
      EXPECT_EQ(HeldElsewhere(), NoneHeld);
    }
  }
}

// Two threads update one sequencer's state, one through RunOnSequencer and
// one through RunOnBothSequencers. Without mutual exclusion updates get lost
// (and ThreadSanitizer reports the race).
TEST_F(LockTest, RoutinesOnOneSequencerExcludeEachOther) {
  constexpr int Rounds = 2000;
  int shared = 0;
  auto bump = [&] {
    const int seen = shared;
    shared = seen + 1;
  };
  TestThread other([&] {
    for (int i = 0; i < Rounds; ++i) veyra::RunOnBothSequencers(0, bump);
  });
  for (int i = 0; i < Rounds; ++i) veyra::RunOnSequencer(0, 1, bump);
  other.Join();
  EXPECT_EQ(shared, 2 * Rounds);
}

TEST_F(LockTest, BusyMeansAnAcquisitionRunsOnThatSequencer) {
  EXPECT_FALSE(veyra::SequencerBusy(0, 0));
  EXPECT_FALSE(veyra::SequencerBusy(0, 1));
  veyra::DeviceData[0].SequencerAcq[1].AcquireThread = reinterpret_cast<veyra::TPoolAcquireThread*>(this);
  EXPECT_FALSE(veyra::SequencerBusy(0, 0));
  EXPECT_TRUE(veyra::SequencerBusy(0, 1));
}

}  // namespace
