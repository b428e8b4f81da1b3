// The fault guard on a real unmapped page.
#include "PlatformTestSupport.h"
#include "rtl/FaultGuard.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

using platform_test::GuardedPages;

namespace {

// True when this process can no longer make the kernel's cross-process copy,
// so that the guard takes its other road. Under a user-mode emulator the call
// is missing already; elsewhere a seccomp filter answers it with ENOSYS, as
// such an emulator does. The filter stays for the rest of this process, which
// runs this one test case.
bool WithoutTheCrossProcessCopy() {
  const auto missing = [] { return process_vm_readv(getpid(), nullptr, 0, nullptr, 0, 0) < 0 && errno == ENOSYS; };
  if (missing()) return true;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_writev, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         missing();
}

class FaultGuard : public ::testing::Test {
 protected:
  void ExpectCopiesAnywhereMappedAndRefusesAnUnmappedByte();

  GuardedPages pages_;
  std::vector<char> ours_ = std::vector<char>(2 * pages_.PageSize(), 'x');
};

void FaultGuard::ExpectCopiesAnywhereMappedAndRefusesAnUnmappedByte() {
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

TEST_F(FaultGuard, CopiesAnywhereMappedAndRefusesAnUnmappedByte) {
  ExpectCopiesAnywhereMappedAndRefusesAnUnmappedByte();
}

// The same answers where the kernel offers no cross-process copy.
TEST_F(FaultGuard, CopiesAnywhereMappedAndRefusesAnUnmappedByteWithoutTheCrossProcessCopy) {
  ASSERT_TRUE(WithoutTheCrossProcessCopy());
  ExpectCopiesAnywhereMappedAndRefusesAnUnmappedByte();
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
