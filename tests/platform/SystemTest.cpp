// Local heap, version, performance counter and the UTF-16 helpers.
#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

#if !defined(_WIN32)
// The stand-in's own accounting and armed failures.
TEST(LocalHeap, CountsLiveBlocksAndFailsWhenArmed) {
  const size_t baseline = winsim::LocalAllocCount();
  auto* zeroed = static_cast<uint8_t*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(winsim::LocalAllocCount(), baseline + 2);

  winsim::FailLocalAlloc(2);
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(LMEM_FIXED, 8), nullptr);
    EXPECT_EQ(GetLastError(), 8u);
  }
  HLOCAL third = LocalAlloc(LMEM_FIXED, 8);
  EXPECT_NE(third, nullptr) << "more failures than armed";
  EXPECT_EQ(winsim::LocalAllocCount(), baseline + 3);

  for (HLOCAL p : {static_cast<HLOCAL>(zeroed), empty, third}) EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(winsim::LocalAllocCount(), baseline);
  EXPECT_EQ(LocalFree(third), third) << "a freed block was freed again";
  EXPECT_EQ(GetLastError(), 6u);
}

// Memory a library never wrote shows: a block made without LMEM_ZEROINIT is
// all fill bytes, also where the heap reuses a block just freed (which the
// system heap might otherwise hand back as it was left); with LMEM_ZEROINIT
// it is all zeros, also where the freed block held other bytes.
TEST(LocalHeap, FreshBlocksHoldTheFillUnlessZeroInitIsAsked) {
  struct Case {
    UINT flags;
    uint8_t expected;  // every byte of the new block
    uint8_t leftOver;  // what the freed block of the same size held
  };
  const Case cases[] = {
      {LMEM_FIXED, winsim::kLocalAllocFill, 0x00},
      {LPTR, 0x00, 0xFF},
  };
  static_assert(winsim::kLocalAllocFill != 0x00);
  for (const Case& c : cases) {
    for (SIZE_T size : {SIZE_T{1}, SIZE_T{24}, SIZE_T{4096}, SIZE_T{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", " << size << " bytes");
      auto* earlier = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, size));
      ASSERT_NE(earlier, nullptr);
      std::memset(earlier, c.leftOver, size);
      ASSERT_EQ(LocalFree(earlier), nullptr);
      auto* block = static_cast<uint8_t*>(LocalAlloc(c.flags, size));
      ASSERT_NE(block, nullptr);
      SIZE_T wrong = 0;
      for (SIZE_T i = 0; i < size; ++i) wrong += block[i] != c.expected;
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(LocalFree(block), nullptr);
    }
  }
}

TEST(Version, ReportsTheSetVersion) {
  winsim::SetVersion(VER_PLATFORM_WIN32_NT, 10, 0);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExW(&v));
  EXPECT_EQ(v.dwPlatformId, 2u);
  EXPECT_EQ(v.dwMajorVersion, 10u);
  EXPECT_EQ(v.dwMinorVersion, 0u);
}
#endif

// The basic record and the extended one are accepted; any other size is
// refused with ERROR_INSUFFICIENT_BUFFER.
TEST(Version, AcceptsTheBasicAndTheExtendedRecordOnly) {
  OSVERSIONINFOEXW v{};
  for (DWORD size : {DWORD{sizeof(OSVERSIONINFOW)}, DWORD{sizeof(OSVERSIONINFOEXW)}}) {
    v = {};
    v.dwOSVersionInfoSize = size;
    EXPECT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v))) << size;
    EXPECT_EQ(v.dwPlatformId, DWORD{VER_PLATFORM_WIN32_NT}) << size;
    EXPECT_GE(v.dwMajorVersion, 5u) << size;
  }
  for (DWORD size : {0u, 275u, 277u, 283u, 285u}) {
    v.dwOSVersionInfoSize = size;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v))) << size;
    // Wine refuses the size without setting the last error.
    if (!platform_test::UnderWine()) {
      EXPECT_EQ(GetLastError(), 122u) << size;
    }
  }
}

TEST(PerformanceCounter, CountsRealTimeAndNeverGoesBack) {
  LARGE_INTEGER f{}, a{}, b{};
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  ASSERT_GT(f.QuadPart, 0);
#if !defined(_WIN32)
  EXPECT_EQ(f.QuadPart, 10000000) << "the stand-in ticks every 100 ns";
#endif
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  Sleep(2);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_GE((b.QuadPart - a.QuadPart) * 1000, 2 * f.QuadPart) << "2 ms took fewer ticks than 2 ms are";
}

TEST(Text, WidenAndNarrowConvertBetweenUtf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"\\\\?\\pci#ven_1234", u"\\\\?\\pci#ven_1234"},
      {"\xC3\xA9", u"\u00E9"},                          // two bytes
      {"\xE2\x82\xAC", u"\u20AC"},                      // three bytes
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},  // a surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winsim::Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(winsim::Narrow(c.utf16), c.utf8) << c.utf8;
  }
  EXPECT_EQ(winsim::Widen("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(winsim::Widen("\xC0\xAF"), u"\uFFFD") << "overlong form accepted";
  EXPECT_EQ(winsim::Narrow(std::u16string{u'a', 0xD800}), "a\xEF\xBF\xBD") << "lone surrogate";
}

}  // namespace
