// The USB card's board state as the library reaches it: the digital lines
// (request 0x10), the watchdog, analog enable and speaker (request 0x40),
// and the packets the board sends by itself on endpoints 0x82 and 0x88, on
// the simulator's virtual clock.
#include "tests/sim/UsbClient.h"

#include "platform/devices/Clock.h"
#include "tests/support/TestThread.h"

#include <atomic>
#include <set>
#include <stdexcept>

using namespace simtest;
using sim::UsbBus;
using sim::UsbWatchdogEvent;
namespace simclock = winsim::clock;

namespace {

// Clock ticks per millisecond and per second. With the clock's frequency of 10,000,000 ticks per
// second, kMs is 10,000 ticks.
constexpr int64_t kMs = simclock::kFrequency / 1000;
constexpr int64_t kSecond = simclock::kFrequency;

// bmRequestType 0x40 is a vendor request from host to device and 0xC0 is one from device to host.
// Request 0x10 addresses the digital lines, and request 0x40 the watchdog, analog enable and
// speaker.
ControlSetup DigitalOut(uint16_t wValue, uint16_t wIndex) { return Request(0x40, 0x10, wValue, wIndex, 0); }
ControlSetup StatusRead(uint16_t mode, uint16_t wLength) { return Request(0xC0, 0x10, mode, 0, wLength); }
ControlSetup WatchdogOut(uint16_t wValue, uint16_t wIndex) { return Request(0x40, 0x40, wValue, wIndex, 0); }
const ControlSetup kReadback = Request(0xC0, 0x10, 0, 1, 64);
const ControlSetup kWatchdogStatus = Request(0xC0, 0x40, 0, 0, 23);
// Status-read modes: a peek leaves the edge latches set, while a read clears those it returns.
constexpr uint16_t kPeek = 0, kRead = 1;

std::vector<uint8_t> Le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// One card on an otherwise empty bus, powered on in virtual time.
class UsbBoardTest : public ::testing::Test {
 protected:
  // Leaves the bus empty for the next test; the bus reset also takes the clock out of virtual
  // time.
  void TearDown() override { UsbBus::Reset(); }

  // The comma expression empties the bus and freezes the clock before Add, all inside the member
  // initializer. That order, and card_ being declared before client_, gives each test a fresh card
  // at a still clock before the client binds to it.
  sim::UsbCard& card_ = (UsbBus::Reset(), simclock::SetVirtual(), UsbBus::Add({}));
  UsbClient client_{card_};

