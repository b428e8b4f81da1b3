// The fault guard on a real unmapped page.
#include "PlatformTestSupport.h"
#include "rtl/FaultGuard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using platform_test::GuardedPages;

namespace {

class FaultGuard : public ::testing::Test {
 protected:
  GuardedPages pages_;
  std::vector<char> ours_ = std::vector<char>(2 * pages_.PageSize(), 'x');
};

TEST_F(FaultGuard, CopiesAnywhereMappedAndRefusesAnUnmappedByte) {
  const size_t page = pages_.PageSize();
  struct Case {
    const char* what;
    char* caller;
    size_t n;
    bool ok;
  } cases[] = {
      {"whole good page", pages_.Good(), page, true},
      {"last bytes of the good page", pages_.GoodTail(3), 3, true},
      {"unmapped page", pages_.Bad(), 1, false},
      {"running one byte into the unmapped page", pages_.GoodTail(3), 4, false},
      {"null", nullptr, 1, false},
      {"nothing at an unmapped address", pages_.Bad(), 0, true},
  };
  for (const Case& c : cases) {
    std::memset(ours_.data(), 'w', c.n);
    EXPECT_EQ(rtl::GuardedWrite(c.caller, ours_.data(), c.n), c.ok) << c.what;
    if (c.ok && c.n > 0) {
      EXPECT_EQ(std::memcmp(c.caller, ours_.data(), c.n), 0) << c.what;
    }
    std::memset(ours_.data(), 0, c.n);
    EXPECT_EQ(rtl::GuardedRead(ours_.data(), c.caller, c.n), c.ok) << c.what;
    if (c.ok && c.n > 0) {
      EXPECT_EQ(std::memcmp(c.caller, ours_.data(), c.n), 0) << c.what;
    }
  }
}

TEST_F(FaultGuard, TypedAccessors) {
  auto* good = reinterpret_cast<uint32_t*>(pages_.GoodTail(4));
  auto* straddling = reinterpret_cast<uint32_t*>(pages_.GoodTail(2));
  EXPECT_TRUE(rtl::GuardedStore(good, 0xA5A5F00Du));
  uint32_t v = 0;
  EXPECT_TRUE(rtl::GuardedLoad(good, v));
  EXPECT_EQ(v, 0xA5A5F00Du);
  EXPECT_FALSE(rtl::GuardedStore(straddling, 1u));
  EXPECT_FALSE(rtl::GuardedLoad(straddling, v));
}

}  // namespace
