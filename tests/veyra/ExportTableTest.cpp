// The library's dynamic export table: every listed function under its three
// names, the plain and the underscore name one entry point, and nothing else
// of ours.
#include <set>
#include <string>

#include "tests/support/VeyraLib.h"
#if !defined(_WIN32)
#  include "tests/support/DynamicSymbols.h"
#endif

namespace {

class ExportTable : public veyratest::VeyraTest {};

TEST_F(ExportTable, EveryListedFunctionUnderThreeNames) {
  StartAndLoad({});
#define VEYRA_CHECK_NAMES(name, bytes)                                                            \
  {                                                                                               \
    void* plain = lib.Symbol(#name);                                                              \
    EXPECT_NE(plain, nullptr) << #name;                                                           \
    EXPECT_EQ(lib.Symbol("_" #name), plain) << "_" #name " is not the same entry point";          \
    void* twin = lib.Symbol("VB" #name);                                                          \
    EXPECT_NE(twin, nullptr) << "VB" #name;                                                       \
    EXPECT_NE(twin, plain) << "VB" #name " must be a function of its own";                        \
  }
  Veyra_EXPORT_LIST(VEYRA_CHECK_NAMES)
#undef VEYRA_CHECK_NAMES
}

#if !defined(_WIN32)
// The i686 DLL's table is checked statically (tests/exports); here the Linux
// library's dynamic symbol table.

TEST(ExportTableFile, NoOtherFunctionIsExported) {
  std::set<std::string> expected;
#define VEYRA_NAMES(name, bytes) expected.insert({#name, "_" #name, "VB" #name});
  Veyra_EXPORT_LIST(VEYRA_NAMES)
#undef VEYRA_NAMES
  testsupport::ExpectExactlyExported(expected, VEYRA_NM, VEYRA_LIBRARY_PATH);
}
#endif

}  // namespace