  // ASSERT_TRUE inside this helper returns from the helper only, not from the calling test.
  void Send(const ControlSetup& s, std::vector<uint8_t> data = {}) {
    const UsbReply r = client_.Control(s, std::move(data));
    ASSERT_TRUE(r.result.ok) << "request " << int{s.bRequest} << " wIndex " << s.wIndex << ": " << r.result.error;
  }
  // Uses EXPECT so that the data is still returned, and compared, when the request fails.
  std::vector<uint8_t> Read(const ControlSetup& s) {
    const UsbReply r = client_.Control(s);
    EXPECT_TRUE(r.result.ok) << r.result.error;
    return r.data;
  }
};

// ---- digital lines --------------------------------------------------------------------

TEST_F(UsbBoardTest, DigitalWritesSetOutputsPwmAndDebounceAndOddOnesStall) {
  struct Step {
    ControlSetup setup;
    std::vector<uint8_t> data;
    bool ok;
    uint8_t outputs;
    std::array<uint8_t, 8> debounce;
  };
  using D = std::array<uint8_t, 8>;
  // The steps run in order on one card, each starting from the state the last left. With wIndex 0,
  // the low byte of wValue replaces the output byte (0x1234 gives 0x34). With wIndex 1, the high
  // byte names one output and a non-zero low byte turns it on: 0xA5 | 0x08 = 0xAD, then 0xAD &
  // ~0x80 = 0x2D. With wIndex 0xFFFF, the high byte is a mask of inputs and the low byte their
  // debounce time, so 0x2400 zeroes inputs 2 and 5. Any data stage, and wIndex 2 or 0x200, stalls.
  const Step steps[] = {
      {DigitalOut(0xA5, 0), {}, true, 0xA5, D{}},
      {DigitalOut(0x0301, 1), {}, true, 0xAD, D{}},   // output 3 on
      {DigitalOut(0x0700, 1), {}, true, 0x2D, D{}},   // output 7 off
      {DigitalOut(0x0002, 1), {}, true, 0x2D, D{}},   // any non-zero low byte means on
      {DigitalOut(0x0801, 1), {}, false, 0x2D, D{}},  // there is no output 8
      {DigitalOut(0xFF20, 0xFFFF), {}, true, 0x2D, D{0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}},
      {DigitalOut(0x0105, 0xFFFF), {}, true, 0x2D, D{5, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}},
      {DigitalOut(0x2400, 0xFFFF), {}, true, 0x2D, D{5, 0x20, 0, 0x20, 0x20, 0, 0x20, 0x20}},
      {DigitalOut(0x0020, 0xFFFF), {}, true, 0x2D, D{5, 0x20, 0, 0x20, 0x20, 0, 0x20, 0x20}},  // no input named
      {DigitalOut(0x1234, 0), {}, true, 0x34, D{5, 0x20, 0, 0x20, 0x20, 0, 0x20, 0x20}},       // the low byte
      {Request(0x40, 0x10, 0x11, 0, 1), {0x11}, false, 0x34, D{5, 0x20, 0, 0x20, 0x20, 0, 0x20, 0x20}},
      {DigitalOut(0, 2), {}, false, 0x34, D{5, 0x20, 0, 0x20, 0x20, 0, 0x20, 0x20}},
      {DigitalOut(0, 0x200), {}, false, 0x34, D{5, 0x20, 0, 0x20, 0x20, 0, 0x20, 0x20}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "wValue 0x" << std::hex << s.setup.wValue << " wIndex 0x" << s.setup.wIndex);
    const UsbReply r = client_.Control(s.setup, s.data);
    EXPECT_EQ(r.result.ok, s.ok);
    // A refused request must carry DefaultStallError; an accepted one is compared as 0 on both
    // sides.
    EXPECT_EQ(r.result.ok ? 0 : r.result.error, s.ok ? 0 : sim::DefaultStallError);
    EXPECT_EQ(card_.Outputs(), s.outputs);
    EXPECT_EQ(card_.Debounce(), s.debounce);
    // The readback always holds two bytes, the second being the current output byte, whether the
    // step was accepted or not.
    EXPECT_EQ(Read(kReadback), (std::vector<uint8_t>{2, s.outputs}));
  }

  struct Pwm {
    uint16_t wValue, wIndex;
    uint8_t channel;
    sim::UsbPwmSetting setting;
  } pwm[] = {{0xFF07, 0x103, 3, {0xFF, 7}}, {0x0001, 0x100, 0, {0, 1}}, {0xFE80, 0x1FF, 255, {0xFE, 0x80}}};
  for (const Pwm& p : pwm) {
    Send(DigitalOut(p.wValue, p.wIndex));
    EXPECT_EQ(card_.Pwm(p.channel), p.setting) << "channel " << int{p.channel};
  }
  EXPECT_EQ(card_.Pwm(1), sim::UsbPwmSetting{}) << "other channels keep theirs";
  EXPECT_EQ(card_.Outputs(), 0x34) << "PWM settings leave the output byte alone";
}

TEST_F(UsbBoardTest, StatusRecordCarriesInputsLatchesAnalogWordsAndState) {
  const uint16_t words[] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0xFFFF};
  for (unsigned k = 0; k < sim::AnalogWordCount; ++k) card_.SetAnalogWord(k, words[k]);
  EXPECT_THROW(card_.SetAnalogWord(sim::AnalogWordCount, 1), std::out_of_range);
  simclock::Advance(1234 * kMs);
  card_.SetInputs(0x81);
  Send(DigitalOut(0x5A, 0));
  Send(WatchdogOut(0, 'R'));

