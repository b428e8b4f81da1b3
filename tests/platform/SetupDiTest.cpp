// Device-interface enumeration: the SetupDi calls over the stand-in's
// registry, with the faults a test can inject.
#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

// kBoards and kOther differ only in their last eight bytes, so they name two distinct interface
// classes that enumeration must keep apart.
constexpr GUID kBoards = {0xA1, 0xB2, 0xC3, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kOther = {0xA1, 0xB2, 0xC3, {2, 2, 2, 2, 2, 2, 2, 2}};
const std::u16string kFirst = u"\\\\?\\pci#board#1";
const std::u16string kOtherClass = u"\\\\?\\usb#card#1";
const std::u16string kSecond = u"\\\\?\\pci#board#2-\u00e9";  // one non-ASCII letter: A and W sizes differ

// Device behind every registered path here: Open gives 0, and each I/O control request is
// completed at once through Complete before IoControl returns false.
class NoDevice : public winsim::Device {
  DWORD Open(winsim::FileId, DWORD) override { return 0; }
  bool IoControl(const winsim::IoRequestPtr& r) override {
    r->Complete(true, 0, 0);
    return false;
  }
  void Close(winsim::FileId) override {}
};

class SetupDi : public ::testing::Test {
 protected:
  // A kOther interface sits between the two kBoards ones, so enumerating kBoards must skip it:
  // indices 0 and 1 are kFirst and kSecond. One NoDevice backs all three.
  void SetUp() override {
    auto d = std::make_shared<NoDevice>();
    winsim::RegisterDeviceInterface(kBoards, kFirst, d);
    winsim::RegisterDeviceInterface(kOther, kOtherClass, d);
    winsim::RegisterDeviceInterface(kBoards, kSecond, d);
  }
  // Injected faults are disarmed so they cannot reach the next test, and the count check requires
  // every test to destroy each set it creates.
  void TearDown() override {
    winsim::UnregisterAllDeviceInterfaces();
    winsim::SetClassDevsFailure(0);
    EXPECT_EQ(winsim::DeviceInfoSetCount(), 0u);
  }

  // The index must lie within the set; a failed enumeration is reported together with its index,
  // and d is returned as the call filled it.
  static SP_DEVICE_INTERFACE_DATA Member(HDEVINFO set, DWORD index) {
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kBoards, index, &d)) << index;
    return d;
  }

  // The W detail path of a member, through the usual size query and fill.
  static std::u16string PathOf(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& d) {
    // The first call passes no buffer: it must fail with 122 and write the needed byte count into
    // size.
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), 122u);
    // uint64_t words keep the record aligned, and size / 8 + 1 words always cover size bytes: a
    // 40-byte need gets 6 words, which is 48 bytes.
    std::vector<uint64_t> storage(size / 8 + 1);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    // cbSize is the record's fixed size, not the buffer's; SizeQueryAndBufferChecks shows that the
    // buffer size is refused there.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &d, detail, size, nullptr, nullptr));
    // The path is read from DevicePath up to its terminator, so the fill must have written one.
    return reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath));
  }
};

