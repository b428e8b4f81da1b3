// The simulated USB card and its driver, driven through the device calls as
// the library drives them: ANSI paths, overlapped handles, requests without a
// record that return when the driver has completed them.
#include "tests/sim/UsbClient.h"

#include "tests/support/ClientLibrary.h"
#include "tests/support/TestThread.h"

#include <optional>
#include <stdexcept>
#include <string>

using namespace simtest;
using sim::UsbBus;
using sim::UsbFault;

namespace {

// Reads the 18-byte device descriptor with wLength of exactly 18; tests copy it and change wLength
// to ask for shorter or longer reads.
const ControlSetup kDescriptorRead = Request(0x80, 6, 0x0100, 0, 18);
// Reads the 8 EEPROM bytes at 0x1DF8, which hold the card's serial number in little-endian order,
// as EepromHoldsTheSerialNumberLittleEndian shows.
const ControlSetup kEepromRead = Request(0xC0, 0xA2, 0x1DF8, 0, 8);
// Writes one byte to the CPU control register at 0xE600: an odd byte holds the controller in reset
// and an even one lets it run. Any other length stalls.
const ControlSetup kCpuControl = Request(0x40, 0xA0, 0xE600, 0, 1);
// The name descriptor read, with wLength left to the caller so tests can ask for short, exact and
// long reads.
ControlSetup NameRead(uint16_t wLength) { return Request(0xC0, 6, 0x0302, 0, wLength); }

// UsbBusTest::SetUp empties the bus before each test, so every test starts with only the cards it
// adds.
class UsbCardTest : public UsbBusTest {
 protected:
  void TearDown() override {
    // The simulator counts two synchronous requests on one handle at once. The count must still be
    // zero after every test, including threaded ones that each open their own UsbClient.
    EXPECT_EQ(winsim::OverlappingSynchronousRequests(), 0u) << "two requests at once on one handle";
  }
};

// ---- descriptors ----------------------------------------------------------------

TEST_F(UsbCardTest, DeviceDescriptorCarriesTheIdentityAndShortReadsGetItsStart) {
  // The identity lands little-endian in the descriptor: vendor 0x1234 at bytes 8-9, product 0x8081
  // at 10-11 and release 0x0203 at 12-13.
  auto& card = UsbBus::Add({.vendorId = 0x1234, .productId = 0x8081, .releaseNumber = 0x0203});
  const std::vector<uint8_t> expected{18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x34, 0x12,
                                      0x81, 0x80, 0x03, 0x02, 1, 2, 3, 1};
  EXPECT_EQ(card.DeviceDescriptor(), expected);
  UsbClient client(card);
  for (uint16_t wLength : {18, 64, 8, 0}) {
    SCOPED_TRACE(wLength);
    ControlSetup s = kDescriptorRead;
    s.wLength = wLength;
    const UsbReply r = client.Control(s);
    ASSERT_TRUE(r.result.ok) << r.result.error;
    // The reply is the 38-byte header plus at most the descriptor's 18 bytes. wLength 64 gives 56,
    // wLength 8 gives 46, and wLength 0 gives the header alone, 38.
    const size_t n = std::min<size_t>(wLength, 18);
    EXPECT_EQ(r.result.bytes, 38 + n);
    EXPECT_EQ(r.data, std::vector<uint8_t>(expected.begin(), expected.begin() + n));
  }

  const std::vector<sim::UsbLogEntry> log = card.Log();
  // One log entry is kept per request, so there are four here, one for each wLength tried above.
  ASSERT_EQ(log.size(), 4u);
  const sim::UsbLogEntry& e = log[0];
  EXPECT_EQ(e.code, sim::IoctlControlTransfer);
  EXPECT_EQ(e.threadId, GetCurrentThreadId());
  EXPECT_NE(e.file, 0u);
  EXPECT_EQ(e.rawHeader, ControlHeader(kDescriptorRead));
  // The decoded header holds the setup fields and the values ControlHeader wrote: time-out 42,
  // data offset 38 and data length 18.
  EXPECT_EQ(e.header, (sim::TransferHeader{{0x80, 6, 0x0100, 0, 18}, 42, 0, 38, 18}));
  EXPECT_TRUE(e.data.empty()) << "an IN request has no data stage";
  EXPECT_EQ(e.reply, expected);
  EXPECT_TRUE(e.success);
  // log[2] is the wLength 8 read, whose logged reply is cut to those 8 bytes.
  EXPECT_EQ(log[2].reply.size(), 8u);
  EXPECT_TRUE(card.ProtocolViolations().empty());
}

TEST_F(UsbCardTest, NameDescriptorHoldsTheNameInUtf16AndClampsItsLengthByte) {
  // The length byte is 2 plus two bytes per unit, capped at 254. So 4 units give 10, and 126 or
  // more units give 254 with the name cut to 126 units. An empty name gives 2.
  struct Case {
    size_t units;      // name length
    uint16_t wLength;  // asked for
    uint8_t lengthByte;
    size_t replyBytes;
  } cases[] = {
      {4, 2 * (20 + 1), 10, 10},    // the library asks for its buffer and one more character
      {4, 4, 10, 4},                // a short read gets the start
      {126, 300, 254, 254},         // the longest name whose length fits byte 0
      {130, 300, 254, 254},         // a longer one is cut to 126 units
      {0, 2, 2, 2},
  };
  auto& card = UsbBus::Add({});
  UsbClient client(card);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.units << " units, wLength " << c.wLength);
    std::u16string name;
    // Adding 0x3B1 to the second unit puts it above 0xFF, so the check below also covers a nonzero
    // high byte.
    for (size_t i = 0; i < c.units; ++i) name.push_back(static_cast<char16_t>(u'A' + i % 26 + (i == 1 ? 0x3B1 : 0)));
    card.SetName(name);
    const UsbReply r = client.Control(NameRead(c.wLength));
    ASSERT_TRUE(r.result.ok) << r.result.error;
    ASSERT_EQ(r.data.size(), c.replyBytes);
    EXPECT_EQ(r.data[0], c.lengthByte);
    EXPECT_EQ(r.data[1], 3);
    // Compares each complete little-endian pair after the two-byte prefix against the name. A
    // 4-byte short read checks only unit 0.
    for (size_t i = 2; i + 1 < r.data.size(); i += 2) {
      EXPECT_EQ(r.data[i] | r.data[i + 1] << 8, name[(i - 2) / 2]) << "unit " << (i - 2) / 2;
    }
  }
}