  // The 27-byte record is built as follows. Bytes 2–3 hold the millisecond timestamp (1234). Byte
  // 6 holds the inputs (0x81), and bytes 7 and 8 the rose and fell latches. Bytes 9–20 hold six
  // little-endian analog words, followed by the output byte 0x5A. Byte 24 carries analog enable in
  // bit 0 and speaker in bit 1. Byte 26 is 1, the same value the watchdog status takes after an
  // 'R' start.
  auto expected = [&](bool analogOn, bool speakerOn) {
    std::vector<uint8_t> r{27, 0};
    for (uint8_t b : Le16(1234)) r.push_back(b);
    r.insert(r.end(), {0, 0, 0x81, 0x81, 0});
    for (unsigned k = 0; k < 6; ++k)
      for (uint8_t b : Le16(k >= 2 && !analogOn ? 0 : words[k])) r.push_back(b);
    r.insert(r.end(), {0x5A, 1, 0, static_cast<uint8_t>((analogOn ? 1 : 0) | (speakerOn ? 2 : 0)), 0, 1});
    return r;
  };
  // The analog inputs are off at power-on: their words read 0.
  EXPECT_EQ(Read(StatusRead(kPeek, 27)), expected(false, false));
  EXPECT_FALSE(card_.AnalogInputsEnabled());
  struct Enable {
    uint16_t wValue, wIndex;
  } enables[] = {{1, 1}, {0, 0xFF01}, {1, 0xFF01}};
  for (const Enable& e : enables) {
    Send(WatchdogOut(e.wValue, e.wIndex));
    EXPECT_EQ(card_.AnalogInputsEnabled(), e.wValue == 1);
  }
  Send(WatchdogOut(440, 0x8001));
  EXPECT_EQ(Read(StatusRead(kPeek, 27)), expected(true, true));
  // A longer request gets the whole record, a shorter one its start.
  EXPECT_EQ(Read(StatusRead(kPeek, 64)), expected(true, true));
  const std::vector<uint8_t> whole = expected(true, true);
  // A wLength of 21 cuts the record just before the output byte.
  EXPECT_EQ(Read(StatusRead(kPeek, 21)), std::vector<uint8_t>(whole.begin(), whole.begin() + 21));
}

TEST_F(UsbBoardTest, ReadsClearTheLatchesTheyCarryAndPeeksLeaveThem) {
  // The three settings leave rose = 0x07 (inputs 0, 2 and 1 each went up) and fell = 0x04 (input
  // 2).
  card_.SetInputs(0x05);
  card_.SetInputs(0x01);  // input 2 rose and fell
  card_.SetInputs(0x03);
  struct Step {
    uint16_t mode, wLength;
    uint8_t rose, fell;         // as the reply shows them (0xEE: not in it)
    uint8_t roseAfter, fellAfter;
  } steps[] = {
      {kPeek, 9, 0x07, 0x04, 0x07, 0x04},
      {kRead, 7, 0xEE, 0xEE, 0x07, 0x04},  // the inputs alone: no edge lost
      {kRead, 8, 0x07, 0xEE, 0x00, 0x04},
      {kRead, 9, 0x00, 0x04, 0x00, 0x00},
      {kPeek, 9, 0x00, 0x00, 0x00, 0x00},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "mode " << s.mode << " wLength " << s.wLength);
    const std::vector<uint8_t> r = Read(StatusRead(s.mode, s.wLength));
    ASSERT_EQ(r.size(), s.wLength);
    EXPECT_EQ(r[6], 0x03);
    if (s.wLength > 7) {
      EXPECT_EQ(r[7], s.rose);
    }
    if (s.wLength > 8) {
      EXPECT_EQ(r[8], s.fell);
    }
    EXPECT_EQ(card_.Latches(), (std::array<uint8_t, 2>{s.roseAfter, s.fellAfter}));
  }
  EXPECT_FALSE(client_.Control(StatusRead(2, 9)).result.ok) << "modes are 0 and 1";
}