TEST_F(SetupDi, EnumeratesOneClassInRegistrationOrderFromASnapshot) {
  HDEVINFO set = SetupDiGetClassDevsW(&kBoards, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  // Changes after the snapshot do not show in it.
  winsim::UnregisterDeviceInterface(kFirst);
  // The removal of kFirst and this third path both come after the snapshot, so the set still
  // yields kFirst then kSecond. Index 2 fails with 259 rather than finding board#3, which TearDown
  // removes.
  winsim::RegisterDeviceInterface(kBoards, u"\\\\?\\pci#board#3", std::make_shared<NoDevice>());

  SP_DEVICE_INTERFACE_DATA first = Member(set, 0);
  SP_DEVICE_INTERFACE_DATA second = Member(set, 1);
  EXPECT_EQ(std::memcmp(&first.InterfaceClassGuid, &kBoards, sizeof(GUID)), 0);
  EXPECT_EQ(PathOf(set, first), kFirst);
  EXPECT_EQ(PathOf(set, second), kSecond);
  SP_DEVICE_INTERFACE_DATA past{};
  past.cbSize = sizeof past;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kBoards, 2, &past));
  EXPECT_EQ(GetLastError(), 259u);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupDi, SizeQueryAndBufferChecks) {
  HDEVINFO set = SetupDiGetClassDevsA(&kBoards, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // Index 1 is kSecond, the path whose A and W sizes differ.
  SP_DEVICE_INTERFACE_DATA d = Member(set, 1);
  // The detail record is a 4-byte cbSize followed by the terminated path. kSecond has 17 units, so
  // needW = 4 + 18 * 2 = 40. é takes two UTF-8 bytes, giving 18 bytes and needA = 4 + 19 = 23 if
  // Narrow yields UTF-8, as the assertion below expects.
  const DWORD needW = 4 + static_cast<DWORD>(kSecond.size() + 1) * 2;
  const DWORD needA = 4 + static_cast<DWORD>(winsim::Narrow(kSecond).size() + 1);
  ASSERT_NE(needA, 4 + static_cast<DWORD>(kSecond.size() + 1)) << "the path should need more UTF-8 bytes than units";

  DWORD size = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &size, nullptr));
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_EQ(size, needW);
  // The same size variable is overwritten, so each call's report is checked on its own.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &size, nullptr));
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_EQ(size, needA);

  // The records' sizes on Windows of the other pointer size: a caller built
  // for it sets these, and this build must refuse them.
  constexpr DWORD otherDetailSize = sizeof(void*) == 8 ? 6 : 8;
  constexpr DWORD otherInterfaceDataSize = sizeof(void*) == 8 ? 28 : 32;

  // 64 words give 512 bytes, more than either need, so each refusal below comes from the declared
  // sizes and not from a lack of real space.
  std::vector<uint64_t> storage(64);
  auto* w = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
  struct Case {
    const char* what;
    DWORD cbSize;
    DWORD bufferSize;
    DWORD error;
  } cases[] = {
      {"cbSize of the whole buffer", needW, needW, 1784},
      {"cbSize of the other pointer size", otherDetailSize, needW, 1784},
      {"one byte short", sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), needW - 1, 122},
  };
  // A wrong cbSize is refused with 1784 even when the buffer is large enough. A right cbSize with
  // a buffer one byte short fails with 122 instead.
  for (const Case& c : cases) {
    w->cbSize = c.cbSize;
    // The last error is cleared before each call, so an error left by the previous case cannot
    // pass as this one's.
    SetLastError(0);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &d, w, c.bufferSize, nullptr, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  auto* a = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
  a->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &d, a, needA, nullptr, nullptr));
  // The A record's path also starts after the 4-byte cbSize.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage.data()) + 4), winsim::Narrow(kSecond));

  SP_DEVICE_INTERFACE_DATA wrongSize{};
  wrongSize.cbSize = sizeof wrongSize - 4;
  // Enumeration checks cbSize too: a record 4 bytes short is refused with 1784.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kBoards, 0, &wrongSize));
  EXPECT_EQ(GetLastError(), 1784u);
  // d came from a valid enumeration and only its cbSize changes. Even a size query with no buffer
  // is then refused with 1784.
  d.cbSize = otherInterfaceDataSize;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &size, nullptr));
  EXPECT_EQ(GetLastError(), 1784u);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupDi, InjectedFaults) {
  // While armed, set creation fails with the given code (8). It is cleared before the set below is
  // created.
  winsim::SetClassDevsFailure(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(SetupDiGetClassDevsW(&kBoards, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 8u);
  winsim::SetClassDevsFailure(0);

  winsim::DetailFault fault;
  fault.sizeQueryError = ERROR_GEN_FAILURE;
  fault.reportedSize = 6;
  fault.fillError = ERROR_INVALID_DATA;
  // The fault applies to kFirst alone. Its size query fails with 31 instead of 122 yet still
  // reports 6, and a fill with a 512-byte buffer, far more than needed, fails with 13.
  winsim::SetDetailFault(kFirst, fault);
  HDEVINFO set = SetupDiGetClassDevsW(&kBoards, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA d = Member(set, 0);
  DWORD size = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &size, nullptr));
  EXPECT_EQ(GetLastError(), 31u);
  EXPECT_EQ(size, 6u);
  std::vector<uint64_t> storage(64);
  auto* w = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
  w->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &d, w, 512, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 13u);
  // Only that interface is affected.
  SP_DEVICE_INTERFACE_DATA other = Member(set, 1);
  EXPECT_EQ(PathOf(set, other), kSecond);
  SetupDiDestroyDeviceInfoList(set);
}

