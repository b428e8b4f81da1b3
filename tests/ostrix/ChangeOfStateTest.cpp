// The change-of-state waits: what each takes from the card's packet, the
// outputs a short packet or a bad call leaves, and the threads that wait,
// abort and close while a wait blocks in the driver.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/OstrixLib.h"
#include "tests/support/TestThread.h"

namespace {

using namespace ostrixtest;

constexpr uint8_t ChangeEndpoint = 0x88;
constexpr uint32_t Aborted = 995;
constexpr uint8_t Preset = 0xEE;

// A packet of `length` bytes, no two alike, so that every byte a wait hands
// on shows where it came from. Bytes 2-3 make a timestamp with its top bit
// set, which a sign extension would spoil.
std::vector<uint8_t> Packet(size_t length) {
  std::vector<uint8_t> packet(length);
  for (size_t i = 0; i < length; ++i) packet[i] = uint8_t(0x80 + 3 * i);
  return packet;
}

uint16_t WordAt(const std::vector<uint8_t>& packet, size_t at) { return uint16_t(packet[at] | packet[at + 1] << 8); }

// The packet bytes DI_WaitForCOSMulti hands on, in its order.
std::vector<uint8_t> BytesPassedOn(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> bytes;
  for (size_t at : {6, 21, 24, 26, 7, 8, 5}) bytes.push_back(packet[at]);
  return bytes;
}

using MultiWait = std::function<TResultCode(int32_t, uint32_t*, int32_t, uint8_t*, TAnalogBlock*)>;

// What one DI_WaitForCOSMulti left in outputs that were preset to garbage.
struct MultiOutputs {
  TResultCode result = 0;
  uint32_t timestamp = 0xFFFFFFFF;
  std::vector<uint8_t> buf = std::vector<uint8_t>(12, Preset);
  TAnalogBlock analog{{9, 9, 9, 9, 9, 9}};
};

MultiOutputs WaitMulti(const MultiWait& wait, int32_t cardNum, int32_t bufSize) {
  MultiOutputs out;
  out.result = wait(cardNum, &out.timestamp, bufSize, out.buf.data(), &out.analog);
  return out;
}

// The inputs' debounce is 0 from power-on, so a change of the lines is
// taken and sent at once.
class ChangeOfState : public OneCardOnVirtualClock {
 protected:
  // The three forms of the multi wait: the C entry, its twin and an alias.
  std::vector<std::pair<std::string, MultiWait>> MultiForms() {
    const auto alias = reinterpret_cast<decltype(&::WaitForCOSMulti)>(lib.Symbol("WaitForCOSMulti"));
    return {{"C", lib.DI_WaitForCOSMulti}, {"twin", lib.VBDI_WaitForCOSMulti}, {"alias", alias}};
  }

  // The block the library converts from these words when it reads them
  // from the card itself.
  TAnalogBlock ConvertedByReadAll(sim::UsbCard& card, const std::vector<uint8_t>& packet) {
    for (unsigned w = 0; w < sim::AnalogWordCount; ++w) card.SetAnalogWord(w, WordAt(packet, 9 + 2 * w));
    TAnalogBlock block{};
    EXPECT_EQ(lib.AI_ReadAll(0, &block), 0u);
    EXPECT_TRUE(card.AnalogInputsEnabled()) << "analog inputs 0-3 would read 0";
    return block;
  }

  // What a wait of each kind answered, each on a thread of its own: `meanwhile`
  // runs once both are blocked in the driver.
  struct BothWaits {
    TResultCode single = 1;
    uint8_t value = 0x77;
    MultiOutputs multi;
  };
  BothWaits WhileBothWait(sim::UsbCard& card, const std::function<void()>& meanwhile) {
    BothWaits waits;
    testsupport::Thread a([&] { waits.single = lib.DI_WaitForCOS(0, &waits.value); });
    testsupport::Thread b([&] { waits.multi = WaitMulti(lib.VBDI_WaitForCOSMulti, 0, 1); });
    card.AwaitPendingTransfers(ChangeEndpoint, 2);
    meanwhile();
    a.join();
    b.join();
    return waits;
  }
};

void ExpectBlock(const TAnalogBlock& got, const TAnalogBlock& expected) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got.Values[i], expected.Values[i]) << "value " << i;
}

