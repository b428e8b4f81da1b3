// The sensor and analog exports and the speaker: the automatic enable of a
// card's analog inputs, the block's conversions, and the exact requests.
#include <functional>
#include <string>
#include <vector>

#include "tests/support/OstrixLib.h"

namespace {

using namespace ostrixtest;

// Vendor OUT request 0x40 with value 1, index 1 and no data, sent before a reading when the card's
// analog inputs are not yet on.
const Sent AutoEnable = Control(0x40, 0x40, 1, 1, 0);
// Vendor IN request 0x10 for 21 bytes; each analog read sends one.
const Sent AnalogRead = Control(0xC0, 0x10, 0, 0, 21);

class Sensors : public OstrixTest {
 protected:
  // Clearing the log after start-up leaves SentTo with only the test's own requests.
  sim::UsbCard& LoadCard() {
    sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
    card.ClearLog();
    return card;
  }
};

TEST_F(Sensors, FailedAutomaticEnableIsSentAgainUntilItSucceeds) {
  sim::UsbCard& card = LoadCard();
  // Values[1] reads -6 for word 0 and 56.5 for word 32768.
  card.SetAnalogWord(sim::HumidityWord, 32768);
  // Only the first enable fails (nth 1), so the next reading's enable succeeds.
  card.AddFault({.bmRequestType = 0x40, .bRequest = 0x40, .wIndex = 1, .nth = 1});
  TAnalogBlock block{};
  EXPECT_EQ(lib.AI_ReadAll(0, &block), 0u);
  EXPECT_EQ(block.Values[1], 56.5);
  EXPECT_FALSE(card.AnalogInputsEnabled());
  EXPECT_EQ(lib.VBAI_ReadAll(0, &block), 0u);
  EXPECT_TRUE(card.AnalogInputsEnabled());
  EXPECT_EQ(lib.AI_ReadAll(0, &block), 0u);
  // The second reading resends the enable because the first failed. The third sends none because
  // the second succeeded.
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{AutoEnable, AnalogRead, AutoEnable, AnalogRead, AnalogRead}));
}

TEST_F(Sensors, AfterDisableNoReadingEnablesAgain) {
  sim::UsbCard& card = LoadCard();
  TAnalogBlock block{};
  ASSERT_EQ(lib.AI_ReadAll(0, &block), 0u);
  EXPECT_EQ(lib.AI_Disable(0), 0u);
  EXPECT_FALSE(card.AnalogInputsEnabled());
  EXPECT_EQ(lib.AI_ReadAll(0, &block), 0u);
  EXPECT_FALSE(card.AnalogInputsEnabled());
  EXPECT_EQ(lib.VBAI_Enable(0), 0u);
  EXPECT_TRUE(card.AnalogInputsEnabled());
  EXPECT_EQ(lib.AI_Enable(5), 2u);
  // Card 5 is refused with 2 and nothing is sent. -3 reaches card 0: the last request listed below
  // is its disable.
  EXPECT_EQ(lib.AI_Disable(-3), 0u);
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{AutoEnable, AnalogRead, Control(0x40, 0x40, 0, 0xFF01, 0), AnalogRead,
                                             Control(0x40, 0x40, 1, 0xFF01, 0), Control(0x40, 0x40, 0, 0xFF01, 0)}));
}

