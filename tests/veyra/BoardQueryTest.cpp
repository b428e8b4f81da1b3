// The BRD_ exports: board count, device ID, serial number, reset, and board
// names read from the registry card list in both text forms.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/GuardedPages.h"
#include "tests/support/VeyraLib.h"

namespace {

using veyratest::Sent;
using veyratest::SentTo;

constexpr DWORD Write = sim::IoctlWriteRegister;

class BoardQueryTest : public veyratest::VeyraTest {};

TEST_F(BoardQueryTest, WithoutBoardsTheHighestIndexIsMinusOneAndEveryIndexIsRefused) {
  StartAndLoad({});
  EXPECT_EQ(lib.BRD_GetHighestBoardIndex(), int64_t{-1});
  EXPECT_EQ(lib.VBBRD_GetHighestBoardIndex(), int64_t{-1});
  uint32_t id = 7;
  uint64_t serial = 7;
  uint16_t wide[4] = {};
  char narrow[4] = {};
  uint32_t length = 7;
  for (const uint64_t iBoard : {uint64_t{0}, uint64_t{1} << 32}) {
    EXPECT_EQ(lib.BRD_GetDeviceID(iBoard, &id), 1413u);
    EXPECT_EQ(lib.BRD_GetNameW(iBoard, 4, wide, &length), 1413u);
    EXPECT_EQ(lib.BRD_GetNameA(iBoard, 4, narrow, &length), 1413u);
    EXPECT_EQ(lib.BRD_GetSerialNumber(iBoard, &serial), 1413u);
    EXPECT_EQ(lib.BRD_Reset(iBoard), 1413u);
    EXPECT_EQ(GetLastError(), 1413u);
  }
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(serial, 7u);
  EXPECT_EQ(length, 7u);
}

TEST_F(BoardQueryTest, CountDeviceIdAndSerialNumber) {
  StartAndLoad({{.deviceId = 0x1100}, {.deviceId = 0x805C, .serialNumber = 1234}});
  EXPECT_EQ(lib.BRD_GetHighestBoardIndex(), 1);
  EXPECT_EQ(lib.VBBRD_GetHighestBoardIndex(), 1);
  uint32_t id = 0;
  EXPECT_EQ(lib.VBBRD_GetDeviceID(1, &id), 0u);
  EXPECT_EQ(id, 0x805Cu);
  EXPECT_EQ(lib.BRD_GetDeviceID(0, nullptr), 487u);
  const testsupport::GuardedPages pages{testsupport::GuardedPages::BadPage::Unmapped};
  EXPECT_EQ(lib.BRD_GetDeviceID(0, reinterpret_cast<uint32_t*>(pages.Bad())), 487u);
  // The board has a serial number; the library reports none.
  uint64_t serial = ~uint64_t{0};
  EXPECT_EQ(lib.VBBRD_GetSerialNumber(1, &serial), 50u);
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(lib.BRD_GetSerialNumber(1, nullptr), 50u);
  EXPECT_EQ(lib.BRD_GetSerialNumber(1, reinterpret_cast<uint64_t*>(pages.GoodTail(4))), 487u);
}

struct ResetCase {
  const char* name;
  sim::AnalogBoardConfig board;
  Sent write;
};

// One write of BoardReset per map: a byte of 0xFF on the 16-bit map, a word
// of 1 on both 32-bit maps.
const ResetCase ResetCases[] = {
    {"Qel16", {.deviceId = 0x1100}, {Write, 0x00, 1, 0xFF}},
    {"Qel16Probed", {.deviceId = 0x805A, .registerMapId = 0x00000001}, {Write, 0x00, 1, 0xFF}},
    {"Pelmar32", {.deviceId = 0x805A, .registerMapId = 0x00010000}, {Write, 0x00, 4, 1}},
    {"Brisk32", {.deviceId = 0xC0EE}, {Write, 0x00, 4, 1}},
};

TEST_F(BoardQueryTest, ResetWritesBoardResetOnceInTheWidthOfItsMap) {
  for (const ResetCase& c : ResetCases) {
    SCOPED_TRACE(c.name);
    sim::AnalogBoard& board = *StartAndLoad({c.board})[0];
    board.ClearLog();
    EXPECT_EQ(lib.BRD_Reset(0), 0u);
    EXPECT_EQ(SentTo(board), std::vector<Sent>{c.write});
    board.ClearLog();
    EXPECT_EQ(lib.VBBRD_Reset(0), 0u);
    EXPECT_EQ(SentTo(board), std::vector<Sent>{c.write});
    // The result is the write's.
    board.AddFault({.code = Write, .action = sim::Fault::Action::Fail, .error = 1167});
    EXPECT_EQ(lib.BRD_Reset(0), 1167u);
    lib.Unload();
  }
}

// The names come from the registry: the stand-in's on Linux, the real one
// under Wine. The stand-in also logs every open and counts the keys left open.
}  // namespace

