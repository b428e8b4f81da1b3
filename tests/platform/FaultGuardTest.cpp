// The fault guard on real pages that fault: no access, read-only, a guard
// page, and address space with no page at all.
#include "tests/platform/PlatformTestSupport.h"
#include "platform/rtl/FaultGuard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#  include <linux/filter.h>
#  include <linux/seccomp.h>
#  include <sys/prctl.h>
#  include <sys/syscall.h>
#  include <sys/uio.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstddef>
#  include <iterator>
#endif

using platform_test::GuardedPages;

namespace {

#if !defined(_WIN32)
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
#endif

class FaultGuard : public ::testing::TestWithParam<GuardedPages::BadPage> {
 protected:
  void ExpectCopiesWhereAllowedAndRefusesAnyByteThatIsNot();
  void ExpectReadAndProbeRefuseAnyBadByteAndChangeNothing();

  GuardedPages pages_{GetParam()};
  std::vector<char> ours_ = std::vector<char>(2 * pages_.PageSize(), 'x');
  // Only a read-only page can be read.
  bool BadPageReadable() const { return GetParam() == GuardedPages::BadPage::ReadOnly; }
};

void FaultGuard::ExpectCopiesWhereAllowedAndRefusesAnyByteThatIsNot() {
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

TEST_P(FaultGuard, CopiesWhereAllowedAndRefusesAnyByteThatIsNot) {
  ExpectCopiesWhereAllowedAndRefusesAnyByteThatIsNot();
}

// The issue check of a request: the input copied, the output's pages proved
// readable and writable and left as they were. A probe of many pages (more
// than one kernel call takes at once) goes the long way, with the same
// answers.
void FaultGuard::ExpectReadAndProbeRefuseAnyBadByteAndChangeNothing() {
  std::vector<char> manyPages(40 * 4096 + 100, 'm');
  struct Case {
    const char* what;
    char* input;
    size_t n;
    char* probe;
    size_t m;
    bool ok;
  } cases[] = {
      {"both good", pages_.GoodTail(8), 8, pages_.GoodTail(8), 8, true},
      {"input on the bad page", pages_.Bad(), 8, pages_.Good(), 8, BadPageReadable()},
      {"input running into the bad page", pages_.GoodTail(4), 8, pages_.Good(), 8, BadPageReadable()},
      {"probe on the bad page", pages_.Good(), 8, pages_.Bad(), 8, false},
      {"probe running into the bad page", pages_.Good(), 8, pages_.GoodTail(4), 8, false},
      {"no input, probe good", nullptr, 0, pages_.Good(), 8, true},
      {"no probe at a bad address", pages_.Good(), 8, pages_.Bad(), 0, true},
      {"probe of many good pages", pages_.Good(), 8, manyPages.data(), manyPages.size(), true},
      {"probe of many good pages, input bad", pages_.Bad(), 8, manyPages.data(), manyPages.size(),
       BadPageReadable()},
  };
  std::memset(pages_.Good(), 'g', pages_.PageSize());
  for (const Case& c : cases) {
    std::memset(ours_.data(), 0, c.n);
    EXPECT_EQ(rtl::GuardedReadAndProbe(ours_.data(), c.input, c.n, c.probe, c.m), c.ok) << c.what;
    if (c.ok && c.n > 0) {
      EXPECT_EQ(std::memcmp(c.input, ours_.data(), c.n), 0) << c.what;
    }
  }
  EXPECT_EQ(std::string(pages_.Good(), pages_.PageSize()), std::string(pages_.PageSize(), 'g'));
  EXPECT_EQ(std::string(manyPages.begin(), manyPages.end()), std::string(manyPages.size(), 'm'));
}

TEST_P(FaultGuard, ReadAndProbeRefuseAnyBadByteAndChangeNothing) {
  ExpectReadAndProbeRefuseAnyBadByteAndChangeNothing();
}

#if !defined(_WIN32)
// The same answers where the kernel offers no cross-process copy.
TEST_P(FaultGuard, CopiesWhereAllowedAndRefusesAnyByteThatIsNotWithoutTheCrossProcessCopy) {
  ASSERT_TRUE(WithoutTheCrossProcessCopy());
  ExpectCopiesWhereAllowedAndRefusesAnyByteThatIsNot();
}

TEST_P(FaultGuard, ReadAndProbeRefuseAnyBadByteAndChangeNothingWithoutTheCrossProcessCopy) {
  ASSERT_TRUE(WithoutTheCrossProcessCopy());
  ExpectReadAndProbeRefuseAnyBadByteAndChangeNothing();
}
#endif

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