TEST_F(ChangeOfState, WaitGivesTheInputsOfTheNextPacket) {
  sim::UsbCard& card = LoadCard();
  card.SetInputs(0xA5);
  uint8_t value = 0x77;
  EXPECT_EQ(lib.DI_WaitForCOS(0, &value), 0u);
  EXPECT_EQ(value, 0xA5);
  card.SetInputs(0x5A);
  EXPECT_EQ(lib.VBDI_WaitForCOS(0, &value), 0u);
  EXPECT_EQ(value, 0x5A);
  const auto alias = reinterpret_cast<decltype(&::WaitForCOS)>(lib.Symbol("WaitForCOS"));
  card.SetInputs(0x00);
  EXPECT_EQ(alias(0, &value), 0u);
  EXPECT_EQ(value, 0x00);
  EXPECT_EQ(card.QueuedPackets(ChangeEndpoint), 0u);

  // A call that fails before the card is read leaves the packet to the next
  // wait; every output given has been cleared all the same.
  const struct {
    std::string what;
    int32_t cardNum;
    size_t length;
    bool nilValue;
    TResultCode result;
    uint8_t value;
    bool reads;
  } cases[] = {
      {"7 bytes, just the inputs", 0, 7, false, 0, Packet(7)[6], true},
      {"6 bytes", 0, 6, false, 13, 0, true},
      {"card number out of range", 40, 27, false, 1413, 0, false},
      {"no such card", 5, 27, false, 2, 0, false},
      {"nil Value", 0, 27, true, 998, 0x77, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    card.QueuePacket(ChangeEndpoint, Packet(c.length));
    value = 0x77;
    EXPECT_EQ(lib.DI_WaitForCOS(c.cardNum, c.nilValue ? nullptr : &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(card.QueuedPackets(ChangeEndpoint), c.reads ? 0u : 1u);
    if (!c.reads) {
      EXPECT_EQ(lib.DI_WaitForCOS(0, &value), 0u);
      EXPECT_EQ(value, Packet(27)[6]);
    }
  }
}

// The seven bytes go out in their order up to BufSize, the rest of BufSize
// stays zero, and nothing past BufSize is written.
TEST_F(ChangeOfState, MultiTakesTimestampBytesAndConvertedBlock) {
  sim::UsbCard& card = LoadCard();
  const std::vector<uint8_t> packet = Packet(30);
  const TAnalogBlock converted = ConvertedByReadAll(card, packet);
  const std::vector<uint8_t> passedOn = BytesPassedOn(packet);
  const uint32_t timestamp = WordAt(packet, 2);
  ASSERT_GE(timestamp, 0x8000u);
  const auto forms = MultiForms();
  const int32_t sizes[] = {3, 7, 10, 1, 0, -1, -100};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const int32_t bufSize = sizes[i];
    const auto& [form, wait] = forms[i % forms.size()];
    SCOPED_TRACE(testing::Message() << "BufSize " << bufSize << ", " << form);
    card.QueuePacket(ChangeEndpoint, packet);
    const MultiOutputs out = WaitMulti(wait, 0, bufSize);
    EXPECT_EQ(out.result, 0u);
    EXPECT_EQ(out.timestamp, timestamp);
    std::vector<uint8_t> expected(out.buf.size(), Preset);
    const size_t filled = size_t(std::max(bufSize, 0));
    std::fill_n(expected.begin(), filled, 0);
    std::copy_n(passedOn.begin(), std::min(filled, passedOn.size()), expected.begin());
    EXPECT_EQ(out.buf, expected);
    ExpectBlock(out.analog, converted);
  }
  EXPECT_EQ(card.QueuedPackets(ChangeEndpoint), 0u);
}

TEST_F(ChangeOfState, MultiOnAShortPacketOrABadCallLeavesEveryOutputCleared) {
  sim::UsbCard& card = LoadCard();
  const TAnalogBlock zeros{};
  const struct {
    std::string what;
    int32_t cardNum;
    size_t length;
    TResultCode result;
    bool reads;
  } cases[] = {
      {"26 bytes", 0, 26, 13, true},
      {"card number out of range", 40, 27, 1413, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    card.QueuePacket(ChangeEndpoint, Packet(c.length));
    const MultiOutputs out = WaitMulti(lib.DI_WaitForCOSMulti, c.cardNum, 10);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.timestamp, 0u);
    std::vector<uint8_t> expected(out.buf.size(), Preset);
    std::fill_n(expected.begin(), 10, 0);
    EXPECT_EQ(out.buf, expected);
    ExpectBlock(out.analog, zeros);
    EXPECT_EQ(card.QueuedPackets(ChangeEndpoint), c.reads ? 0u : 1u);
  }
  // With nothing to give it still waits for a packet, and takes it: the
  // 27 bytes the bad call left, then another.
  EXPECT_EQ(lib.VBDI_WaitForCOSMulti(0, nullptr, 10, nullptr, nullptr), 0u);
  EXPECT_EQ(card.QueuedPackets(ChangeEndpoint), 0u);
  card.QueuePacket(ChangeEndpoint, Packet(27));
  EXPECT_EQ(lib.DI_WaitForCOSMulti(0, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(card.QueuedPackets(ChangeEndpoint), 0u);
}

// An abort sent while nobody waits is kept for the next wait that receives
// a packet, of either kind, and for that one only.
TEST_F(ChangeOfState, AbortWithNoWaitEndsTheNextWaitOnly) {
  sim::UsbCard& card = LoadCard();
  EXPECT_EQ(lib.DI_AbortCOSRequest(40), 1413u);
  const auto abortAlias = reinterpret_cast<decltype(&::AbortCOSRequest)>(lib.Symbol("AbortCOSRequest"));
  EXPECT_EQ(abortAlias(0), 0u);
  card.SetInputs(0x11);
  MultiOutputs out = WaitMulti(lib.DI_WaitForCOSMulti, 0, 7);
  EXPECT_EQ(out.result, Aborted);
  EXPECT_EQ(out.buf[0], 0) << "an aborted wait gives nothing";
  card.SetInputs(0x22);
  uint8_t value = 0x77;
  EXPECT_EQ(lib.DI_WaitForCOS(0, &value), 0u);
  EXPECT_EQ(value, 0x22);

  EXPECT_EQ(lib.VBDI_AbortCOSRequest(0), 0u);
  card.SetInputs(0x33);
  EXPECT_EQ(lib.DI_WaitForCOS(0, &value), Aborted);
  EXPECT_EQ(value, 0);
  card.SetInputs(0x44);
  out = WaitMulti(lib.VBDI_WaitForCOSMulti, 0, 7);
  EXPECT_EQ(out.result, 0u);
  EXPECT_EQ(out.buf[0], 0x44);
}

// One abort ends the waits of both kinds at once, whichever thread's
// handle they wait on; the flag it raised is gone with them, so the next
// change of state reaches the next wait.
TEST_F(ChangeOfState, OneAbortEndsEveryPendingWaitAndDoesNotLinger) {
  sim::UsbCard& card = LoadCard();
  const BothWaits aborted = WhileBothWait(card, [&] { EXPECT_EQ(lib.DI_AbortCOSRequest(0), 0u); });
  EXPECT_EQ(aborted.single, Aborted);
  EXPECT_EQ(aborted.value, 0);
  EXPECT_EQ(aborted.multi.result, Aborted);
  EXPECT_EQ(aborted.multi.buf[0], 0);

  card.SetInputs(0x5A);
  uint8_t value = 0x77;
  EXPECT_EQ(lib.DI_WaitForCOS(0, &value), 0u);
  EXPECT_EQ(value, 0x5A);
  card.SetInputs(0x0F);
  const MultiOutputs multi = WaitMulti(lib.DI_WaitForCOSMulti, 0, 1);
  EXPECT_EQ(multi.result, 0u);
  EXPECT_EQ(multi.buf[0], 0x0F);
}

// The abort raises its flag before it aborts the pipe: a packet that ends a
// wait while the pipe abort is still on its way ends it with 995 all the
// same, and that wait takes the flag with it.
TEST_F(ChangeOfState, WaitThatAPacketEndsDuringTheAbortAnswers995) {
  sim::UsbCard& card = LoadCard();
  card.AddFault({.code = sim::IoctlAbortPipe, .action = sim::UsbFault::Action::Hold});
  uint8_t value = 0x77;
  TResultCode waited = 1;
  testsupport::Thread waiter([&] { waited = lib.DI_WaitForCOS(0, &value); });
  card.AwaitPendingTransfers(ChangeEndpoint, 1);
  TResultCode aborted = 1;
  testsupport::Thread aborter([&] { aborted = lib.DI_AbortCOSRequest(0); });
  card.WaitForHeld(1);
  card.SetInputs(0x66);
  waiter.join();
  EXPECT_EQ(waited, Aborted);
  EXPECT_EQ(value, 0);
  card.ReleaseHeld();
  aborter.join();
  EXPECT_EQ(aborted, 0u);

  card.SetInputs(0x67);
  EXPECT_EQ(lib.DI_WaitForCOS(0, &value), 0u);
  EXPECT_EQ(value, 0x67);
}

// Each packet ends one wait: two waiters and two changes of state, and
// between them they saw both.
TEST_F(ChangeOfState, EachPacketEndsOneOfTwoWaits) {
  sim::UsbCard& card = LoadCard();
  const BothWaits waits = WhileBothWait(card, [&] {
    card.SetInputs(0x01);
    card.SetInputs(0x03);
  });
  EXPECT_EQ(waits.single, 0u);
  EXPECT_EQ(waits.multi.result, 0u);
  std::vector<uint8_t> seen{waits.value, waits.multi.buf[0]};
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x01, 0x03}));
}

// A wait that the card's end cuts short answers as the transfer did: a
// close from another thread cancels the transfer (995), an unplug closes
// the card (1617). The first card is named, wherever the scan put it.
TEST_F(ChangeOfState, CloseOrUnplugEndsAPendingWait) {
  sim::UsbCard& card = LoadCard();
  const struct {
    std::string what;
    std::function<void()> end;
    TResultCode result;
  } cases[] = {
      {"closed", [&] { EXPECT_EQ(lib.Ostrix_CloseCard(OSTRIX_CARD_FIRST), 0u); }, Aborted},
      {"unplugged", [&] { card.Unplug(); }, 1617},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(lib.GetNumCards(), 1);
    uint8_t value = 0x77;
    TResultCode result = 0;
    testsupport::Thread waiter([&] { result = lib.DI_WaitForCOS(OSTRIX_CARD_FIRST, &value); });
    card.AwaitPendingTransfers(ChangeEndpoint, 1);
    c.end();
    waiter.join();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(value, 0);
  }
}

}  // namespace