#include "tests/support/TestRegistry.h"

namespace {

using testsupport::RegistryView;

const std::u16string Finder = u"Software\\Lumora";
const std::u16string Maker = u"Software\\Maker";
const std::u16string CardList = u"Software\\Maker\\Cardlist";
// What an empty maker name would name.
const std::u16string NoMakerCardList = u"Software\\Cardlist";

void SetText(RegistryView view, const std::u16string& key, const std::u16string& name, const std::u16string& text,
             DWORD type = REG_SZ) {
  EXPECT_EQ(testsupport::SetRegistryText(view, key, name, text, type), ERROR_SUCCESS);
}

void SetValue(const std::u16string& key, const std::u16string& name, DWORD type, const std::vector<uint8_t>& data) {
  EXPECT_EQ(testsupport::SetRegistryValue(RegistryView::Bits64, key, name, type, data), ERROR_SUCCESS);
}

void DeleteKey(const std::u16string& key) {
  EXPECT_EQ(testsupport::DeleteRegistryKey(RegistryView::Bits64, key), ERROR_SUCCESS);
}

// Every key these tests write, in both views.
void ClearCardLists() {
  for (const RegistryView view : {RegistryView::Bits64, RegistryView::Bits32}) {
    for (const std::u16string& key : {Finder, Maker, NoMakerCardList}) {
      EXPECT_EQ(testsupport::DeleteRegistryKey(view, key), ERROR_SUCCESS);
    }
  }
}

// A card list of the maker "Maker" in the 64-bit view holding one value for
// board 0x82EA, with a decoy of the same place in the 32-bit view that a
// library reading the wrong view would find.
void FillCardList(DWORD type, const std::u16string& text) {
  ClearCardLists();
  SetText(RegistryView::Bits64, Finder, u"Company", u"Maker");
  SetText(RegistryView::Bits64, CardList, u"82EA", text, type);
  SetText(RegistryView::Bits32, Finder, u"Company", u"Maker");
  SetText(RegistryView::Bits32, CardList, u"82EA", u"32-bit view decoy");
}

void Name(const std::u16string& text) { FillCardList(REG_SZ, text); }

// Under Wine nothing logs the library's opens; these checks are the stand-in's.
void ExpectOnlyReadOnlyOpensOfTheSixtyFourBitView() {
#if !defined(_WIN32)
  for (const winsim::RegistryOpen& open : winsim::RegistryOpens()) {
    EXPECT_EQ(open.rights, 0x0101u);
    EXPECT_EQ(open.view, winsim::RegistryView::Bits64);
  }
  EXPECT_EQ(winsim::OpenRegistryKeys(), 0u);
#endif
}

void ClearRegistryOpens() {
#if !defined(_WIN32)
  winsim::ClearRegistryOpens();
#endif
}

enum class Form { W, A };

struct NameCase {
  const char* name;
  std::function<void()> registry;
  Form form;
  uint32_t bufChars;
  uint32_t result;
  uint32_t length;
  // The whole 8-unit (W) or 8-byte (A) buffer afterwards; it starts as all
  // 0xAAAA units or 0xAA bytes.
  std::u16string wide = {};
  std::string narrow = {};
  bool nilName = false;
  bool nilLength = false;
};

const std::u16string Twenty = u"ABCDEFGHIJKLMNOPQRST";
const std::u16string W8 = std::u16string(8, u'\xAAAA');
const std::string A8 = std::string(8, '\xAA');
const std::u16string Zero8 = std::u16string(8, u'\0');

const NameCase NameCases[] = {
    // Too small a buffer: the first BufChars units or bytes, no terminator,
    // the whole length.
    {"20 into 8, W", [] { Name(Twenty); }, Form::W, 8, 0, 20, u"ABCDEFGH"},
    {"20 into 8, A", [] { Name(Twenty); }, Form::A, 8, 0, 20, {}, "ABCDEFGH"},
    // A shorter name: the W form zeroes the rest, the A form leaves it.
    {"5 into 8, W", [] { Name(u"Board"); }, Form::W, 8, 0, 5, std::u16string(u"Board\0\0\0", 8)},
    {"5 into 8, A", [] { Name(u"Board"); }, Form::A, 8, 0, 5, {}, "Board\xAA\xAA\xAA"},
    {"length only, W", [] { Name(Twenty); }, Form::W, 0, 0, 20, W8},
    {"length only, A", [] { Name(Twenty); }, Form::A, 0, 0, 20, {}, A8},
    {"nil pName, W", [] { Name(Twenty); }, Form::W, 8, 0, 20, {}, {}, true},
    {"missing value, W", [] { Name(u"x"); DeleteKey(CardList);
                                SetText(RegistryView::Bits64, CardList, u"1100", u"other"); },
     Form::W, 8, 0, 0, Zero8},
    {"missing value, A", [] { Name(u"x"); DeleteKey(CardList);
                                SetText(RegistryView::Bits64, CardList, u"1100", u"other"); },
     Form::A, 8, 0, 0, {}, A8},
    // Either key missing: 67, the length 0 and the W buffer zeroed.
    {"no finder key, W", [] { Name(u"x"); DeleteKey(Finder); },
     Form::W, 8, 67, 0, Zero8},
    {"no card list, W", [] { Name(u"x"); DeleteKey(CardList); },
     Form::W, 8, 67, 0, Zero8},
    {"no card list, A", [] { Name(u"x"); DeleteKey(CardList); },
     Form::A, 8, 67, 0, {}, A8},
    // A missing or empty maker name names no card list, though
    // "Software\\\\Cardlist" may exist.
    {"empty Company", [] { Name(u"x"); SetText(RegistryView::Bits64, Finder, u"Company", u"");
                             SetText(RegistryView::Bits64, NoMakerCardList, u"82EA", u"y"); },
     Form::W, 8, 67, 0, Zero8},
    {"missing Company", [] { Name(u"x"); DeleteKey(Finder);
                               SetText(RegistryView::Bits64, CardList, u"82EA", u"x");
                               SetText(RegistryView::Bits64, NoMakerCardList, u"82EA", u"y"); },
     Form::A, 8, 67, 0, {}, A8},
    // A value that is no text is an error; the A buffer stays as it was.
    {"REG_DWORD, W", [] { Name(u"x"); SetValue(CardList, u"82EA", REG_DWORD,
                                                                 {1, 0, 0, 0}); },
     Form::W, 8, 1359, 0, Zero8},
    {"REG_DWORD, A", [] { Name(u"x"); SetValue(CardList, u"82EA", REG_DWORD,
                                                                 {1, 0, 0, 0}); },
     Form::A, 8, 1359, 0, {}, A8},
    {"REG_EXPAND_SZ unexpanded", [] { FillCardList(REG_EXPAND_SZ, u"%TEMP%ab"); }, Form::W, 8, 0, 8, u"%TEMP%ab"},
    // The text ends at its first NUL, also when more was stored after it.
    {"embedded NUL", [] { Name(std::u16string(u"Abc\0def", 7)); }, Form::W, 8, 0, 3,
     std::u16string(u"Abc\0\0\0\0\0", 8)},
    {"stored without terminator", [] { ClearCardLists();
       SetText(RegistryView::Bits64, Finder, u"Company", u"Maker");
       SetValue(CardList, u"82EA", REG_SZ, {'O', 0, 'k', 0}); },
     Form::A, 8, 0, 2, {}, "Ok\xAA\xAA\xAA\xAA\xAA\xAA"},
    // Windows-1252: one byte per character, e-acute 0xE9, the euro sign 0x80.
    {"non-ASCII, A", [] { Name(u"Caf\u00E9 \u20AC"); }, Form::A, 8, 0, 6, {}, "Caf\xE9 \x80\xAA\xAA"},
    // Characters beyond the code page: one default byte per UTF-16 unit, and
    // only the bytes the conversion made reach the buffer.
    {"beyond the code page, A", [] { Name(u"A\u0416\U0001F600B"); }, Form::A, 8, 0, 5, {}, "A???B\xAA\xAA\xAA"},
    // The A form reads the length back through pNameChars, which it needs.
    {"nil pNameChars, A", [] { Name(u"Board"); }, Form::A, 8, 1359, 0, {}, A8, false, true},
};

class BoardNameTest : public BoardQueryTest {
 protected:
  void SetUp() override {
    BoardQueryTest::SetUp();
    if (!testsupport::RealRegistryIsWritable()) GTEST_SKIP() << "writes HKEY_LOCAL_MACHINE; runs under Wine only";
    // Win32 opens the handles of the root keys on their first use and keeps
    // them: their first use comes before the library's handles are counted.
    ClearCardLists();
  }
  void TearDown() override {
    ClearCardLists();
    BoardQueryTest::TearDown();
#if !defined(_WIN32)
    EXPECT_EQ(winsim::OpenRegistryKeys(), 0u) << "registry keys left open";
#endif
  }
};

TEST_F(BoardNameTest, NamesFromTheCardList) {
  StartAndLoad({{.deviceId = 0x82EA}});
  for (const NameCase& c : NameCases) {
    for (const bool twin : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (twin ? ", twin" : ""));
      c.registry();
      ClearRegistryOpens();
      std::u16string wide = W8;
      std::string narrow = A8;
      uint32_t length = 0xDEAD;
      uint32_t* pLength = c.nilLength ? nullptr : &length;
      uint32_t result;
      if (c.form == Form::W) {
        auto* pName = c.nilName ? nullptr : reinterpret_cast<uint16_t*>(wide.data());
        result = twin ? lib.VBBRD_GetNameW(0, c.bufChars, pName, pLength) : lib.BRD_GetNameW(0, c.bufChars, pName, pLength);
      } else {
        char* pName = c.nilName ? nullptr : narrow.data();
        result = twin ? lib.VBBRD_GetNameA(0, c.bufChars, pName, pLength) : lib.BRD_GetNameA(0, c.bufChars, pName, pLength);
      }
      EXPECT_EQ(result, c.result);
      if (!c.nilLength) {
        EXPECT_EQ(length, c.length);
      }
      if (c.form == Form::W) {
        EXPECT_EQ(wide, c.nilName || c.wide.empty() ? W8 : c.wide);
      } else {
        EXPECT_EQ(narrow, c.narrow);
      }
      ExpectOnlyReadOnlyOpensOfTheSixtyFourBitView();
    }
  }
}

