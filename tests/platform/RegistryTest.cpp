// The stand-in's registry (both views, read-only calls, the open log), the
// registry reader of platform/rtl, and the ANSI code page.
#include "tests/platform/PlatformTestSupport.h"
#include "platform/rtl/Registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

#if !defined(_WIN32)
using winsim::RegistryView;

// Each value the tests write sits under this path in the 64-bit view; the parent path
// "Software\\Maker" comes into being with it.
const std::u16string Key = u"Software\\Maker\\Cardlist";

class RegistryTest : public ::testing::Test {
 protected:
  // Clearing first gives every test an empty registry, and the baseline is taken after the clear
  // so that only this test's own keys count.
  void SetUp() override {
    winsim::ClearRegistry();
    baseline_ = winsim::OpenRegistryKeys();
  }
  // Every key a test opens must be closed again by its end; a failed open leaves nothing to close.
  void TearDown() override { EXPECT_EQ(winsim::OpenRegistryKeys(), baseline_) << "keys left open"; }

  static HKEY Open(const std::u16string& path, REGSAM rights, LSTATUS expected = ERROR_SUCCESS) {
    // The handle starts as a non-null dummy so that a failed open is seen to write nullptr, not
    // merely to leave the variable alone.
    HKEY key = reinterpret_cast<HKEY>(uintptr_t{1});
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, rights, &key), expected) << "open";
    if (expected != ERROR_SUCCESS) {
      EXPECT_EQ(key, nullptr);
    }
    return key;
  }

 private:
  size_t baseline_ = 0;
};

