// The entry point of a shared library: start-up when a process loads it,
// shut-down when the process lets it go.
//
// RTL_LIBRARY_ENTRY(onAttach, onDetach) defines it once per library, from
// `void onAttach()` and `void onDetach(bool processEnding)`: on Windows as
// DllMain (process attach and detach; thread notifications do nothing),
// elsewhere as a load-time constructor and an unload-time destructor.
//
// processEnding is true when the detach is the process's end on Windows
// (DllMain's lpReserved is not null): the system has then ended every other
// thread of the process wherever it stood, possibly inside a lock that
// nobody will ever release, and it reclaims the process's handles and memory
// itself. Such a detach must not clean up; Microsoft's DllMain rules say so.
// It is false for an unload, and always false on Linux, where the other
// threads run on while a process's exit handlers run, so they still release
// what they hold.
//
// On an unload, detach runs before the library's static objects are
// destroyed; but when a Linux process ends with the library still loaded,
// the C++ runtime destroys them first, so detach must use only objects that
// are never destroyed. On Windows attach runs after every static
// constructor; the ELF loader runs the constructor among the library's
// dynamic initialisers in link order, so a global that start-up uses must be
// constant-initialised (constinit).
#pragma once

#include "platform/win32.h"

#if defined(_WIN32)
#  define RTL_LIBRARY_ENTRY(onAttach, onDetach)                                   \
    extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {    \
      if (reason == DLL_PROCESS_ATTACH) onAttach();                               \
      else if (reason == DLL_PROCESS_DETACH) onDetach(reserved != nullptr);       \
      return TRUE;                                                                \
    }
#else
// The stand-in is told when a notification runs, to play the loader lock.
#  define RTL_LIBRARY_ENTRY(onAttach, onDetach)                                   \
    __attribute__((constructor)) static void RtlLibraryAttach() {                 \
      WinSimLoaderNotification(TRUE);                                             \
      onAttach();                                                                 \
      WinSimLoaderNotification(FALSE);                                            \
    }                                                                             \
    __attribute__((destructor)) static void RtlLibraryDetach() {                  \
      WinSimLoaderNotification(TRUE);                                             \
      onDetach(false);                                                            \
      WinSimLoaderNotification(FALSE);                                            \
    }
#endif
