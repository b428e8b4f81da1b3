// A registry reader after the runtime class library's: one root, one access
// mask, at most one open key at a time.
//
// It only reads: a key is opened with the reader's access and never created.
// Text values of type REG_SZ and REG_EXPAND_SZ are read as stored, up to
// their first NUL (an expandable value is not expanded); a missing value
// reads as empty text; a value of any other type, or a failed read, is a
// failure. The open key is closed when the reader goes, also when an
// exception leaves its scope.
//
// A failure is a result, not an exception: a throw from a DLL on a client's
// thread makes the statically linked runtime of the Windows build keep
// kernel objects for that thread which outlive an unload of the library.
#pragma once

#include "platform/win32.h"

#include <string>

namespace rtl {

class TRegistry {
 public:
  using Text = std::basic_string<WCHAR>;

  TRegistry(HKEY RootKey, REGSAM Access) : RootKey_(RootKey), Access_(Access) {}
  ~TRegistry() { CloseKey(); }
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Closes the key now open, then opens Key below the root with the
  // reader's access. False when it cannot be opened.
  bool OpenKeyReadOnly(const Text& Key);
  // Reads a text value of the open key (see above). False, with Value
  // empty, for a value that is no text or cannot be read, or with no key open.
  bool ReadString(const Text& Name, Text& Value);
  void CloseKey();

 private:
  HKEY RootKey_;
  REGSAM Access_;
  HKEY CurrentKey_ = nullptr;
};

}  // namespace rtl