TEST_F(Sensors, ZeroWordsAndTheSingleValues) {
  sim::UsbCard& card = LoadCard();
  for (unsigned w = 0; w < sim::AnalogWordCount; ++w) card.SetAnalogWord(w, 0);
  TAnalogBlock block;
  for (double& v : block.Values) v = 9;
  ASSERT_EQ(lib.AI_ReadAll(0, &block), 0u);
  // With all words 0, Values[0] is -46.85, Values[1] is -6, and the four analog inputs in
  // Values[2] to [5] are 0.
  const double zeros[6] = {-46.85, -6, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(block.Values[i], zeros[i]) << i;

  card.SetAnalogWord(sim::HumidityWord, 32768);
  // Analog input 3 lands in Values[5], which index 5 reads below.
  card.SetAnalogWord(sim::AnalogInputWord0 + 3, 65535);
  ASSERT_EQ(lib.AI_ReadAll(0, &block), 0u);
  card.ClearLog();
  double value = 0;
  EXPECT_EQ(lib.AI_Read1(0, 1, &value), 0u);
  EXPECT_EQ(value, 56.5);
  // Only the index's low byte counts, through both forms.
  EXPECT_EQ(lib.VBAI_Read1(0, 0x105, &value), 0u);
  EXPECT_EQ(value, block.Values[5]);
  EXPECT_EQ(lib.AI_Read1(0, 0x100, &value), 0u);
  EXPECT_EQ(value, -46.85);
  // Each single read sends a full block read and picks its value from it.
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{AnalogRead, AnalogRead, AnalogRead}));

  // An index of 6 or more clears the value and sends nothing, whatever the
  // card number.
  for (int32_t cardNum : {0, 5}) {
    value = 3;
    // 1413 comes before the card check: card 5 also answers 1413, not 2.
    EXPECT_EQ(lib.AI_Read1(cardNum, 6, &value), 1413u);
    EXPECT_EQ(value, 0.0);
  }
  EXPECT_EQ(lib.AI_Read1(5, 0, &value), 2u);
  EXPECT_EQ(SentTo(card).size(), 3u);
}

// A failed or short reading answers 13 and leaves six zeros; a bad card
// number leaves the block alone.
TEST_F(Sensors, FailedReadingsAnswer13) {
  sim::UsbCard& card = LoadCard();
  const struct {
    std::string what;
    sim::UsbFault fault;
  } cases[] = {
      {"failed", {.bmRequestType = 0xC0, .bRequest = 0x10, .error = ERROR_IO_DEVICE}},
      {"20 bytes",
       {.bmRequestType = 0xC0, .bRequest = 0x10, .action = sim::UsbFault::Action::ShortReply, .bytes = 38 + 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault stays until ClearFaults, so both AI_ReadAll and AI_Read1 meet it. The short case
    // gives 38 header bytes plus 20 of the 21 data bytes asked for.
    card.AddFault(c.fault);
    TAnalogBlock block;
    for (double& v : block.Values) v = 9;
    EXPECT_EQ(lib.AI_ReadAll(0, &block), 13u);
    for (double v : block.Values) EXPECT_EQ(v, 0.0);
    double value = 3;
    EXPECT_EQ(lib.AI_Read1(0, 2, &value), 13u);
    EXPECT_EQ(value, 0.0);
    card.ClearFaults();
  }
  TAnalogBlock block;
  for (double& v : block.Values) v = 9;
  // A bad card number answers 2 and the prefilled 9s stay.
  EXPECT_EQ(lib.AI_ReadAll(5, &block), 2u);
  for (double v : block.Values) EXPECT_EQ(v, 9.0);
}

TEST_F(Sensors, SpeakerFrequencies) {
  sim::UsbCard& card = LoadCard();
  const struct {
    std::string what;
    std::function<TResultCode()> call;
    TResultCode result;
    std::vector<Sent> sent;
    sim::UsbSpeaker speaker;
  } cases[] = {
      {"65279", [&] { return lib.Speaker_SetFreq(0, 65279); }, 0, {Control(0x40, 0x40, 65279, 0x8001, 0)}, {true, 65279}},
      {"0 turns it off", [&] { return lib.VBSpeaker_SetFreq(0, 0); }, 0, {Control(0x40, 0x40, 0, 0x8000, 0)}, {false, 0}},
      {"440", [&] { return lib.Speaker_SetFreq(-2, 440); }, 0, {Control(0x40, 0x40, 440, 0x8001, 0)}, {true, 440}},
      {"65280, bad card", [&] { return lib.Speaker_SetFreq(5, 65280); }, 87, {}, {true, 440}},
      {"-1, bad card", [&] { return lib.Speaker_SetFreq(5, -1); }, 87, {}, {true, 440}},
      {"bad card", [&] { return lib.Speaker_SetFreq(5, 1); }, 2, {}, {true, 440}},
  };
  // The speaker's state carries over between cases. Each refused call must leave the 440 set by
  // the third case, and 87 for card 5 shows the frequency is checked first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    card.ClearLog();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(SentTo(card), c.sent);
    EXPECT_EQ(card.Speaker(), c.speaker);
  }
}

}  // namespace
