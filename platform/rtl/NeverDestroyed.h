// Storage for a library's table that is never destroyed.
//
// When a process ends with a library still loaded, the C++ runtime may
// destroy static objects before the loader runs the library's unload, which
// must then still find the table alive. A constexpr constructor lets the
// holder be constant-initialised (constinit), so that start-up, which runs
// from a load-time constructor, never finds it uninitialised.
#pragma once

namespace rtl {

template <typename T>
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

}  // namespace rtl