TEST_F(UsbBoardTest, AnInputIsTakenOnlyAfterHoldingForItsDebounceTime) {
  // The mask 0x01 with time 0x0A gives input 0 a 10 ms debounce. The other inputs keep their
  // power-up debounce of 0, so they are taken at once.
  Send(DigitalOut(0x010A, 0xFFFF));  // input 0: 10 ms; the others at once
  simclock::Advance(7 * kMs);
  card_.SetInputs(0x01);
  // The input changed at 7 ms, so it is due at 17 ms. One tick earlier, nothing is taken and no
  // packet is queued.
  simclock::Advance(10 * kMs - 1);
  EXPECT_EQ(card_.Inputs(), 0);
  EXPECT_EQ(card_.QueuedPackets(0x88), 0u);
  simclock::Advance(1);
  EXPECT_EQ(card_.Inputs(), 1);
  ASSERT_EQ(card_.QueuedPackets(0x88), 1u);
  const UsbReply taken = client_.Bulk(0x88, 512);
  ASSERT_EQ(taken.data.size(), 27u);
  // The packet is stamped 7 + 10 = 17 ms: the moment the debounce ran out, not the moment the line
  // changed.
  EXPECT_EQ(taken.data[2] | taken.data[3] << 8, 17) << "stamped when the input was taken";

  // A pulse shorter than the debounce time is lost; input 1 follows at once.
  card_.SetInputs(0x00);
  // Input 0 is low for 9 ms, less than its 10 ms debounce, so it is never taken low and no packet
  // is sent for it.
  simclock::Advance(9 * kMs);
  card_.SetInputs(0x03);
  EXPECT_EQ(card_.Inputs(), 0x03);
  simclock::Advance(50 * kMs);
  EXPECT_EQ(card_.Inputs(), 0x03);
  EXPECT_EQ(card_.Latches(), (std::array<uint8_t, 2>{0x03, 0x00}));
  EXPECT_EQ(card_.QueuedPackets(0x88), 1u) << "one packet, for input 1";

  // Lowering the debounce time lets a waiting input be taken at once.
  card_.SetInputs(0x02);
  simclock::Advance(3 * kMs);
  EXPECT_EQ(card_.Inputs(), 0x03);
  // The debounce time drops to 2 ms while input 0 has already been low for 3 ms, so the request
  // itself takes the input.
  Send(DigitalOut(0x0102, 0xFFFF));
  EXPECT_EQ(card_.Inputs(), 0x02);
  EXPECT_EQ(card_.QueuedPackets(0x88), 2u);
}

TEST_F(UsbBoardTest, TimestampCountsMillisecondsAndWraps) {
  struct Step {
    int64_t advance;
    uint16_t timestamp;
  } steps[] = {{0, 0}, {kMs - 1, 0}, {1, 1}, {65534 * kMs, 65535}, {kMs, 0}, {2500 * kMs, 2500}};
  for (const Step& s : steps) {
    simclock::Advance(s.advance);
    const std::vector<uint8_t> r = Read(StatusRead(kPeek, 4));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2] | r[3] << 8, s.timestamp);
    EXPECT_EQ(card_.Timestamp(), s.timestamp);
  }
}

TEST_F(UsbBoardTest, EveryInputChangeSendsOneChangeOfStatePacket) {
  card_.SetAnalogWord(sim::TemperatureWord, 0x6000);
  UsbReply first;
  testsupport::Thread waiter([&] {
    UsbClient own(card_);
    first = own.Bulk(0x88, 512);
  });
  // Waits until the other thread's bulk read is pending, so the change completes that transfer
  // rather than being queued.
  card_.AwaitPendingTransfers(0x88, 1);
  simclock::Advance(3 * kMs);
  card_.SetInputs(0x81);
  waiter.join();
  // The packet's bytes are: 27, 0; the timestamp 3 ms; 0; the changed inputs 0x81 at byte 5; the
  // inputs at byte 6; rose 0x81 and fell 0; then the temperature word, little-endian, at bytes
  // 9–10. The rest is zero, including the sequence at bytes 22–23 of this first packet.
  std::vector<uint8_t> expected{27, 0, 3, 0, 0, 0x81, 0x81, 0x81, 0, 0x00, 0x60};
  expected.resize(27, 0);
  EXPECT_EQ(first.data, expected);

  card_.SetInputs(0x81);
  EXPECT_EQ(card_.QueuedPackets(0x88), 0u) << "no change, no packet";
  card_.SetInputs(0x01);
  const UsbReply second = client_.Bulk(0x88, 512);
  ASSERT_EQ(second.data.size(), 27u);
  EXPECT_EQ(second.data[5], 0x80) << "the input that changed";
  EXPECT_EQ(second.data[6], 0x01);
  EXPECT_EQ(second.data[8], 0x80) << "input 7 fell";
  EXPECT_EQ(second.data[22], 1) << "the packets sent before it";
}

// ---- watchdog, analog enable, speaker -----------------------------------------------------

