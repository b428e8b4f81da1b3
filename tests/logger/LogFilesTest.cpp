// Log file names and the two formats a buffer becomes file content in.
#include "logger/LogFiles.h"

#include "tests/logger/LogTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace logger {

// Starts a formatter at a row number far into a run.
class TLogFormatterTestAccess {
 public:
  // Writes the formatter's RowNo_ member directly, so a test can start numbering near 2^32 without
  // formatting billions of rows first.
  static void SeedRowNo(TLogFormatter& Formatter, uint64_t RowNo) { Formatter.RowNo_ = RowNo; }
};

}  // namespace logger

namespace {

using logger::TLogFormat;
using logger::TLogFormatter;
using loggertest::Bytes;
using loggertest::Invalid;
using loggertest::Sample;

TEST(LogFileName, NamedAfterTheLocalTimeAndTheSettings) {
  const logger::TLocalTime time{2024, 1, 31, 23, 59, 59};
  // The name is the date as yyyyMMdd, an underscore, the time as HHmmss, a space, the suffix
  // unchanged, a space, then "All.csv" for CSV or "Raw.bin" for raw.
  EXPECT_EQ(logger::LogFileName(time, "62500 Hz @ 1", TLogFormat::AllChannelsCsv), "20240131_235959 62500 Hz @ 1 All.csv");
  EXPECT_EQ(logger::LogFileName(time, "62500 Hz @ 1D", TLogFormat::Raw), "20240131_235959 62500 Hz @ 1D Raw.bin");
  // Year 987 comes out zero-padded as "0987", and the suffix's comma is kept as given.
  const logger::TLocalTime early{987, 2, 3, 4, 5, 6};
  EXPECT_EQ(logger::LogFileName(early, "0,5 Hz @ 6", TLogFormat::Raw), "09870203_040506 0,5 Hz @ 6 Raw.bin");
}

TEST(LogFormatter, CsvHeaderNamesTheRowAndSixteenColumns) {
  EXPECT_EQ(TLogFormatter(TLogFormat::AllChannelsCsv).Header(),
            "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\",\"Ch8\",\"Ch9\","
            "\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"\r\n");
  // Raw has no header, so a raw file holds only the transferred bytes.
  EXPECT_EQ(TLogFormatter(TLogFormat::Raw).Header(), "");
}

TEST(LogFormatter, WorkedExampleByteForByte) {
  TLogFormatter csv(TLogFormat::AllChannelsCsv);
  // Column is tag plus 8 on odd stream positions: positions 0-3 fill columns 0, 8, 1, 9;
  // Sample(0,101) at position 4 finds column 0 taken and starts row 1; the invalid word closes
  // that row and takes row 2, its low 31 bits in hex; Sample(2,-32768) at even position 6 lands in
  // column 2 of row 3.
  const auto bytes = Bytes({Sample(0, 100), Sample(0, -5), Sample(1, 7), Sample(1, 3), Sample(0, 101),
                            Invalid(0x1F2A3), Sample(2, -32768)});
  std::string out;
  csv.Format(bytes.data(), bytes.size(), out);
  EXPECT_EQ(out,
            "0,100,7,,,,,,,-5,3,,,,,,\r\n"
            "1,101,,,,,,,,,,,,,,,\r\n"
            "2,INVALID,1F2A3\r\n"
            "3,,,-32768,,,,,,,,,,,,,\r\n");
}

// A data line: the row number, then the cells given as (column, count).
std::string Row(uint64_t RowNo, const std::vector<std::pair<int, int>>& Cells) {
  // Cells never given stay empty, so every line has exactly sixteen commas after the row number.
  std::string cells[16];
  for (const auto& [column, count] : Cells) cells[column] = std::to_string(count);
  std::string line = std::to_string(RowNo);
  for (const std::string& cell : cells) line += "," + cell;
  return line + "\r\n";
}

struct CsvCase {
  const char* Name;
  std::vector<std::vector<uint8_t>> Buffers;
  std::string Expected;  // the content of all buffers, in order
};

// Tags 0,0,1,1,...,7,7 with counts 0, 1, 2, ...: count 2t lands in column t
// and 2t+1 in column t+8.
std::vector<uint32_t> Scans(int Words) {
  std::vector<uint32_t> words;
  // For example i = 5 gives tag 2 at an odd position, so count 5 lands in column 10.
  for (int i = 0; i < Words; ++i) words.push_back(Sample(static_cast<uint32_t>(i % 16 / 2), i));
  return words;
}

std::vector<uint8_t> WithTrailingBytes(std::vector<uint8_t> Buffer, int Extra) {
  // The 0xFF bytes make the length no multiple of 4; the case expects them dropped, not joined to
  // the next buffer's bytes.
  for (int i = 0; i < Extra; ++i) Buffer.push_back(0xFF);
  return Buffer;
}

// Each buffer end closes the open row, while positions, counting invalid words too, run on across
// buffers. In "FullRow...", 35 words give two full rows and a third holding counts 32, 33, 34 in
// columns 0, 8, 1.
const CsvCase kCsvCases[] = {
    {"FullRowPerSixteenWordsThenPartialRow",
     {Bytes(Scans(35))},
     "0,0,2,4,6,8,10,12,14,1,3,5,7,9,11,13,15\r\n"
     "1,16,18,20,22,24,26,28,30,17,19,21,23,25,27,29,31\r\n" +
         Row(2, {{0, 32}, {8, 33}, {1, 34}})},
    {"FilledColumnStartsANewRow",
     {Bytes({Sample(3, 1), Sample(0, 2), Sample(3, 5)})},
     Row(0, {{3, 1}, {8, 2}}) + Row(1, {{3, 5}})},
    {"InvalidFlushesAndRowNumbersRunAcrossBuffers",
     {Bytes({Sample(0, 1), Sample(0, 2), Invalid(0)}), Bytes({Sample(0, 3), Sample(5, 4)}),
      Bytes({Invalid(0x7FFFFFFF)})},
     Row(0, {{0, 1}, {8, 2}}) + "1,INVALID,0\r\n" + Row(2, {{8, 3}, {5, 4}}) + "3,INVALID,7FFFFFFF\r\n"},
    {"NoSampleAlone", {Bytes({Invalid(0)})}, "0,INVALID,0\r\n"},
    {"TrailingBytesAreNoWord",
     {WithTrailingBytes(Bytes({Sample(1, -1)}), 3), WithTrailingBytes(Bytes({Sample(2, 9)}), 1)},
     Row(0, {{1, -1}}) + Row(1, {{10, 9}})},
    // Positions count over the stream: after three words the next buffer
    // starts at an odd position, so the sequencers keep their columns.
    {"OddLengthBufferKeepsColumns",
     {Bytes({Sample(0, 1), Sample(0, 2), Sample(1, 3)}), Bytes({Sample(1, 4), Sample(0, 5), Sample(0, 6)})},
     Row(0, {{0, 1}, {8, 2}, {1, 3}}) + Row(1, {{9, 4}}) + Row(2, {{0, 5}, {8, 6}})},
    // A scan cut by the buffer end: its tail gets a row of its own and the
    // next scan starts a fresh one.
    {"ScanSplitByBufferEndStaysApart",
     {Bytes({Sample(0, 1), Sample(0, 2), Sample(1, 3), Sample(1, 4), Sample(2, 5)}),
      Bytes({Sample(2, 6), Sample(0, 7), Sample(0, 8)})},
     Row(0, {{0, 1}, {8, 2}, {1, 3}, {9, 4}, {2, 5}}) + Row(1, {{10, 6}}) + Row(2, {{0, 7}, {8, 8}})},
    {"ScanSplitByInvalidStaysApart",
     {Bytes({Sample(0, 1), Sample(0, 2), Sample(1, 3), Sample(1, 4), Invalid(5), Sample(2, 6), Sample(3, 7),
             Sample(3, 8), Sample(0, 9), Sample(0, 10)})},
     Row(0, {{0, 1}, {8, 2}, {1, 3}, {9, 4}}) + "1,INVALID,5\r\n" + Row(2, {{10, 6}, {3, 7}, {11, 8}}) +
         Row(3, {{0, 9}, {8, 10}})},
    {"EmptyBufferAddsNothing",
     {Bytes({Sample(0, 1)}), {}, Bytes({Sample(0, 2)})},
     Row(0, {{0, 1}}) + Row(1, {{8, 2}})},
    // Bits 16-19 and 23-30 are not written.
    {"OnlyTagAndCountAreRead",
     {Bytes({Sample(0, 7) | 0x7F8F0000u, Sample(4, -2) | 0x000F0000u})},
     Row(0, {{0, 7}, {12, -2}})},
};

// Lets a failing case show its name rather than the struct's bytes.
void PrintTo(const CsvCase& Case, std::ostream* Out) { *Out << Case.Name; }

class CsvFormat : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvFormat, DecodesTheStream) {
  // One formatter for all buffers, so row numbers and stream positions carry from one Format call
  // to the next.
  TLogFormatter csv(TLogFormat::AllChannelsCsv);
  std::string all;
  for (const auto& buffer : GetParam().Buffers) {
    std::string out;
    csv.Format(buffer.data(), buffer.size(), out);
    all += out;
  }
  EXPECT_EQ(all, GetParam().Expected);
}

// The case's Name becomes the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(LogFormatter, CsvFormat, ::testing::ValuesIn(kCsvCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(LogFormatter, FormatAppendsToWhatTheStringHolds) {
  TLogFormatter csv(TLogFormat::AllChannelsCsv);
  const auto bytes = Bytes({Sample(0, 1)});
  // Format adds to the string's end and leaves "kept" in place.
  std::string out = "kept";
  csv.Format(bytes.data(), bytes.size(), out);
  EXPECT_EQ(out, "kept" + Row(0, {{0, 1}}));
}