// ---- the transfer header ---------------------------------------------------------

std::vector<uint8_t> CpuResetRequest() {
  // This well-formed 39-byte request, the header plus one data byte of 1, would put the CPU in
  // reset. Each malformed case corrupts one byte of it, so a request that slipped through would
  // show up in CpuInReset.
  std::vector<uint8_t> in = ControlHeader(kCpuControl);
  in.push_back(1);
  return in;
}
// Takes the bytes by value and returns the changed copy, so each table entry starts from a fresh
// base.
std::vector<uint8_t> With(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

struct MalformedCase {
  const char* name;
  DWORD code;
  std::vector<uint8_t> in;
  DWORD outSize;  // 0xFFFFFFFF: the input's size
  DWORD error;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// A sentinel for outSize: the output buffer gets the input's length, which a well-formed control
// transfer requires.
constexpr DWORD kSameSize = 0xFFFFFFFF;

// Every case breaks one rule of the header the driver checks: the time-out must be 42 with zero
// high bytes, the reserved and endpoint bytes of a control transfer must be 0, data offset 38,
// data length equal to wLength, output size equal to input size, and a full 38-byte header. Bulk
// headers carry only the endpoint, abort takes one byte and no output. An unknown code fails with
// 50 instead of 87.
const MalformedCase kMalformed[] = {
    {"TimeOut41", sim::IoctlControlTransfer, With(CpuResetRequest(), 8, 41), kSameSize, 87},
    {"TimeOutHighByte", sim::IoctlControlTransfer, With(CpuResetRequest(), 11, 1), kSameSize, 87},
    {"ReservedByte12", sim::IoctlControlTransfer, With(CpuResetRequest(), 12, 1), kSameSize, 87},
    {"EndpointOnControl", sim::IoctlControlTransfer, With(CpuResetRequest(), 13, 0x82), kSameSize, 87},
    {"DriverStatusByte14", sim::IoctlControlTransfer, With(CpuResetRequest(), 14, 1), kSameSize, 87},
    {"ReservedByte29", sim::IoctlControlTransfer, With(CpuResetRequest(), 29, 1), kSameSize, 87},
    {"DataOffset0", sim::IoctlControlTransfer, With(CpuResetRequest(), 30, 0), kSameSize, 87},
    {"DataLength2", sim::IoctlControlTransfer, With(CpuResetRequest(), 34, 2), kSameSize, 87},
    {"DataLengthHighByte", sim::IoctlControlTransfer, With(CpuResetRequest(), 37, 1), kSameSize, 87},
    {"DataStageLongerThanWLength", sim::IoctlControlTransfer, [] {
       auto in = CpuResetRequest();
       in.push_back(0);
       return in;
     }(), kSameSize, 87},
    {"OutputNotTheInputsSize", sim::IoctlControlTransfer, CpuResetRequest(), 38, 87},
    {"HeaderCut", sim::IoctlControlTransfer, std::vector<uint8_t>(37, 0), 37, 87},
    {"BulkWithRequestType", sim::IoctlBulkTransfer, With(BulkHeader(0x82), 0, 0x80), 4, 87},
    {"BulkWithTimeOut", sim::IoctlBulkTransfer, With(BulkHeader(0x82), 8, 42), 4, 87},
    {"BulkWithDataOffset", sim::IoctlBulkTransfer, With(BulkHeader(0x82), 30, 38), 4, 87},
    {"BulkHeaderWithData", sim::IoctlBulkTransfer, [] {
       auto in = BulkHeader(0x82);
       in.push_back(0);
       return in;
     }(), 4, 87},
    {"AbortOfTwoBytes", sim::IoctlAbortPipe, {0x82, 0}, 0, 87},
    {"AbortWithOutput", sim::IoctlAbortPipe, {0x82}, 4, 87},
    {"UnknownCode", 0x220048, {0x82}, 0, 50},
};

class MalformedRequests : public UsbCardTest, public ::testing::WithParamInterface<MalformedCase> {};

// A malformed request is refused before the card sees it: the CPU stays
// running, and a bulk transfer neither pends nor takes the queued packet.
TEST_P(MalformedRequests, FailAsViolationsAndReachNothing) {
  const MalformedCase& c = GetParam();
  auto& card = UsbBus::Add({});
  // A queued packet on 0x82 proves that a refused bulk transfer never took it.
  card.QueuePacket(0x82, {1, 2});
  UsbClient client(card);
  std::vector<uint8_t> out(c.outSize == kSameSize ? c.in.size() : c.outSize);
  const Reply r = client.Raw(c.code, c.in, out);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(card.ProtocolViolations().size(), 1u);
  EXPECT_FALSE(card.CpuInReset());
  EXPECT_EQ(card.QueuedPackets(0x82), 1u);
  // A refused request is still logged, once, with the error it returned.
  ASSERT_EQ(card.Log().size(), 1u);
  EXPECT_EQ(card.Log()[0].error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Sim, MalformedRequests, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- requests the card knows and does not know ---------------------------------------

TEST_F(UsbCardTest, UnknownRequestsStallWithTheCardsStallError) {
  const ControlSetup unknown[] = {
      Request(0xC0, 0x10, 0, 2, 4),       // a function the card does not have
      Request(0x40, 0x40, 0, 0x51, 0),
      Request(0x80, 6, 0x0100, 1, 18),    // the descriptor for another index
      Request(0xC0, 6, 0x0301, 0, 8),     // another string
      Request(0xC0, 0xA2, 0x1FFF, 0, 2),  // runs past the 8 KiB EEPROM
      Request(0x40, 0xA0, 0xE600, 0, 2),  // the CPU register takes one byte
      Request(0x40, 0xA0, 0xE601, 0, 1),
  };

  auto& card = UsbBus::Add({});
  UsbClient client(card);
  // The first pass keeps the card's default stall error of 1117. The others set it first, which
  // shows the error comes from the card's setting.
  for (DWORD stall : {DWORD{1117}, DWORD{ERROR_BUSY}, DWORD{0xFFFF}}) {
    if (stall != 1117) card.SetStallError(stall);
    for (const ControlSetup& s : unknown) {
      const UsbReply r = client.Control(s);
      EXPECT_FALSE(r.result.ok);
      EXPECT_EQ(r.result.error, stall) << "request " << int{s.bRequest} << " value " << s.wValue;
    }
    // A bulk transfer on an endpoint the card lacks stalls too.
    const UsbReply bulk = client.Bulk(0x81, 4);
    EXPECT_EQ(bulk.result.error, stall);
  }
  EXPECT_FALSE(card.CpuInReset());
  EXPECT_TRUE(card.ProtocolViolations().empty()) << "a stall is the card's answer, not a client's fault";
  // 0 and 31 would read as no error at all.
  for (DWORD unusable : {0u, 31u}) {
    // SetStallError and Add both refuse 0 and 31 with invalid_argument.
    EXPECT_THROW(card.SetStallError(unusable), std::invalid_argument);
    EXPECT_THROW(UsbBus::Add({.stallError = unusable}), std::invalid_argument);
  }
}

TEST_F(UsbCardTest, EepromHoldsTheSerialNumberLittleEndian) {
  auto& card = UsbBus::Add({.serialNumber = 0x1122334455667788});
  UsbClient client(card);
  const std::vector<uint8_t> serial{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(client.Control(kEepromRead).data, serial);
  // Eeprom reads the same bytes directly, with no request.
  EXPECT_EQ(card.Eeprom(0x1DF8, 8), serial);

  // The last two bytes of the 8 KiB EEPROM. A zero-length read at its end, 0x2000, still succeeds
  // with the header's 38 bytes, while a direct read past the end throws.
  card.SetEeprom(0x1FFE, {0xAB, 0xCD});
  EXPECT_EQ(client.Control(Request(0xC0, 0xA2, 0x1FFE, 0, 2)).data, (std::vector<uint8_t>{0xAB, 0xCD}));
  const UsbReply none = client.Control(Request(0xC0, 0xA2, 0x2000, 0, 0));
  EXPECT_TRUE(none.result.ok);
  EXPECT_EQ(none.result.bytes, 38u);
  EXPECT_THROW(card.Eeprom(0x1FFF, 2), std::out_of_range);
}

TEST_F(UsbCardTest, CpuControlHoldsTheControllerInResetAndLetsItRun) {
  auto& card = UsbBus::Add({});
  UsbClient client(card);
  struct Step {
    uint8_t byte;
    bool inReset;
    uint32_t restarts;
  } steps[] = {{1, true, 0}, {0, false, 1}, {0, false, 1}, {0xFF, true, 1}, {0xFE, false, 2}};
  for (const Step& s : steps) {
    const UsbReply r = client.Control(kCpuControl, {s.byte});
    ASSERT_TRUE(r.result.ok) << r.result.error;
    EXPECT_EQ(r.result.bytes, 38u) << "an OUT request reports the header alone";
    EXPECT_EQ(card.CpuInReset(), s.inReset) << int{s.byte};
    EXPECT_EQ(card.CpuRestarts(), s.restarts) << int{s.byte};
  }
  // The log keeps the OUT data stage as sent.
  EXPECT_EQ(card.Log()[0].data, std::vector<uint8_t>{1});
}

// ---- bulk endpoints ------------------------------------------------------------------

TEST_F(UsbCardTest, PacketsWaitForTransfersAndTransfersWaitForPackets) {
  auto& card = UsbBus::Add({});
  UsbClient client(card);
  card.QueuePacket(0x82, {1, 2, 3});
  card.QueuePacket(0x82, {4, 5, 6, 7, 8, 9});
  EXPECT_EQ(card.QueuedPackets(0x82), 2u);
  UsbReply r = client.Bulk(0x82, 5);
  EXPECT_EQ(r.result.bytes, 3u);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3}));
  r = client.Bulk(0x82, 5);
  // The sixth byte of that packet is not kept as a new packet, so the queue is empty afterwards.
  EXPECT_EQ(r.result.bytes, 5u) << "a packet is cut to the buffer";
  EXPECT_EQ(r.data, (std::vector<uint8_t>{4, 5, 6, 7, 8}));
  EXPECT_EQ(card.QueuedPackets(0x82), 0u);

  // Now the transfer comes first and waits; a packet for the other endpoint
  // does not end it.
  UsbReply pending;
  // The reader opens its own handle, so its blocked transfer does not overlap a request on the
  // main thread's handle.
  testsupport::Thread reader([&] {
    UsbClient own(card);
    pending = own.Bulk(0x88, 8);
  });
  // Blocks until the driver has the transfer pending, so the packets below cannot arrive before it
  // and be taken from the queue.
  card.AwaitPendingTransfers(0x88, 1);
  EXPECT_EQ(card.PendingTransfers(0x88), 1u);
  card.QueuePacket(0x82, {0xAA});
  EXPECT_EQ(card.PendingTransfers(0x88), 1u);
  card.QueuePacket(0x88, {0x10, 0x20});
  reader.join();
  EXPECT_TRUE(pending.result.ok);
  EXPECT_EQ(pending.data, (std::vector<uint8_t>{0x10, 0x20}));
  EXPECT_EQ(card.PendingTransfers(0x88), 0u);
  EXPECT_EQ(card.QueuedPackets(0x82), 1u);
  EXPECT_EQ(card.Log().back().reply, (std::vector<uint8_t>{0x10, 0x20}));
  // The card has no endpoint 0x81: queueing on it throws, and a transfer on it stalls.
  EXPECT_THROW(card.QueuePacket(0x81, {1}), std::invalid_argument);
}

// An abort from a third thread, on its own handle, ends every transfer of
// that endpoint on every handle, and only those.
TEST_F(UsbCardTest, AbortEndsTheEndpointsTransfersOnEveryHandle) {
  auto& card = UsbBus::Add({});
  struct Waiter {
    uint8_t endpoint;
    UsbReply reply;
  } waiters[] = {{0x82, {}}, {0x82, {}}, {0x88, {}}};
  std::vector<testsupport::Thread> threads;
  for (Waiter& w : waiters) {
    threads.emplace_back([&card, &w] {
      UsbClient own(card);
      w.reply = own.Bulk(w.endpoint, 4);
    });
  }
  // All three transfers must be pending before the abort; otherwise one could start afterwards and
  // wait forever.
  card.AwaitPendingTransfers(0x82, 2);
  card.AwaitPendingTransfers(0x88, 1);
  testsupport::Thread([&] {
    UsbClient own(card);
    const Reply r = own.Abort(0x82);
    EXPECT_TRUE(r.ok) << r.error;
  }).join();
  EXPECT_EQ(card.PendingTransfers(0x82), 0u);
  EXPECT_EQ(card.PendingTransfers(0x88), 1u);
  // Releases the 0x88 waiter so that joining the threads cannot hang.
  card.QueuePacket(0x88, {7});
  for (auto& t : threads) t.join();
  EXPECT_EQ(waiters[0].reply.result.error, 995u);
  EXPECT_EQ(waiters[1].reply.result.error, 995u);
  EXPECT_TRUE(waiters[2].reply.result.ok);
  EXPECT_EQ(waiters[2].reply.data, std::vector<uint8_t>{7});
  EXPECT_EQ(card.QueuedPackets(0x82), 0u) << "an abort queues nothing";
  // Each thread's UsbClient closed its handle when the thread ended, and the abort thread closed
  // its own.
  EXPECT_EQ(card.OpenHandles(), 0u);
}

// ---- close, unplug, replug, open failures ---------------------------------------------

TEST_F(UsbCardTest, ClosingAHandleEndsItsTransfersWith995) {
  auto& card = UsbBus::Add({});
  UsbClient waiting(card);
  UsbClient other(card);
  UsbReply mine, theirs;
  // Both threads share the main thread's clients, one thread per handle, so neither handle carries
  // two requests at once.
  testsupport::Thread a([&] { mine = waiting.Bulk(0x82, 4); });
  testsupport::Thread b([&] { theirs = other.Bulk(0x82, 4); });
  card.AwaitPendingTransfers(0x82, 2);
  // Close runs while the handle's transfer is pending. The transfer ends with 995 and the other
  // handle's transfer goes on waiting.
  waiting.Close();
  a.join();
  EXPECT_EQ(mine.result.error, 995u);
  EXPECT_EQ(card.PendingTransfers(0x82), 1u) << "the other handle's transfer still waits";
  card.QueuePacket(0x82, {3});
  b.join();
  EXPECT_EQ(theirs.data, std::vector<uint8_t>{3});
}

TEST_F(UsbCardTest, UnplugEndsEverythingWithItsErrorAndReplugTakesNewOpens) {
  for (DWORD error : {DWORD{2}, DWORD{6}, DWORD{1167}, DWORD{1617}, DWORD{ERROR_BUSY}}) {
    SCOPED_TRACE(error);
    // Resets the bus on each pass because every pass adds two cards. `before` shows that
    // unplugging one card leaves its neighbour working.
    UsbBus::Reset();
    auto& before = UsbBus::Add({});
    auto& card = UsbBus::Add({.serialNumber = 77});
    UsbClient old(card);
    UsbReply ended;
    testsupport::Thread waiter([&] { ended = old.Bulk(0x88, 4); });
    card.AwaitPendingTransfers(0x88, 1);
    card.Unplug(error);
    waiter.join();
    EXPECT_EQ(ended.result.error, error);
    EXPECT_FALSE(card.Plugged());
    EXPECT_EQ(old.Control(kDescriptorRead).result.error, error);
    // After an unplug, opening the path fails with 2 whatever error the unplug used.
    EXPECT_EQ(CreateFileA(card.Path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 2u);

    card.Replug();
    EXPECT_TRUE(card.Plugged());
    UsbClient fresh(card);
    // A replug keeps the EEPROM, so serial 77 still reads as its low byte.
    EXPECT_EQ(fresh.Control(kEepromRead).data, (std::vector<uint8_t>{77, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(old.Control(kDescriptorRead).result.error, error) << "an old handle stays dead";
    EXPECT_TRUE(UsbClient(before).Control(kDescriptorRead).result.ok);
  }
}

TEST_F(UsbCardTest, OpensFailWhileSetToAndAreCounted) {
  auto& card = UsbBus::Add({.openFails = true});
  // Clears the last error so that the check below sees the value set by the failed open.
  SetLastError(0);
  EXPECT_EQ(CreateFileA(card.Path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
  card.SetOpenFails(false);
  {
    UsbClient a(card), b(card);
    EXPECT_EQ(card.OpenHandles(), 2u);
  }
  UsbClient c(card);
  EXPECT_EQ(card.OpenHandles(), 1u);
  // The refused open is not counted, only a, b and c.
  EXPECT_EQ(card.OpensSoFar(), 3u);
}

// ---- faults ---------------------------------------------------------------------------

TEST_F(UsbCardTest, FaultsPickTheirRequestsAndActions) {
  struct Expect {
    bool ok;
    // Only one of the two values is compared, chosen by ok.
    DWORD error;  // of a failure
    DWORD bytes;  // of a success
  };
  struct Case {
    const char* name;
    UsbFault fault;
    // A descriptor read, an EEPROM read of 8 bytes, a second descriptor
    // read, then a bulk IN of 4 bytes on 0x82 that finds a 2-byte packet.
    Expect expect[4];
  } cases[] = {
      {"second control transfer fails with 0",
       {.code = sim::IoctlControlTransfer, .nth = 2, .error = 0},
       {{true, 0, 56}, {false, 0, 0}, {true, 0, 56}, {true, 0, 2}}},
      {"setup fields pick one request",
       {.bmRequestType = 0xC0, .bRequest = 0xA2, .wValue = 0x1DF8, .error = 1167},
       {{true, 0, 56}, {false, 1167, 0}, {true, 0, 56}, {true, 0, 2}}},
      {"setup fields never match a bulk transfer",
       {.bmRequestType = 0, .error = 5},
       {{true, 0, 56}, {true, 0, 46}, {true, 0, 56}, {true, 0, 2}}},
      {"endpoint picks the bulk transfer",
       {.endpoint = 0x82, .error = 31},
       {{true, 0, 56}, {true, 0, 46}, {true, 0, 56}, {false, 31, 0}}},
      {"short control reply",
       {.wValue = 0x0100, .action = UsbFault::Action::ShortReply, .bytes = 40},
       {{true, 0, 40}, {true, 0, 46}, {true, 0, 40}, {true, 0, 2}}},
      {"short bulk reply beyond the buffer",
       {.code = sim::IoctlBulkTransfer, .action = UsbFault::Action::ShortReply, .bytes = 100},
       {{true, 0, 56}, {true, 0, 46}, {true, 0, 56}, {true, 0, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbBus::Reset();
    auto& card = UsbBus::Add({});
    card.AddFault(c.fault);
    card.QueuePacket(0x82, {5, 6});
    UsbClient client(card);
    // A braced list evaluates its elements left to right, so the four requests run in the order
    // the expect entries assume.
    const Reply replies[] = {client.Control(kDescriptorRead).result, client.Control(kEepromRead).result,
                             client.Control(kDescriptorRead).result, client.Bulk(0x82, 4).result};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(replies[i].ok, c.expect[i].ok) << "request " << i;
      EXPECT_EQ(replies[i].ok ? replies[i].bytes : replies[i].error,
                c.expect[i].ok ? c.expect[i].bytes : c.expect[i].error)
          << "request " << i;
    }
    EXPECT_TRUE(card.ProtocolViolations().empty());
  }
}

// A pended request stays in the driver, and reaches the card only when the
// test completes it.
TEST_F(UsbCardTest, PendedRequestIsCarriedOutOnCompletePending) {
  auto& card = UsbBus::Add({.serialNumber = 9});
  card.AddFault({.bRequest = 0xA2, .action = UsbFault::Action::Pend});
  UsbClient client(card);
  UsbReply read;
  testsupport::Thread reader([&] { read = client.Control(kEepromRead); });
  // Waits until the driver has logged the EEPROM read as pending, so CompletePending finds exactly
  // that one request.
  testsupport::AwaitCondition([&] { return !card.Log().empty() && card.Log().back().error == ERROR_IO_PENDING; });
  EXPECT_EQ(card.CompletePending(), 1u);
  reader.join();
  EXPECT_TRUE(read.result.ok);
  EXPECT_EQ(read.data, (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0}));
  // A completed request leaves nothing pending, so a second call completes none.
  EXPECT_EQ(card.CompletePending(), 0u);
}

TEST_F(UsbCardTest, ShortReplyLetsOnlyWhatFitsReachTheCaller) {
  auto& card = UsbBus::Add({});
  card.AddFault({.code = sim::IoctlBulkTransfer, .action = UsbFault::Action::ShortReply, .bytes = 100});
  card.AddFault({.wValue = 0x0100, .action = UsbFault::Action::ShortReply, .bytes = 40});
  card.QueuePacket(0x82, {5, 6});
  UsbClient client(card);
  // The faulted reply claims 40 bytes, so Control takes the 2 bytes after the header.
  EXPECT_EQ(client.Control(kDescriptorRead).data, (std::vector<uint8_t>{18, 1}));
  // A claimed 100 bytes is cut to the 4-byte buffer. The bytes past the 2-byte packet arrive as 0,
  // not as the client's 0xEE fill, and the log records the same 4 bytes.
  EXPECT_EQ(client.Bulk(0x82, 4).data, (std::vector<uint8_t>{5, 6, 0, 0}));
  EXPECT_EQ(card.Log().back().reply, (std::vector<uint8_t>{5, 6, 0, 0}));
}

// A Reply fault answers a control IN request with its bytes, cut to wLength
// like the card's own answers, and leaves every other request to the card.
TEST_F(UsbCardTest, ReplyFaultAnswersInPlaceOfTheCard) {
  auto& card = UsbBus::Add({});
  const std::vector<uint8_t> reply{3, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
  card.AddFault({.bRequest = 0xA2, .action = UsbFault::Action::Reply, .reply = reply});
  card.AddFault({.code = sim::IoctlBulkTransfer, .action = UsbFault::Action::Reply, .reply = reply});
  card.QueuePacket(0x82, {5, 6});
  UsbClient client(card);
  EXPECT_EQ(client.Control(kEepromRead).data, std::vector<uint8_t>(reply.begin(), reply.begin() + 8));
  // With wLength 16 the whole 10-byte reply fits, so 48 bytes are reported.
  const UsbReply longer = client.Control(Request(0xC0, 0xA2, 0x1DF8, 0, 16));
  EXPECT_EQ(longer.result.bytes, 38u + reply.size());
  EXPECT_EQ(longer.data, reply);
  EXPECT_EQ(card.Log().back().reply, reply);
  EXPECT_EQ(client.Control(kDescriptorRead).data, card.DeviceDescriptor());
  // The bulk Reply fault does not apply, so the queued packet is delivered.
  EXPECT_EQ(client.Bulk(0x82, 4).data, (std::vector<uint8_t>{5, 6}));
  EXPECT_TRUE(card.ProtocolViolations().empty());
}

TEST_F(UsbCardTest, HeldRequestWaitsInsideTheDriverUntilReleased) {
  auto& card = UsbBus::Add({});
  card.AddFault({.code = sim::IoctlControlTransfer, .action = UsbFault::Action::Hold});
  UsbReply r;
  testsupport::Thread caller([&] {
    UsbClient own(card);
    r = own.Control(kCpuControl, {1});
  });
  // Blocks until the request is held; checking earlier could race the caller thread.
  card.WaitForHeld(1);
  EXPECT_EQ(card.HeldCount(), 1u);
  EXPECT_FALSE(card.CpuInReset()) << "held before it reached the card";
  EXPECT_EQ(card.ReleaseHeld(), 1u);
  caller.join();
  EXPECT_TRUE(r.result.ok);
  EXPECT_TRUE(card.CpuInReset());
}

// ---- the bus --------------------------------------------------------------------------

std::vector<std::string> EnumeratedPaths() {
  std::vector<std::string> paths;
  // Asks only for present devices that expose the simulated USB interface class.
  HDEVINFO set = SetupDiGetClassDevsA(&sim::UsbInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &sim::UsbInterfaceClass, i, &data); ++i) {
    DWORD needed = 0;
    // The first call only reports the size the detail needs; the second fills a buffer of that
    // size.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
    std::vector<char> buffer(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize must be the fixed structure's size, not the buffer's size, which also holds the path.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr));
    paths.emplace_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// A plain TEST has no fixture reset, so it sees the default set: one USB card with product 0x8080
// and two analog boards.
TEST(UsbDefaultSet, OneCardBesideTheAnalogBoardsAndCardsAddedLaterAreEnumerated) {
  ASSERT_EQ(UsbBus::Count(), 1u);
  EXPECT_EQ(sim::AnalogBus::Count(), 2u);
  sim::UsbCard& card = UsbBus::At(0);
  EXPECT_EQ(EnumeratedPaths(), std::vector<std::string>{card.Path()});
  {
    UsbClient client(card);
    const UsbReply r = client.Control(kDescriptorRead);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[10] | r.data[11] << 8, 0x8080);
  }
  sim::UsbCard& later = UsbBus::Add({.productId = 0x8081});
  EXPECT_EQ(EnumeratedPaths(), (std::vector<std::string>{card.Path(), later.Path()}));
  later.Unplug();
  later.Replug();
  // An unplugged and replugged card keeps its place in enumeration order.
  EXPECT_EQ(EnumeratedPaths(), (std::vector<std::string>{card.Path(), later.Path()})) << "a replug keeps its place";
  // Reset empties the bus, so the path list is empty and At(0) throws out_of_range.
  UsbBus::Reset();
  EXPECT_EQ(UsbBus::Count(), 0u);
  EXPECT_TRUE(EnumeratedPaths().empty());
  EXPECT_THROW(UsbBus::At(0), std::out_of_range);
}

}  // namespace