TEST_F(UsbBoardTest, WatchdogRequestsAndTheirStatus) {
  card_.SetAnalogWord(sim::TemperatureWord, 0x6ABC);
  std::vector<uint8_t> config(sim::UsbWatchdogPowerOnConfig.begin(), sim::UsbWatchdogPowerOnConfig.end());
  EXPECT_EQ(Read(Request(0xC0, 0x40, 0, 0, 14)), config);
  // A configuration block the test treats as one a library might write; it is used below as a
  // write-back.
  const std::vector<uint8_t> library{14, 1, 0xFF, 10, 0, 1, 1, 1, 0, 1, 0xFF, 0, 0, 0};
  // Bytes 1 to 12 must all differ from the power-on block, or writing this block back would leave
  // some of them looking unchanged.
  for (size_t i = 1; i < 13; ++i) EXPECT_NE(config[i], library[i]) << "a write-back of defaults must show, byte " << i;

  struct Step {
    ControlSetup setup;
    std::vector<uint8_t> data;
    bool ok;
    bool running, armed;
    uint16_t timeout;
    uint8_t status;
  } steps[] = {
      {WatchdogOut(7, 'T'), {}, true, false, false, 7, 0},
      {WatchdogOut(0, 'i'), {}, true, false, true, 7, 2},
      {WatchdogOut(0, 'R'), {}, true, true, true, 7, 3},
      {WatchdogOut(0, 'P'), {}, true, true, true, 7, 3},
      {WatchdogOut(1, 'P'), {}, false, true, true, 7, 3},
      {WatchdogOut(0, 'D'), {}, true, false, true, 7, 2},
      {Request(0x40, 0x40, 0, 'D', 1), {0}, false, false, true, 7, 2},
      {WatchdogOut(0, 'Q'), {}, false, false, true, 7, 2},
      {WatchdogOut(2, 1), {}, false, false, true, 7, 2},  // enable is 0 or 1
      {Request(0x40, 0x40, 0, 0, 15), std::vector<uint8_t>(15, 1), false, false, true, 7, 2},
      {Request(0x40, 0x40, 0, 0, 0), {}, false, false, true, 7, 2},
      {Request(0x40, 0x40, 1, 0, 14), library, false, false, true, 7, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "wValue " << s.setup.wValue << " wIndex 0x" << std::hex << s.setup.wIndex);
    EXPECT_EQ(client_.Control(s.setup, s.data).result.ok, s.ok);
    const sim::UsbWatchdogState w = card_.Watchdog();
    EXPECT_EQ(w.running, s.running);
    EXPECT_EQ(w.armed, s.armed);
    EXPECT_EQ(w.timeoutSeconds, s.timeout);
    EXPECT_EQ(w.status, s.status);
  }
  EXPECT_EQ(card_.Watchdog().config, sim::UsbWatchdogPowerOnConfig) << "refused writes change nothing";

  // The status record: the block, a zero, the temperature word, the status.
  std::vector<uint8_t> status = config;
  // The record is the 14-byte block, a zero, the temperature word 0x6ABC little-endian, status 2
  // (armed, stopped) and five zeros: 23 bytes, the length kWatchdogStatus asks for.
  status.insert(status.end(), {0, 0xBC, 0x6A, 2, 0, 0, 0, 0, 0});
  EXPECT_EQ(Read(kWatchdogStatus), status);

  // A write covers the block from its start, as far as it goes.
  const std::vector<uint8_t> head{9, 8, 7, 6, 5, 4};
  Send(Request(0x40, 0x40, 0, 0, 6), head);
  std::array<uint8_t, 14> written = sim::UsbWatchdogPowerOnConfig;
  std::copy(head.begin(), head.end(), written.begin());
  EXPECT_EQ(card_.Watchdog().config, written);
  Send(Request(0x40, 0x40, 0, 0, 14), library);
  EXPECT_EQ(Read(Request(0xC0, 0x40, 0, 0, 14)), library);

  struct Speaker {
    uint16_t wValue, wIndex;
    sim::UsbSpeaker speaker;
  } speakers[] = {{440, 0x8001, {true, 440}}, {0, 0x8000, {false, 0}}, {65279, 0x8001, {true, 65279}},
                  {0, 0x8001, {false, 0}}};
  for (const Speaker& s : speakers) {
    Send(WatchdogOut(s.wValue, s.wIndex));
    EXPECT_EQ(card_.Speaker(), s.speaker) << s.wValue << " at 0x" << std::hex << s.wIndex;
  }
}

