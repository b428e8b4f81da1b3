// The entry point of a shared library: start-up when a process loads it,
// shut-down when the process lets it go.
//
// RTL_LIBRARY_ENTRY(onAttach, onDetach) defines it once per library, from two
// functions `void()`: on Windows as DllMain (process attach and detach; thread
// notifications do nothing), elsewhere as a load-time constructor and an
// unload-time destructor. On an unload, detach runs before the library's
// static objects are destroyed; but when a Linux process ends with the
// library still loaded, the C++ runtime destroys them first, so detach must
// use only objects that are never destroyed. On Windows attach runs after
// every static constructor; the ELF
// loader runs the constructor among the library's dynamic initialisers in link
// order, so a global that start-up uses must be constant-initialised
// (constinit).
#pragma once

#include "../win32.h"

#if defined(_WIN32)
#  define RTL_LIBRARY_ENTRY(onAttach, onDetach)                                   \
    extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {             \
      if (reason == DLL_PROCESS_ATTACH) onAttach();                               \
      else if (reason == DLL_PROCESS_DETACH) onDetach();                          \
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
      onDetach();                                                                 \
      WinSimLoaderNotification(FALSE);                                            \
    }
#endif
