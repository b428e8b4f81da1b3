// Loading a library as a client does: dlopen on Linux, LoadLibrary on
// Windows. Loading runs the library's start-up; closing, its shut-down.
#pragma once

#include <string>

#if defined(_WIN32)
#  include "platform/win32.h"
#else
#  include <dlfcn.h>
#endif

namespace testsupport {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() { Close(); }

  // False with Error() when the library cannot be loaded.
  bool Open(const char* path) {
#if defined(_WIN32)
    handle_ = LoadLibraryA(path);
#else
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    return handle_ != nullptr;
  }
  // False with Error() when the system refuses to let the library go.
  bool Close() {
    if (handle_ == nullptr) return true;
#if defined(_WIN32)
    const bool closed = FreeLibrary(static_cast<HMODULE>(handle_)) != FALSE;
#else
    const bool closed = dlclose(handle_) == 0;
#endif
    handle_ = nullptr;
    return closed;
  }
  bool Loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
  }
  // Whether the library at `path` is in the process now, whoever loaded it
  // (on Windows `path` is the file name). Leaves no reference behind.
  static bool Mapped(const char* path) {
#if defined(_WIN32)
    return GetModuleHandleA(path) != nullptr;
#else
    void* const handle = dlopen(path, RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
#endif
  }
  static std::string Error() {
#if defined(_WIN32)
    return "error " + std::to_string(GetLastError());
#else
    const char* text = dlerror();
    return text != nullptr ? text : "";
#endif
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace testsupport