TEST(LogFormatter, RowNumbersGoPastThirtyTwoBits) {
  TLogFormatter csv(TLogFormat::AllChannelsCsv);
  // Seeded at 0xFFFFFFFF, the three rows number 4294967295 to 4294967297, so the row counter is
  // wider than 32 bits.
  logger::TLogFormatterTestAccess::SeedRowNo(csv, 0xFFFFFFFFu);
  // The invalid word closes the first row, and the sample after it starts a fresh row.
  const auto bytes = Bytes({Sample(0, 1), Invalid(2), Sample(0, 3)});
  std::string out;
  csv.Format(bytes.data(), bytes.size(), out);
  EXPECT_EQ(out, Row(4294967295u, {{0, 1}}) + "4294967296,INVALID,2\r\n" + Row(4294967297u, {{0, 3}}));
}

TEST(LogFormatter, RawKeepsEveryTransferredByte) {
  TLogFormatter raw(TLogFormat::Raw);
  const std::vector<uint8_t> first = {0x00, 0x80, 0xFF, 0x01, 0x02, 0x03, 0x04};  // not a whole number of words
  const std::vector<uint8_t> second = {'\r', '\n', 0x00};
  std::string out;
  raw.Format(first.data(), first.size(), out);
  // A null pointer with zero bytes adds nothing.
  raw.Format(nullptr, 0, out);
  raw.Format(second.data(), second.size(), out);
  // Built with an explicit length of 10, since the embedded NULs would otherwise end the string;
  // bytes, partial words and CR LF are all copied as they came.
  EXPECT_EQ(out, std::string("\x00\x80\xFF\x01\x02\x03\x04\r\n\x00", 10));
}

}  // namespace