// What the watchdog does on the clock, from a start with a 5-second timeout
// and a 2-second reset duration (the power-on configuration).
TEST_F(UsbBoardTest, WatchdogExpiresOnTheClockUnlessPettedAndArmingDelaysTheReset) {
  using Kind = UsbWatchdogEvent::Kind;
  enum class Then { Nothing, Pet, Stop };
  struct Case {
    const char* name;
    bool armed;
    uint8_t resetSeconds;
    Then inGrace;  // what the host does 1 s after the first expiry
    std::vector<std::pair<Kind, int64_t>> events;  // kind, seconds after the start
    size_t packets;
  } cases[] = {
      {"not armed: reset at once", false, 2, Then::Nothing, {{Kind::Fired, 5}, {Kind::MachineReset, 5}}, 1},
      {"no reset for a duration of 0", false, 0, Then::Nothing, {{Kind::Fired, 5}}, 1},
      {"armed, nobody reacts", true, 2, Then::Nothing,
       {{Kind::Fired, 5}, {Kind::Fired, 10}, {Kind::MachineReset, 10}}, 2},
      {"armed, then stopped", true, 2, Then::Stop, {{Kind::Fired, 5}}, 1},
      {"armed, then petted", true, 2, Then::Pet, {{Kind::Fired, 5}, {Kind::Fired, 11}, {Kind::MachineReset, 11}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbBus::Reset();
    auto& card = UsbBus::Add({});
    UsbClient client(card);
    auto send = [&](const ControlSetup& s, std::vector<uint8_t> data = {}) {
      EXPECT_TRUE(client.Control(s, std::move(data)).result.ok);
    };
    std::vector<uint8_t> config(sim::UsbWatchdogPowerOnConfig.begin(), sim::UsbWatchdogPowerOnConfig.end());
    // Byte 5 of the block is the reset duration used by this case.
    config[5] = c.resetSeconds;
    send(Request(0x40, 0x40, 0, 0, 14), config);
    send(WatchdogOut(5, 'T'));
    if (c.armed) send(WatchdogOut(0, 'i'));
    const int64_t start = simclock::Now();
    send(WatchdogOut(0, 'R'));
    // Petted within its timeout, it stays quiet.
    for (int i = 0; i < 3; ++i) {
      // Each pet comes one tick before the 5 s timeout. After three pets, petted = 15 s - 3 ticks
      // from the start.
      simclock::Advance(5 * kSecond - 1);
      send(WatchdogOut(0, 'P'));
    }
    EXPECT_TRUE(card.WatchdogEvents().empty());
    const int64_t petted = simclock::Now() - start;
    simclock::Advance(5 * kSecond - 1);
    EXPECT_TRUE(card.WatchdogEvents().empty());
    simclock::Advance(1);
    ASSERT_EQ(card.QueuedPackets(0x82), 1u);
    const UsbReply event = client.Bulk(0x82, 5);
    // The card was added at start with no clock advance since, so its timestamp counts from start.
    // (20 s - 3 ticks) / kMs truncates to 19999 ms.
    const uint16_t ms = static_cast<uint16_t>((petted + 5 * kSecond) / kMs);
    // The 5-byte event packet holds 7 if armed and 5 if not, then the expiry time in milliseconds,
    // little-endian.
    EXPECT_EQ(event.data, (std::vector<uint8_t>{5, static_cast<uint8_t>(c.armed ? 7 : 5), static_cast<uint8_t>(ms),
                                                static_cast<uint8_t>(ms >> 8), 0}));
    simclock::Advance(kSecond);
    if (c.inGrace == Then::Pet) send(WatchdogOut(0, 'P'));
    if (c.inGrace == Then::Stop) send(WatchdogOut(0, 'D'));
    simclock::Advance(20 * kSecond);

    std::vector<UsbWatchdogEvent> expected;
    for (const auto& [kind, seconds] : c.events)
      expected.push_back({kind, start + petted + seconds * kSecond, kind == Kind::MachineReset ? c.resetSeconds : uint8_t{0}});
    EXPECT_EQ(card.WatchdogEvents(), expected);
    // One packet was already taken from 0x82 above, so it is counted back in. An armed watchdog
    // sends a second packet at its second expiry.
    EXPECT_EQ(card.QueuedPackets(0x82) + 1, c.packets);
    EXPECT_FALSE(card.Watchdog().running);
    EXPECT_FALSE(card.Watchdog().armed) << "an expiry uses the arming up";
    EXPECT_EQ(card.Watchdog().status & 4, 4) << "fired";
  }
}

TEST_F(UsbBoardTest, TimeoutChangesRestartTheCountdownAndZeroNeverExpires) {
  // A timeout change mid-run restarts the count: 9 s into 10 s, the timeout is set to 0, and no
  // event follows for an hour.
  Send(WatchdogOut(10, 'T'));
  Send(WatchdogOut(0, 'R'));
  simclock::Advance(9 * kSecond);
  Send(WatchdogOut(0, 'T'));
  simclock::Advance(3600 * kSecond);
  EXPECT_TRUE(card_.WatchdogEvents().empty());
  // With a 2 s timeout, the expiry lands exactly 2 s after this request and not a tick before. The
  // unarmed watchdog then fires and, with the power-on 2 s reset duration, resets the machine.
  Send(WatchdogOut(2, 'T'));
  simclock::Advance(2 * kSecond - 1);
  EXPECT_TRUE(card_.WatchdogEvents().empty());
  simclock::Advance(1);
  EXPECT_EQ(card_.WatchdogEvents().size(), 2u) << "fired and reset the machine";
  // A new start clears "fired".
  Send(WatchdogOut(0, 'R'));
  // Status 1: running, with the fired bit (4) cleared and not armed.
  EXPECT_EQ(card_.Watchdog().status, 1);
}

// ---- threads --------------------------------------------------------------------------

// Inputs change on one thread while the clock steps on a second, a third
// reads the status record, and two more take the change-of-state packets:
// every change is sent once, numbered and stamped in the order it was made.
TEST_F(UsbBoardTest, ChangesFromOneThreadReachTwoWaitersOnceAndInOrder) {
  constexpr unsigned kChanges = 400;
  struct Got {
    uint16_t sequence;
    uint16_t timestamp;
    uint8_t inputs;
  };
  std::vector<Got> got[2];
  std::vector<testsupport::Thread> waiters;
  for (auto& mine : got) {
    waiters.emplace_back([this, &mine] {
      UsbClient own(card_);
      for (;;) {
        const UsbReply r = own.Bulk(0x88, 512);
        if (!r.result.ok) break;
        ASSERT_EQ(r.data.size(), 27u);
        // The packet's sequence is at bytes 22–23, its timestamp at 2–3 and its inputs at byte 6.
        mine.push_back({static_cast<uint16_t>(r.data[22] | r.data[23] << 8),
                        static_cast<uint16_t>(r.data[2] | r.data[3] << 8), r.data[6]});
      }
    });
  }
  std::atomic<bool> done{false};
  testsupport::Thread clock([&] {
    while (!done) simclock::Advance(kMs / 100);
  });
  testsupport::Thread reader([&] {
    UsbClient own(card_);
    while (!done) EXPECT_TRUE(own.Control(StatusRead(kRead, 9)).result.ok);
  });
  // Each change flips input 0, starting at 1, and the power-up debounce is 0, so every one is
  // taken at once. Change i therefore has sequence i, with inputs 1 when i is even.
  for (unsigned i = 0; i < kChanges; ++i) card_.SetInputs(static_cast<uint8_t>(i % 2 == 0 ? 0x01 : 0x00));
  done = true;
  clock.join();
  reader.join();
  // Both waiters are pending again only once every queued packet has been taken. The Abort then
  // fails their pending reads, which ends their loops.
  card_.AwaitPendingTransfers(0x88, 2);
  EXPECT_EQ(card_.QueuedPackets(0x88), 0u);
  EXPECT_TRUE(client_.Abort(0x88).ok);
  for (auto& t : waiters) t.join();

  std::set<uint16_t> sequences;
  for (const auto& mine : got) {
    for (size_t i = 0; i < mine.size(); ++i) {
      sequences.insert(mine[i].sequence);
      EXPECT_EQ(mine[i].inputs, mine[i].sequence % 2 == 0 ? 1 : 0) << "packet " << mine[i].sequence;
      if (i > 0) {
        EXPECT_GT(mine[i].sequence, mine[i - 1].sequence);
        EXPECT_GE(mine[i].timestamp, mine[i - 1].timestamp);
      }
    }
  }
  // Together with the distinct count and the largest sequence being 399, this checks that the
  // sequences 0 to 399 each arrived exactly once, split between the two waiters.
  EXPECT_EQ(got[0].size() + got[1].size(), kChanges) << "a packet lost or sent twice";
  EXPECT_EQ(sequences.size(), kChanges);
  EXPECT_EQ(*sequences.rbegin(), kChanges - 1);
}

}  // namespace
