// The runtime thread class: a thread object whose body is a virtual Execute.
//
// The engine's threads derive from it. It is written on Win32 calls only, so
// the same code runs on the Linux stand-in, under Wine and in the 32-bit DLL.
//
// Lifetime, in the order a thread goes through it:
//   - The constructor creates the OS thread suspended: nothing of Execute
//     runs until Start. It throws std::system_error (carrying the last error)
//     when the thread cannot be created, so an export turns a failed thread
//     creation into its exception result.
//   - Start resumes the thread; Execute then runs on it, once.
//   - Terminate only asks: it sets the terminate flag, which Execute polls
//     through Terminated. Nothing stops the thread by force, so a body that
//     blocks must also be woken by whoever terminates it.
//   - When Execute returns, the thread ends with ReturnValue as its exit code.
//     An exception escaping Execute never crosses the OS thread boundary: it
//     is caught and kept (FatalException), and the thread ends with
//     ERROR_INTERNAL_ERROR as its return value, whatever the body had set.
//   - FreeOnTerminate set (by the time Execute returns): the thread deletes
//     the object itself, on the thread, after Execute returned, and ends with
//     the return value read before. Once the flag is set on a started thread,
//     nobody else may WaitFor it, destroy it or touch it: it may be gone.
//
// Start, WaitFor and destruction belong to the object's owner (one thread at
// a time); Terminate and SetFreeOnTerminate may come from any thread.
//
// Destruction (delete on any thread but the object's own):
//   - A thread that was never started is ended without running Execute: it is
//     resumed into an immediate return and waited for, so no suspended OS
//     thread is left behind, also when FreeOnTerminate is set.
//   - A started thread is asked to end (Terminate) and waited for, however
//     long Execute takes to see the flag.
//   - Then the handle is closed.
// The waiting happens in this base destructor, after a derived class's
// destructor has already run: a derived class whose Execute uses the
// derived class's own members must end the thread itself first (Terminate,
// wake it, WaitFor) in its destructor.
// Deleting itself on its own thread (FreeOnTerminate) waits for nothing.
// Neither WaitFor nor a destructor that waits may run inside a library's
// detach notification on Windows: a thread cannot end (nor begin) while the
// loader lock is held.
//
// The module: a thread runs code of the module this class is linked into (a
// DLL, or a shared object on Linux). Each thread holds a reference on it from
// its creation until it ends, and ends through FreeLibraryAndExitThread, so a
// client that unloads the module while a thread runs only drops its own
// reference: the module stays until the last thread is out of it, and the
// thread never returns into unmapped code. Running() counts the threads
// still inside the module's code; at zero, the module's detach may release
// every thread object without waiting (see the destructor).
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <exception>

namespace rtl {

class TThread {
 public:
  // The OS thread exists, suspended, when this returns.
  TThread();
  // See the lifetime rules above: may wait for the thread to end.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Resumes the suspended thread. Only the first call has an effect.
  void Start();
  // Sets the terminate flag; any thread may call it, any number of times.
  void Terminate() noexcept;
  // The terminate flag, for the body to poll.
  bool Terminated() const noexcept { return terminated_.load(); }
  // Waits until the thread has finished with the object and returns its exit
  // code (ReturnValue, or ERROR_INTERNAL_ERROR after an escaped exception). The thread must have
  // been started, must not free itself, and must not be the calling thread:
  // each would wait forever.
  DWORD WaitFor();

  // Read on the thread when Execute has returned; may be set from any thread
  // until then.
  void SetFreeOnTerminate(bool free) noexcept { freeOnTerminate_.store(free); }
  bool FreeOnTerminate() const noexcept { return freeOnTerminate_.load(); }

  // The thread's priority, as SetThreadPriority / GetThreadPriority take it.
  // May be set before Start: the body then begins at that priority.
  bool SetPriority(int priority) noexcept;
  int Priority() const noexcept;

  // Whether Start has been called (by the owner; not for other threads).
  bool Started() const noexcept { return started_; }
  // Whether the thread has finished with the object (its return value is
  // final); its OS thread may not have ended yet.
  bool Finished() const noexcept { return finished_.load(); }

  HANDLE Handle() const noexcept { return handle_; }
  DWORD ThreadID() const noexcept { return threadId_; }

  // The exception that escaped Execute, or none. Read it after WaitFor.
  std::exception_ptr FatalException() const { return fatalException_; }

  // Threads of this module that have been created and have not yet left its
  // code (a suspended one counts). Threads the system killed (at process
  // exit on Windows) are never taken off.
  static long Running() noexcept { return running_.load(); }

 protected:
  // The thread's body, run on the thread once it is started.
  virtual void Execute() = 0;
  // The thread's exit code when Execute returns normally; 0 unless set.
  // Written by the body only.
  void SetReturnValue(DWORD value) noexcept { returnValue_ = value; }
  DWORD ReturnValue() const noexcept { return returnValue_; }

 private:
  static DWORD WINAPI ThreadProc(LPVOID self);

  HANDLE handle_ = nullptr;
  HMODULE module_ = nullptr;  // the reference the thread holds; nil if none could be had
  DWORD threadId_ = 0;
  bool started_ = false;
  // Set by a destructor that ends a never-started thread: the resumed thread
  // then returns at once. ResumeThread orders it before the thread reads it.
  bool skipExecute_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> freeOnTerminate_{false};
  DWORD returnValue_ = 0;
  std::exception_ptr fatalException_;
  // Set by the thread as its last use of the object: from then on nobody
  // needs to wait for it to release the object.
  std::atomic<bool> finished_{false};
  static std::atomic<long> running_;
};

}  // namespace rtl