#if !defined(_WIN32)
// The simulator fills the stand-in's registry; under Wine no card list is
// installed until a test writes one.
TEST_F(BoardQueryTest, TheSimulatorsCardListNamesItsBoards) {
  StartAndLoad({{.deviceId = 0x1100}});
  char name[64] = {};
  uint32_t length = 0;
  ASSERT_EQ(lib.BRD_GetNameA(0, sizeof name, name, &length), 0u);
  EXPECT_STREQ(name, "AIO-1100 16-bit analog I/O");
  EXPECT_EQ(length, std::strlen(name));
}
#endif

// The 64-bit view is read also where the program's own view is the 32-bit
// one (the 32-bit test build): the decoy there is never read.
TEST_F(BoardNameTest, TheThirtyTwoBitViewIsNeverRead) {
  StartAndLoad({{.deviceId = 0x82EA}});
  Name(u"Real");
  uint16_t wide[8] = {};
  uint32_t length = 0;
  ASSERT_EQ(lib.BRD_GetNameW(0, 8, wide, &length), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide), length), u"Real");
#if !defined(_WIN32)
  const std::vector<winsim::RegistryOpen> opens = winsim::RegistryOpens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].path, Finder);
  EXPECT_EQ(opens[1].path, CardList);
#endif
}

