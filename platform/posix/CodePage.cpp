// The ANSI code page: Windows-1252, the one the stand-in's system uses.
#include "platform/posix/Kernel.h"

#include <string>

namespace {

// Bytes 0x80-0x9F of Windows-1252. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the control characters
// of the same number, as the system's table has them.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The byte of one character, or -1 when the code page lacks it.
int ByteOf(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] == c) return 0x80 + i;
  return -1;
}

}  // namespace

using winsim::kernel::Fail;

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (CodePage != CP_ACP && CodePage != 1252) return Fail(ERROR_INVALID_PARAMETER, 0);
  if (dwFlags != 0) return Fail(ERROR_INVALID_FLAGS, 0);
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr))
    return Fail(ERROR_INVALID_PARAMETER, 0);
  // -1: the text up to its terminator, which is converted too.
  const size_t units = cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1 : size_t(cchWideChar);
  const char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
  std::string out;
  bool usedDefault = false;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = lpWideCharStr[i];
    const int b = ByteOf(c);
    usedDefault = usedDefault || b < 0;
    out += b < 0 ? fallback : char(b);
  }
  if (cbMultiByte == 0) {
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault;
    return int(out.size());
  }
  if (out.size() > size_t(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  out.copy(lpMultiByteStr, out.size());
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault;
  return int(out.size());
}
