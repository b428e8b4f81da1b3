// Compile-time checks that a library's export list, public header and
// stdcall twins agree (see cmake/ExportList.cmake for the list). For every
// listed function: its twin takes the plain form's parameters and gives its
// result, and the parameters fill the listed number of bytes on the 32-bit
// stack, which is what the twin removes on return.
//
// A library puts RTL_DEFINE_TWIN_OF(<its twin calling convention>) in an
// unnamed namespace and runs RTL_CHECK_EXPORT(TwinOf, name, bytes) over its
// list.
#pragma once

#include <type_traits>

namespace rtl {

// Stack bytes of one parameter on 32-bit x86: a pointer is one word, 64-bit
// values two, anything narrower is widened to a whole word.
template <typename T>
constexpr unsigned StackBytes() {
  if constexpr (std::is_pointer_v<T>)
    return 4;
  else if constexpr (sizeof(T) == 8)
    return 8;
  else
    return (sizeof(T) + 3) / 4 * 4;
}

template <typename F>
struct ArgumentBytesOf;
template <typename R, typename... A>
struct ArgumentBytesOf<R (*)(A...)> {
  static constexpr unsigned value = (0u + ... + StackBytes<A>());
};

}  // namespace rtl

// TwinOf<plain entry point type>::type is the type its twin must have.
#define RTL_DEFINE_TWIN_OF(VBCALL)            \
  template <typename F>                       \
  struct TwinOf;                              \
  template <typename R, typename... A>        \
  struct TwinOf<R (*)(A...)> {                \
    using type = R(VBCALL*)(A...);            \
  };

#define RTL_CHECK_EXPORT(TwinOf, name, bytes)                                              \
  static_assert(std::is_same_v<decltype(&VB##name), TwinOf<decltype(&name)>::type>,        \
                "VB" #name " does not take and give what " #name " does");                 \
  static_assert(rtl::ArgumentBytesOf<decltype(&name)>::value == (bytes),                   \
                #name ": the parameters do not fill the listed argument bytes");
