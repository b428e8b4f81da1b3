// A library as a client sees it: loaded by path (which runs its start-up),
// every export bound by name from the library's X-macro export list, and
// unloaded again (which runs its shut-down).
//
// A library's fixture derives from ClientLibrary<Its> and puts
// CLIENT_LIBRARY_EXPORTS(<Lib>_EXPORT_LIST, <aliases>) in its body: that
// declares a member for every function in its plain (X) and twin (VBX)
// form, typed by the public declarations, and binds them at Load(). Every
// name is checked in its three forms: the underscore name must be the
// plain entry point, and each other name of a function (the aliases list,
// or CLIENT_LIBRARY_NO_ALIASES) must name the same entry point and twin.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/SharedLibrary.h"

namespace testsupport {

template <typename Derived>
class ClientLibrary {
 public:
  explicit ClientLibrary(const char* path) : path_(path) {}
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;

  // Loads the library, which runs its start-up, and binds every export.
  void Load() {
    ASSERT_FALSE(library_.Loaded()) << "loaded twice";
    ASSERT_TRUE(library_.Open(path_)) << SharedLibrary::Error();
    static_cast<Derived*>(this)->BindExports();
  }

  // Unloads the library; its shut-down runs now. The bound functions are
  // reset so that a use after unload crashes at once.
  void Unload() {
    if (!library_.Loaded()) return;
    EXPECT_TRUE(library_.Close()) << SharedLibrary::Error();
    static_cast<Derived*>(this)->UnbindExports();
  }

  bool Loaded() const { return library_.Loaded(); }
  void* Symbol(const char* name) const { return library_.Symbol(name); }

 protected:
  ~ClientLibrary() = default;

  template <typename Plain, typename Twin>
  void Bind(const char* name, Plain& plain, Twin& twin) {
    void* entry = Symbol(name);
    void* vb = Symbol(("VB" + std::string(name)).c_str());
    EXPECT_NE(entry, nullptr) << name << " is not exported";
    EXPECT_NE(vb, nullptr) << "VB" << name << " is not exported";
    EXPECT_EQ(Symbol(("_" + std::string(name)).c_str()), entry) << "_" << name << " is not the same entry point";
    plain = reinterpret_cast<Plain>(entry);
    twin = reinterpret_cast<Twin>(vb);
  }

  void CheckAlias(const char* alias, const void* entry, const void* twin) {
    EXPECT_EQ(Symbol(alias), entry) << alias << " is not the function's entry point";
    EXPECT_EQ(Symbol(("_" + std::string(alias)).c_str()), entry) << "_" << alias << " is not the entry point";
    EXPECT_EQ(Symbol(("VB" + std::string(alias)).c_str()), twin) << "VB" << alias << " is not the function's twin";
  }

 private:
  const char* path_;
  SharedLibrary library_;
};

// Waits, without sleeping, until the simulator shows that another thread has
// got where the test needs it (a request held or pending, a wait blocked).
template <typename Condition>
void AwaitCondition(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the simulator never got there";
    std::this_thread::yield();
  }
}

}  // namespace testsupport

// A library's client class NAME: loads the library at PATH, binds every
// function of LIST (and checks ALIASES), and unloads it when it goes.
#define CLIENT_LIBRARY(NAME, PATH, LIST, ALIASES)       \
  class NAME : public testsupport::ClientLibrary<NAME> { \
   public:                                               \
    NAME() : ClientLibrary(PATH) {}                      \
    ~NAME() { Unload(); }                                \
    CLIENT_LIBRARY_EXPORTS(LIST, ALIASES)                \
  };

#define CLIENT_LIBRARY_NO_ALIASES(A)

#define CLIENT_LIBRARY_MEMBER_(name, bytes) \
  decltype(&::name) name = nullptr;         \
  decltype(&::VB##name) VB##name = nullptr;
#define CLIENT_LIBRARY_BIND_(name, bytes) this->Bind(#name, name, VB##name);
#define CLIENT_LIBRARY_UNBIND_(name, bytes) \
  name = nullptr;                           \
  VB##name = nullptr;
#define CLIENT_LIBRARY_CHECK_ALIAS_(alias, name, bytes) \
  this->CheckAlias(#alias, reinterpret_cast<const void*>(name), reinterpret_cast<const void*>(VB##name));

#define CLIENT_LIBRARY_EXPORTS(LIST, ALIASES)                                  \
 public:                                                                       \
  LIST(CLIENT_LIBRARY_MEMBER_)                                                 \
  void BindExports() { LIST(CLIENT_LIBRARY_BIND_) ALIASES(CLIENT_LIBRARY_CHECK_ALIAS_) } \
  void UnbindExports() { LIST(CLIENT_LIBRARY_UNBIND_) }