TEST_F(RegistryTest, OpensFindOnlyExistingKeysAndNeverMakeOne) {
  winsim::SetRegistryText(RegistryView::Bits64, Key, u"1100", u"name");
  // SetRegistryText made every key above Key, and names match whatever their case. This handle
  // stays open as the root of a later open and is closed at the end.
  HKEY parent = Open(u"SOFTWARE\\maker", KEY_QUERY_VALUE | KEY_WOW64_64KEY);  // the keys above exist, any case
  Open(u"Software\\Other", KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_FILE_NOT_FOUND);
  // A second miss shows that the first failed open did not make the key.
  Open(u"Software\\Other", KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_FILE_NOT_FOUND);  // still not there
  // Asking for both views at once is refused.
  Open(Key, KEY_WOW64_64KEY | KEY_WOW64_32KEY, ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  // A nonzero options argument is refused, as is a null out-pointer on the next line, before any
  // lookup.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key.c_str(), 1, KEY_QUERY_VALUE, &key), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key.c_str(), 0, KEY_QUERY_VALUE, nullptr), ERROR_INVALID_PARAMETER);
  // 0x77 is neither a predefined root nor an open handle.
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(uintptr_t{0x77}), u"x", 0, KEY_QUERY_VALUE, &key),
            ERROR_INVALID_HANDLE);
  // Below an opened key, in its view.
  ASSERT_EQ(RegOpenKeyExW(parent, u"Cardlist", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"1100", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // "name" is 4 UTF-16 units plus a terminator, so 5 × 2 = 10 bytes.
  EXPECT_EQ(size, 10u);
  // The registry calls report through their result, not the last error.
  SetLastError(1234);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The handle is gone after the first close, so closing it again fails.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
  // Closing a predefined root succeeds and leaves it usable.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), 1234u);
}

// Each view is a registry of its own; without a view flag a program gets
// its own (the 32-bit one for a 32-bit program), and a key opened below
// another stays in its view.
TEST_F(RegistryTest, TheTwoViewsAreApart) {
  winsim::SetRegistryText(RegistryView::Bits32, u"Software\\Only32", u"v", u"32");
  winsim::SetRegistryText(RegistryView::Bits64, u"Software\\Only64", u"v", u"64");
  // The default view follows the program's own pointer size, which the two opens without a view
  // flag below depend on.
  const bool program32 = sizeof(void*) == 4;
  Open(u"Software\\Only32", KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_FILE_NOT_FOUND);
  Open(u"Software\\Only64", KEY_QUERY_VALUE | KEY_WOW64_32KEY, ERROR_FILE_NOT_FOUND);
  RegCloseKey(Open(u"Software\\Only32", KEY_QUERY_VALUE | KEY_WOW64_32KEY));
  RegCloseKey(Open(u"Software\\Only64", KEY_QUERY_VALUE | KEY_WOW64_64KEY));
  RegCloseKey(Open(program32 ? u"Software\\Only32" : u"Software\\Only64", KEY_QUERY_VALUE));
  Open(program32 ? u"Software\\Only64" : u"Software\\Only32", KEY_QUERY_VALUE, ERROR_FILE_NOT_FOUND);
  // Opened in the 32-bit view, so opens below it find Only32 and never Only64, whatever the
  // program's size.
  HKEY software = Open(u"Software", KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(software, u"Only64", 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(software, u"Only32", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  RegCloseKey(software);
}

TEST_F(RegistryTest, EveryOpenIsLoggedWithItsRightsAndView) {
  winsim::SetRegistryText(RegistryView::Bits64, Key, u"1100", u"name");
  winsim::ClearRegistryOpens();
  RegCloseKey(Open(Key, KEY_QUERY_VALUE | KEY_WOW64_64KEY));
  Open(u"Software\\Nothing", KEY_READ | KEY_WOW64_32KEY, ERROR_FILE_NOT_FOUND);
  const std::vector<winsim::RegistryOpen> opens = winsim::RegistryOpens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].path, Key);
  // The first open asked for KEY_QUERY_VALUE | KEY_WOW64_64KEY; the log keeps that raw mask, view
  // flag included.
  EXPECT_EQ(opens[0].rights, 0x0101u);
  EXPECT_EQ(opens[0].view, RegistryView::Bits64);
  EXPECT_EQ(opens[0].result, ERROR_SUCCESS);
  EXPECT_EQ(opens[1].path, u"Software\\Nothing");
  EXPECT_EQ(opens[1].rights, KEY_READ | KEY_WOW64_32KEY);
  // The view logged is the one the flag chose, even for an open that failed.
  EXPECT_EQ(opens[1].view, RegistryView::Bits32);
  EXPECT_EQ(opens[1].result, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, QueriesReportTypeAndSizeAndCopyTheBytesAsStored) {
  // Four bytes with no terminator, stored exactly as given.
  winsim::SetRegistryValue(RegistryView::Bits64, Key, u"Raw", REG_SZ, {'a', 0, 'b', 0});  // no terminator
  winsim::SetRegistryValue(RegistryView::Bits64, Key, u"Number", REG_DWORD, {1, 2, 3, 4});
  HKEY key = Open(Key, KEY_QUERY_VALUE | KEY_WOW64_64KEY);
  DWORD type = 0;
  DWORD size = 0;
  // Value names match whatever their case, so "raw" finds "Raw".
  EXPECT_EQ(RegQueryValueExW(key, u"raw", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4u);
  std::vector<BYTE> buffer(6, 0xEE);
  // One byte short of the 4 needed: the call reports the size it needs and writes nothing.
  size = 3;
  EXPECT_EQ(RegQueryValueExW(key, u"Raw", nullptr, nullptr, buffer.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buffer, std::vector<BYTE>(6, 0xEE)) << "a short buffer is left alone";
  size = 6;
  EXPECT_EQ(RegQueryValueExW(key, u"Raw", nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buffer, (std::vector<BYTE>{'a', 0, 'b', 0, 0xEE, 0xEE})) << "no terminator is added";
  size = 6;
  EXPECT_EQ(RegQueryValueExW(key, u"Number", nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, buffer.data(), &size), ERROR_FILE_NOT_FOUND);
  DWORD reserved = 0;
  // A non-null reserved argument is refused, as is a data buffer without a size on the next line.
  EXPECT_EQ(RegQueryValueExW(key, u"Raw", &reserved, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, u"Raw", nullptr, nullptr, buffer.data(), nullptr), ERROR_INVALID_PARAMETER);
  // A key that has gone since it was opened, even when made again.
  winsim::DeleteRegistryKey(RegistryView::Bits64, u"Software\\Maker");
  winsim::SetRegistryText(RegistryView::Bits64, Key, u"Raw", u"new");
  EXPECT_EQ(RegQueryValueExW(key, u"Raw", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Rights without KEY_QUERY_VALUE do not read.
  key = Open(Key, KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY);
  EXPECT_EQ(RegQueryValueExW(key, u"Raw", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

// data holds the bytes as stored, text the string ReadString is expected to give for them.
struct ReadCase {
  const char* name;
  DWORD type;
  std::vector<uint8_t> data;
  std::u16string text;
};

// Bytes are read as little-endian UTF-16 units: an odd count drops the stray last byte, so
// 'A',0,'b' gives "A". 0xAC, 0x20 is the unit 0x20AC. Text ends at the first NUL, and expandable
// text is left unexpanded.
const ReadCase ReadCases[] = {
    {"terminated", REG_SZ, {'A', 0, 'b', 0, 0, 0}, u"Ab"},
    {"cut at the first NUL", REG_SZ, {'A', 0, 0, 0, 'b', 0, 0, 0}, u"A"},
    {"unterminated", REG_SZ, {'A', 0, 'b', 0}, u"Ab"},
    {"odd byte count", REG_SZ, {'A', 0, 'b'}, u"A"},
    {"expandable, not expanded", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}, u"%X%"},
    {"empty", REG_SZ, {}, u""},
    {"beyond ASCII", REG_SZ, {0xAC, 0x20, 0, 0}, u"\u20AC"},
};

TEST_F(RegistryTest, TheReaderReadsTextValuesAsStored) {
  for (const ReadCase& c : ReadCases) {
    SCOPED_TRACE(c.name);
    winsim::SetRegistryValue(RegistryView::Bits64, Key, u"v", c.type, c.data);
    // A fresh reader for each case. The text starts as "stale" so that the check shows ReadString
    // replacing it.
    rtl::TRegistry registry(HKEY_LOCAL_MACHINE, KEY_QUERY_VALUE | KEY_WOW64_64KEY);
    ASSERT_TRUE(registry.OpenKeyReadOnly(Key));
    std::u16string text = u"stale";
    EXPECT_TRUE(registry.ReadString(u"v", text));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(RegistryTest, TheReaderOpensWithItsRightsAndClosesWhateverHappens) {
  winsim::SetRegistryValue(RegistryView::Bits64, Key, u"Number", REG_DWORD, {1, 0, 0, 0});
  winsim::SetRegistryValue(RegistryView::Bits64, Key, u"Binary", REG_BINARY, {'a', 0});
  winsim::ClearRegistryOpens();
  {
    rtl::TRegistry registry(HKEY_LOCAL_MACHINE, KEY_QUERY_VALUE | KEY_WOW64_64KEY);
    EXPECT_FALSE(registry.OpenKeyReadOnly(u"Software\\Nothing"));
    std::u16string text = u"stale";
    // With no key open, ReadString fails and still empties the text.
    EXPECT_FALSE(registry.ReadString(u"Number", text)) << "no key open";
    EXPECT_EQ(text, u"");
    ASSERT_TRUE(registry.OpenKeyReadOnly(Key));
    text = u"stale";
    EXPECT_TRUE(registry.ReadString(u"Missing", text)) << "a missing value is empty text";
    EXPECT_EQ(text, u"");
    // A DWORD or binary value is not text: the read fails and leaves the text empty.
    for (const char16_t* notText : {u"Number", u"Binary"}) {
      text = u"stale";
      EXPECT_FALSE(registry.ReadString(notText, text));
      EXPECT_EQ(text, u"");
    }
    // Opening a second key closes the first, so one key stays open, and the reader's end closes
    // that one.
    ASSERT_TRUE(registry.OpenKeyReadOnly(u"Software\\Maker")) << "the key before is closed first";
    EXPECT_EQ(winsim::OpenRegistryKeys(), 1u);
  }
  EXPECT_EQ(winsim::OpenRegistryKeys(), 0u);
  // Every open the reader made, the failed one included, used the rights given at construction.
  for (const winsim::RegistryOpen& open : winsim::RegistryOpens()) EXPECT_EQ(open.rights, 0x0101u);
  Open(u"Software\\Nothing", KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_FILE_NOT_FOUND);  // still not made
}
#endif

// Windows-1252 both here and on Windows when asked by number; the stand-in's
// system code page (CP_ACP) is the same one.
struct AnsiCase {
  const char* name;
  std::u16string text;
  std::string bytes;
  bool usedDefault;
};

// The five bytes that Windows-1252 leaves undefined map to the code point of the same value and
// back. Each UTF-16 unit that cannot be mapped becomes its own '?', so a surrogate pair gives two
// and a lone surrogate gives one.
const AnsiCase AnsiCases[] = {
    {"ASCII", u"Board 7", "Board 7", false},
    {"Latin-1 half", u"Caf\u00E9\u00FF\u00A0", "Caf\xE9\xFF\xA0", false},
    {"0x80-0x9F", u"\u20AC\u201A\u0178\u2122\u017E", "\x80\x82\x9F\x99\x9E", false},
    {"undefined bytes", u"\u0081\u008D\u008F\u0090\u009D", "\x81\x8D\x8F\x90\x9D", false},
    {"not in the code page", u"a\u0416b", "a?b", true},
    {"each half of a pair", u"a\U0001F600b", "a??b", true},
    {"lone surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b", true},
};

TEST(AnsiCodePage, ConvertsByWindows1252) {
  for (const AnsiCase& c : AnsiCases) {
    SCOPED_TRACE(c.name);
    const auto* wide = reinterpret_cast<LPCWSTR>(c.text.c_str());
    const int units = int(c.text.size());
    // A null buffer with size 0 only measures; the next call must write exactly that many bytes.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, wide, units, nullptr, 0, nullptr, nullptr), int(c.bytes.size()));
    std::string out(16, '\xEE');
    // The flag starts at -1, neither TRUE nor FALSE, so the check shows the call set it.
    BOOL usedDefault = -1;
    const int n = WideCharToMultiByte(1252, 0, wide, units, out.data(), int(out.size()), nullptr, &usedDefault);
    EXPECT_EQ(out.substr(0, size_t(n)), c.bytes);
    EXPECT_EQ(out.substr(size_t(n)), std::string(16 - size_t(n), '\xEE')) << "nothing written beyond";
    EXPECT_EQ(usedDefault != FALSE, c.usedDefault);
#if !defined(_WIN32)
    std::string ansi(16, '\0');
    ansi.resize(size_t(WideCharToMultiByte(CP_ACP, 0, wide, units, ansi.data(), 16, nullptr, nullptr)));
    EXPECT_EQ(ansi, c.bytes);
#endif
  }
}

TEST(AnsiCodePage, SizesAndRefusals) {
  const auto* wide = reinterpret_cast<LPCWSTR>(u"abc");
  char out[8] = {};
  // A length of -1 converts up to and including the terminator, so "abc" gives 4 bytes.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, wide, -1, out, 8, nullptr, nullptr), 4) << "the terminator is converted";
  EXPECT_EQ(std::string(out, 4), std::string("abc\0", 4));
  SetLastError(0);
  // Three bytes do not fit in 2: the call returns 0 and sets ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, wide, 3, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0);
  // A length of 0 is refused, not treated as empty input.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, wide, 0, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  const char dash = '-';
  // A given default character replaces the unmappable unit in place of '?'.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, reinterpret_cast<LPCWSTR>(u"\u0416"), 1, out, 8, &dash, nullptr), 1);
  EXPECT_EQ(out[0], '-');
}

}  // namespace
