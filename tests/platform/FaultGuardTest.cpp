// The fault guard on real pages that fault: no access, read-only, a guard
// page, and address space with no page at all.
#include "PlatformTestSupport.h"
#include "rtl/FaultGuard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using platform_test::GuardedPages;

namespace {

class FaultGuard : public ::testing::TestWithParam<GuardedPages::BadPage> {
 protected:
  GuardedPages pages_{GetParam()};
  std::vector<char> ours_ = std::vector<char>(2 * pages_.PageSize(), 'x');
  // Only a read-only page can be read.
  bool BadPageReadable() const { return GetParam() == GuardedPages::BadPage::ReadOnly; }
};

TEST_P(FaultGuard, CopiesWhereAllowedAndRefusesAnyByteThatIsNot) {
  const size_t page = pages_.PageSize();
  struct Case {
    const char* what;
    char* caller;
    size_t n;
    bool writable;
    bool readable;
  } cases[] = {
      {"whole good page", pages_.Good(), page, true, true},
      {"last bytes of the good page", pages_.GoodTail(3), 3, true, true},
      {"bad page", pages_.Bad(), 1, false, BadPageReadable()},
      {"running one byte into the bad page", pages_.GoodTail(3), 4, false, BadPageReadable()},
      {"null", nullptr, 1, false, false},
      {"nothing at a bad address", pages_.Bad(), 0, true, true},
  };
  for (const Case& c : cases) {
    std::memset(ours_.data(), 'w', c.n);
    EXPECT_EQ(rtl::GuardedWrite(c.caller, ours_.data(), c.n), c.writable) << c.what;
    if (c.writable && c.n > 0) {
      EXPECT_EQ(std::memcmp(c.caller, ours_.data(), c.n), 0) << c.what;
    }
    std::memset(ours_.data(), 0, c.n);
    EXPECT_EQ(rtl::GuardedRead(ours_.data(), c.caller, c.n), c.readable) << c.what;
    if (c.readable && c.n > 0) {
      EXPECT_EQ(std::memcmp(c.caller, ours_.data(), c.n), 0) << c.what;
    }
  }
}

TEST_P(FaultGuard, TypedAccessors) {
  auto* good = reinterpret_cast<uint32_t*>(pages_.GoodTail(4));
  auto* straddling = reinterpret_cast<uint32_t*>(pages_.GoodTail(2));
  EXPECT_TRUE(rtl::GuardedStore(good, 0xA5A5F00Du));
  uint32_t v = 0;
  EXPECT_TRUE(rtl::GuardedLoad(good, v));
  EXPECT_EQ(v, 0xA5A5F00Du);
  EXPECT_FALSE(rtl::GuardedStore(straddling, 1u));
  EXPECT_EQ(rtl::GuardedLoad(straddling, v), BadPageReadable());
}

// A guard page must stay armed: touching it would be reported to the process
// as a stack-growth fault, and the next access would succeed.
TEST_P(FaultGuard, LeavesTheBadPageAsItWas) {
  char byte = 0;
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(rtl::GuardedWrite(pages_.Bad(), &byte, 1)) << "round " << round;
    EXPECT_EQ(rtl::GuardedRead(&byte, pages_.Bad(), 1), BadPageReadable()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, FaultGuard,
                         ::testing::Values(GuardedPages::BadPage::NoAccess, GuardedPages::BadPage::ReadOnly,
                                           GuardedPages::BadPage::Guard, GuardedPages::BadPage::Unmapped),
                         [](const auto& info) {
                           switch (info.param) {
                             case GuardedPages::BadPage::NoAccess: return "NoAccess";
                             case GuardedPages::BadPage::ReadOnly: return "ReadOnly";
                             case GuardedPages::BadPage::Guard: return "Guard";
                             case GuardedPages::BadPage::Unmapped: return "Unmapped";
                           }
                           return "";
                         });

}  // namespace