#if !defined(_WIN32)
// An empty maker name would name "Software\\\\Cardlist": no card list is
// looked for at all.
TEST_F(BoardNameTest, WithoutAMakerNameNoCardListIsOpened) {
  StartAndLoad({{.deviceId = 0x82EA}});
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "missing");
    Name(u"x");
    if (empty) {
      SetText(RegistryView::Bits64, Finder, u"Company", u"");
    } else {
      DeleteKey(Finder);
      SetText(RegistryView::Bits64, Finder, u"Other", u"Maker");
    }
    ClearRegistryOpens();
    uint32_t length = 7;
    EXPECT_EQ(lib.BRD_GetNameW(0, 0, nullptr, &length), 67u);
    EXPECT_EQ(length, 0u);
    const std::vector<winsim::RegistryOpen> opens = winsim::RegistryOpens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].path, Finder);
  }
}
#endif

TEST_F(BoardNameTest, ABufferBeyondAnyAddressSpaceIsRefused) {
  StartAndLoad({{.deviceId = 0x82EA}});
  Name(u"Board");
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit process can hold 0xFFFFFFFF units";
  uint16_t wide[8] = {};
  char narrow[8] = {};
  uint32_t length = 7;
  EXPECT_EQ(lib.BRD_GetNameW(0, 0xFFFFFFFF, wide, &length), 87u);
  EXPECT_EQ(lib.BRD_GetNameA(0, 0xFFFFFFFF, narrow, &length), 87u);
  EXPECT_EQ(length, 7u);
}

}  // namespace