// An unplugged device's path drops out of the enumeration and comes back in
// its old place when the device returns.
TEST_F(SetupDi, UnregisteredPathKeepsItsPlaceForItsReturn) {
  // Each call takes a new snapshot, enumerates until the call fails, and destroys the set so that
  // TearDown's count stays zero.
  auto paths = [] {
    HDEVINFO set = SetupDiGetClassDevsW(&kBoards, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    std::vector<std::u16string> found;
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kBoards, i, &d); ++i) found.push_back(PathOf(set, d));
    SetupDiDestroyDeviceInfoList(set);
    return found;
  };
  winsim::UnregisterDeviceInterface(kFirst);
  EXPECT_EQ(paths(), std::vector<std::u16string>{kSecond});
  // Unregistering also stops the path from opening: CreateFileW fails with 2.
  EXPECT_EQ(CreateFileW(winsim::AsWide(kFirst), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 2u);
  winsim::RegisterDeviceInterface(kBoards, kFirst, std::make_shared<NoDevice>());
  // kFirst is registered after kSecond here, yet it enumerates ahead of it again.
  EXPECT_EQ(paths(), (std::vector<std::u16string>{kFirst, kSecond}));
}

// Like the Create calls, the SetupDi calls clear the last error on success.
TEST_F(SetupDi, SuccessClearsTheLastError) {
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA d{};
  d.cbSize = sizeof d;
  std::vector<uint64_t> storage(64);
  auto* w = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
  auto* a = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
  // The calls run in order and depend on each other. The W creation stores set, the enumeration
  // fills d from it, and both detail calls read d and share storage. The A creation destroys its
  // own set. 512 is the storage's full byte size.
  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"SetupDiGetClassDevsA",
       [] {
         HDEVINFO other = SetupDiGetClassDevsA(&kBoards, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
         // && keeps an invalid handle from being passed to destroy.
         return other != INVALID_HANDLE_VALUE && SetupDiDestroyDeviceInfoList(other);
       }},
      {"SetupDiGetClassDevsW",
       [&] {
         set = SetupDiGetClassDevsW(&kBoards, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
         return set != INVALID_HANDLE_VALUE;
       }},
      {"SetupDiEnumDeviceInterfaces", [&] { return SetupDiEnumDeviceInterfaces(set, nullptr, &kBoards, 0, &d) != 0; }},
      {"SetupDiGetDeviceInterfaceDetailW",
       [&] {
         w->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
         return SetupDiGetDeviceInterfaceDetailW(set, &d, w, 512, nullptr, nullptr) != 0;
       }},
      {"SetupDiGetDeviceInterfaceDetailA",
       [&] {
         a->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
         return SetupDiGetDeviceInterfaceDetailA(set, &d, a, 512, nullptr, nullptr) != 0;
       }},
  };
  for (const auto& [name, call] : calls) {
    // 1234 is an arbitrary non-zero value, so a call that leaves the last error alone fails the
    // check.
    SetLastError(1234);
    EXPECT_TRUE(call()) << name;
    EXPECT_EQ(GetLastError(), 0u) << name;
  }
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupDi, ASetIsNotAKernelHandle) {
  const size_t handles = winsim::OpenHandleCount();
  SetLastError(0);
  // DIGCF_PRESENT without DIGCF_DEVICEINTERFACE is refused with 87 and creates no set.
  EXPECT_EQ(SetupDiGetClassDevsW(&kBoards, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 87u);
  HDEVINFO set = SetupDiGetClassDevsW(&kBoards, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  // The set is counted among device info sets but adds nothing to the handle table, and
  // CloseHandle refuses it with 6.
  EXPECT_EQ(winsim::DeviceInfoSetCount(), 1u);
  EXPECT_EQ(winsim::OpenHandleCount(), handles);
  EXPECT_FALSE(CloseHandle(set));
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(winsim::DeviceInfoSetCount(), 0u);
  // A destroyed set is gone: destroying it again fails with 6.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), 6u);
}

}  // namespace
