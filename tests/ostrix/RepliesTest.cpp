// Every reader of a card's reply takes its bytes from the right places, also
// when the reply runs on past its length byte: the card answers each IN
// request with bytes that are all different, so a reader that took a
// neighbour, the reply's last byte or a byte past its length shows.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/OstrixLib.h"

namespace {

using namespace ostrixtest;

// Adds nothing to its base; the test takes its one card from the base's LoadCard and checks every
// reader against replies the card is made to give.
class Replies : public OneCardOnVirtualClock {};

// `size` bytes, no two alike, led by the length byte `length`.
std::vector<uint8_t> Reply(uint8_t length, size_t size) {
  // Byte i is 0x41 + 5·i, wrapping past 0xFF. Because 5 is odd, no two of the first 256 values are
  // equal. Byte 0 is then overwritten with the length byte. For example, bytes 1, 2 and 3 are
  // 0x46, 0x4B and 0x50, and byte 6 is 0x5F.
  std::vector<uint8_t> reply(size);
  for (size_t i = 0; i < size; ++i) reply[i] = uint8_t(0x41 + 5 * i);
  reply[0] = length;
  return reply;
}

// Little-endian: the byte at `at` is the low half. For example, WordAt(Reply(4, 40), 2) is 0x4B |
// 0x50 << 8 = 0x504B.
uint16_t WordAt(const std::vector<uint8_t>& bytes, size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); }

