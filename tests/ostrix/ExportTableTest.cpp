// The library's dynamic export table: every name of every function in its
// three forms (the fixture binds and compares them at load), the twins
// functions of their own, and nothing else of ours.
#include <set>
#include <string>

#include "support/OstrixLib.h"
#if !defined(_WIN32)
#  include "support/DynamicSymbols.h"
#endif

namespace {

class ExportTable : public ostrixtest::OstrixTest {};

TEST_F(ExportTable, EveryNameOfEveryFunctionInThreeForms) {
  StartAndLoad({});
#define OSTRIX_CHECK_TWIN(name, bytes) \
  EXPECT_NE(reinterpret_cast<void*>(lib.VB##name), reinterpret_cast<void*>(lib.name)) << "VB" #name;
  Ostrix_EXPORT_LIST(OSTRIX_CHECK_TWIN)
#undef OSTRIX_CHECK_TWIN
  // The functions without arguments, through their twins.
  EXPECT_EQ(lib.VBGetNumCards(), 0);
  EXPECT_EQ(lib.VBOstrix_CloseAll(), 0u);
}

#if !defined(_WIN32)
TEST(ExportTableFile, NoOtherFunctionIsExported) {
  std::set<std::string> expected;
#define OSTRIX_NAMES(name, bytes) expected.insert({#name, "_" #name, "VB" #name});
#define OSTRIX_ALIAS_NAMES(alias, name, bytes) expected.insert({#alias, "_" #alias, "VB" #alias});
  Ostrix_EXPORT_LIST(OSTRIX_NAMES)
  Ostrix_EXPORT_ALIASES(OSTRIX_ALIAS_NAMES)
#undef OSTRIX_NAMES
#undef OSTRIX_ALIAS_NAMES
  testsupport::ExpectExactlyExported(expected, OSTRIX_NM, OSTRIX_LIBRARY_PATH);
}
#endif

}  // namespace
