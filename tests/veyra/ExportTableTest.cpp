// The library's dynamic export table: every listed function under its three
// names, the plain and the underscore name one entry point, and nothing else
// of ours.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "support/VeyraLib.h"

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

// The names of the functions that the library's dynamic symbol table defines.
std::set<std::string> DefinedFunctions(const char* library) {
  const std::string command = std::string(VEYRA_NM) + " -D --defined-only " + library;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::set<std::string> names;
  if (!pipe) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    if (type == "T" || type == "W" || type == "i") names.insert(name);
  }
  return names;
}

TEST(ExportTableFile, NoOtherFunctionIsExported) {
  std::set<std::string> expected;
#define VEYRA_NAMES(name, bytes) expected.insert({#name, "_" #name, "VB" #name});
  Veyra_EXPORT_LIST(VEYRA_NAMES)
#undef VEYRA_NAMES
  std::set<std::string> found = DefinedFunctions(VEYRA_LIBRARY_PATH);
  // The loader's own entry points of every shared object.
  found.erase("_init");
  found.erase("_fini");
  std::vector<std::string> unlisted, missing;
  std::ranges::set_difference(found, expected, std::back_inserter(unlisted));
  std::ranges::set_difference(expected, found, std::back_inserter(missing));
  EXPECT_EQ(unlisted, std::vector<std::string>{}) << "exported but not in the export list";
  EXPECT_EQ(missing, std::vector<std::string>{}) << "listed but not exported";
}
#endif

}  // namespace