// Comparing bit patterns lets a NaN match itself and tells 0.0 from -0.0, which == on doubles does
// not.
uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST_F(Replies, EveryReaderTakesItsBytesAndNothingPastTheLengthByte) {
  sim::UsbCard& card = LoadCard();
  // The readers take the analog words from the record at bytes 9 onward and the temperature word
  // from the status at bytes 15-16. Both lengths stop short of the 40 bytes given.
  const std::vector<uint8_t> record = Reply(27, 40);
  const std::vector<uint8_t> status = Reply(23, 40);

  // What the conversions make of the words in those replies, read the
  // ordinary way from a card that holds them.
  TAnalogBlock analog;
  // Word w comes from record bytes 9 + 2·w. The ordinary read of these words then gives the
  // doubles that the record's own reader must match.
  for (unsigned w = 0; w < sim::AnalogWordCount; ++w) card.SetAnalogWord(w, WordAt(record, 9 + 2 * w));
  ASSERT_EQ(lib.AI_ReadAll(0, &analog), 0u);
  double tempF = 0;
  card.SetAnalogWord(sim::TemperatureWord, WordAt(status, 15));
  ASSERT_EQ(lib.WDG_ReadTemp(0, &tempF), 0u);

  // Outputs shared by the cases' lambdas, which capture them by reference. The loop refills each
  // with a sentinel before every call.
  uint8_t byte = 0;
  int32_t bit = 0;
  uint8_t latch1 = 0, latch2 = 0;
  uint16_t timestamp = 0;
  uint32_t word = 0;
  double value = 0;
  TAnalogBlock block{};
  uint32_t size = 0;
  char name[32] = {};
  uint64_t serial = 0;
  uint8_t data[16] = {};
  const struct {
    std::string what;
    std::vector<uint8_t> reply;  // the card's whole answer, before wLength cuts it
    std::function<TResultCode()> call;
    TResultCode result;
    std::function<void()> check;
  } cases[] = {
      {"readback, length 2 in a reply of 12", {2, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB},
       [&] { return lib.DO_ReadbackAll(0, &byte); }, 0, [&] { EXPECT_EQ(byte, 0xB1); }},
      {"readback, length 5 in a reply of 8", {5, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7},
       [&] { return lib.DO_ReadbackAll(0, &byte); }, 0, [&] { EXPECT_EQ(byte, 0xD4); }},
      {"readback, length 1", {1, 0xE1, 0xE2}, [&] { return lib.DO_ReadbackAll(0, &byte); }, 0,
       [&] { EXPECT_EQ(byte, 1); }},
      {"readback, length 0", {0, 0xE1, 0xE2}, [&] { return lib.DO_ReadbackAll(0, &byte); }, 13,
       [&] { EXPECT_EQ(byte, 0); }},
      {"readback, length past the reply", {4, 0xE1, 0xE2}, [&] { return lib.DO_ReadbackAll(0, &byte); }, 13,
       [&] { EXPECT_EQ(byte, 0); }},
      {"readback, length byte alone", {1}, [&] { return lib.DO_ReadbackAll(0, &byte); }, 13,
       [&] { EXPECT_EQ(byte, 0); }},
      {"inputs, read", Reply(7, 40), [&] { return lib.DI_ReadAll(0, &byte); }, 0,
       [&] { EXPECT_EQ(byte, Reply(7, 40)[6]); }},
      {"inputs, peeked", Reply(7, 40), [&] { return lib.DI_PeekAll(0, &byte); }, 0,
       [&] { EXPECT_EQ(byte, Reply(7, 40)[6]); }},
      // Byte 6 is 0x5F: bits 0-4 and 6 set.
      {"input 6", Reply(7, 40), [&] { return lib.DI_Read1(0, 6, &bit); }, 0, [&] { EXPECT_EQ(bit, -1); }},
      {"input 5", Reply(7, 40), [&] { return lib.DI_Peek1(0, 5, &bit); }, 0, [&] { EXPECT_EQ(bit, 0); }},
      {"input 6, length byte short", Reply(6, 40), [&] { return lib.DI_Read1(0, 6, &bit); }, 13,
       [&] { EXPECT_EQ(bit, 0); }},
      {"latches", Reply(9, 40), [&] { return lib.DI_ReadLatched(0, &latch1, &latch2); }, 0,
       [&] {
         // With length 9, the two latches are bytes 7 and 8, the last two the length byte covers.
         EXPECT_EQ(latch1, Reply(9, 40)[7]);
         EXPECT_EQ(latch2, Reply(9, 40)[8]);
       }},
      {"timestamp", Reply(4, 40), [&] { return lib.DI_ReadTimestamp(0, &timestamp); }, 0,
       [&] { EXPECT_EQ(timestamp, WordAt(Reply(4, 40), 2)); }},
      {"analog block", record, [&] { return lib.AI_ReadAll(0, &block); }, 0,
       [&] {
         // Every value must match, bit for bit, what the ordinary read made of the same words.
         for (int i = 0; i < 6; ++i) EXPECT_EQ(Bits(block.Values[i]), Bits(analog.Values[i])) << "value " << i;
       }},
      {"analog input 3", record, [&] { return lib.AI_Read1(0, 5, &value); }, 0,
       [&] { EXPECT_EQ(Bits(value), Bits(analog.Values[5])); }},
      {"watchdog temperature", status, [&] { return lib.WDG_ReadTemp(0, &value); }, 0,
       [&] { EXPECT_EQ(Bits(value), Bits(tempF)); }},
      {"watchdog status", status, [&] { return lib.WDG_ReadStatus(0, &word); }, 0,
       [&] { EXPECT_EQ(word, status[17]); }},
      {"name: length 8 in a descriptor of 14",
       {8, 3, 'A', 0, 'B', 0, 'C', 0, 'X', 0, 'Y', 0, 'Z', 0},
       [&] {
         // Length 8 covers the descriptor's two header bytes and three UTF-16 units. Only "ABC" is
         // taken and X, Y, Z past it are not. The size goes in as 20 and must come back as 3.
         size = 20;
         return lib.QueryCardName(0, &size, name);
       },
       0,
       [&] {
         EXPECT_EQ(size, 3u);
         EXPECT_STREQ(name, "ABC");
       }},
      {"serial number", Reply(0x99, 12), [&] { return lib.QuerySerialNumber(0, &serial); }, 0,
       [&] {
         // Bytes 0 to 7 little-endian, so the length byte 0x99 becomes the serial's lowest byte.
         uint64_t expected = 0;
         for (int i = 7; i >= 0; --i) expected = expected << 8 | Reply(0x99, 12)[i];
         EXPECT_EQ(serial, expected);
       }},
      {"vendor read of 4", Reply(0x99, 12),
       [&] {
         // The generic read returns the raw reply from byte 0, including the length byte. It stops
         // at the 4 bytes asked for, so data[4] keeps its 0xEE fill.
         size = 4;
         return lib.GenericVendorRead(0, 0x10, 0, 1, &size, data);
       },
       0,
       [&] {
         EXPECT_EQ(size, 4u);
         EXPECT_EQ(std::vector<uint8_t>(data, data + 5), (std::vector<uint8_t>{0x99, 0x46, 0x4B, 0x50, 0xEE}));
       }},
      // The configuration block goes back as it came, but for byte 5.
      {"configuration block", Reply(14, 30),
       [&] {
         // The test expects 9000 to arrive as 9 in byte 5 of the block it writes back.
         value = 9000;
         return lib.WDG_SetResetDuration(0, &value);
       },
       0,
       [&] {
         // Only the first 14 bytes, as many as the length byte names, go back, not the 30 the card
         // sent.
         std::vector<uint8_t> block = Reply(14, 14);
         block[5] = 9;
         EXPECT_EQ(card.Log().back().data, block);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 0x77 and 7 differ from every expected value. A reader that skips an output on success, or
    // leaves it uncleared on failure (those cases expect 0), is seen.
    byte = latch1 = latch2 = 0x77;
    bit = 7;
    timestamp = 0x7777;
    word = 0x77;
    value = 7;
    // Without the fill, a name missing its terminator could pass EXPECT_STREQ on zeros left from
    // before.
    std::memset(name, 0x77, sizeof name);
    std::memset(data, 0xEE, sizeof data);
    // Vendor IN requests (0xC0) are answered with the case's whole reply. The request's wLength
    // may cut it.
    card.AddFault({.bmRequestType = 0xC0, .action = sim::UsbFault::Action::Reply, .reply = c.reply});
    // Clearing the log makes Log().back() in the configuration case this case's own write.
    card.ClearLog();
    EXPECT_EQ(c.call(), c.result);
    c.check();
    // Without this, the next case's fault would sit behind this one's.
    card.ClearFaults();
  }
}

}  // namespace
