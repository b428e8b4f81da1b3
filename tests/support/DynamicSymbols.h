// The functions that a Linux shared library's dynamic symbol table defines,
// as nm lists them, and the check that they are exactly the listed ones.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::set<std::string> DefinedFunctions(const std::string& nm, const char* library) {
  const std::string command = nm + " -D --defined-only " + library;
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
  // The loader's own entry points of every shared object.
  names.erase("_init");
  names.erase("_fini");
  return names;
}

// The library's dynamic symbol table defines exactly the expected functions.
inline void ExpectExactlyExported(const std::set<std::string>& expected, const std::string& nm, const char* library) {
  const std::set<std::string> found = DefinedFunctions(nm, library);
  std::vector<std::string> unlisted, missing;
  std::ranges::set_difference(found, expected, std::back_inserter(unlisted));
  std::ranges::set_difference(expected, found, std::back_inserter(missing));
  EXPECT_EQ(unlisted, std::vector<std::string>{}) << "exported but not in the export list";
  EXPECT_EQ(missing, std::vector<std::string>{}) << "listed but not exported";
}

}  // namespace testsupport
