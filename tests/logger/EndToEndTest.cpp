// Whole runs through the form's own Go and Stop on the simulated board's DMA
// stream, stepped on the virtual clock: under the counting pattern every
// word carries its place in the stream, so the file shows any buffer lost,
// doubled or out of order, and any sample in the wrong column. Then the ways
// a run ends early, seen from the form: the lines in order, no hang, nothing
// leaked.
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/logger/LogTestSupport.h"
#include "tests/logger/MainFormFixture.h"
#include "platform/rtl/FileStream.h"
#include "tests/support/TempDir.h"

namespace {

using namespace loggertest;
using logger::TLogFormat;
using EndToEnd = MainFormTest;

constexpr uint32_t kBufferBytes = 0xF00;  // TransferSize as Go sets it
constexpr uint32_t kBufferWords = kBufferBytes / 4;
// The default rate, 62500 Hz, is the board's 10 MHz clock divided by 160.
constexpr int64_t kTicksPerScan = 160;
// Enough buffers for the 16-bit counts to wrap on every channel count.
constexpr uint32_t kBuffers = 70;

// The word at place Serial of a stream of Columns columns: the column's
// channel tag, range index 1 (the form's default range), the count.
uint32_t CountingWord(uint64_t Serial, uint32_t Columns) {
  const uint32_t column = uint32_t(Serial % Columns);
  return (column / 2) << 20 | 1u << 16 | uint16_t(Serial);
}

// The CSV rows of a counting stream of Buffers buffers: each row holds one
// scan, or the part of it that one buffer holds; the first sequencer's
// words go to columns 0-7, the second's to 8-15, each by its channel.
std::vector<std::string> ExpectedRows(uint32_t Columns, uint32_t Buffers) {
  std::vector<std::string> rows;
  std::string cells[16];
  bool any = false;
  auto endRow = [&] {
    std::string row = std::to_string(rows.size());
    for (std::string& cell : cells) {
      row += ',' + cell;
      cell.clear();
    }
    rows.push_back(row);
    any = false;
  };
  for (uint64_t serial = 0; serial < uint64_t(Buffers) * kBufferWords; ++serial) {
    const uint32_t column = uint32_t(serial % Columns);
    if (column == 0 && any) endRow();
    cells[column / 2 + 8 * (column % 2)] = std::to_string(int16_t(uint16_t(serial)));
    any = true;
    if ((serial + 1) % kBufferWords == 0) endRow();
  }
  return rows;
}

std::vector<std::string> CsvLines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < Text.size()) {
    const size_t end = Text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(Text.substr(at));  // a last line without its CR LF
      break;
    }
    lines.push_back(Text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

logger::TLocalTime LocalTimeNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

class EndToEndRun : public MainFormTest {
 protected:
  // Opens the form on both kinds of board, each streaming the counting
  // pattern, and selects the board of the scheme (0: 16-bit, 1: 32-bit).
  sim::AnalogBoard& OpenOn(int Scheme) {
    auto boards = Open({Board16, Board32});
    for (sim::AnalogBoard* board : boards) board->SetDmaCountingPattern(true);
    buffersStreamed_ = 0;
    scansStreamed_ = 0;
    if (Scheme == 1) DeviceCombo()->setCurrentIndex(1);
    return *boards[size_t(Scheme)];
  }

  // Lets the board stream until Buffers more buffers of Columns-column scans
  // are complete, one buffer at a time, each once the reader has its four
  // reads queued again, so that every buffer meets a read and nothing is
  // dropped. Returns early when the reader has ended, and with a fatal
  // failure when the reader does not get there in time; the run is then left
  // to the fixture, whose form ends the reader (its queued reads cancelled
  // and their ends awaited) before anything else goes.
  void StreamBuffers(sim::AnalogBoard& Board, uint32_t Columns, uint32_t Buffers) {
    for (uint32_t i = 0; i < Buffers && !form->DataThread->IsDone(); ++i) {
      ++buffersStreamed_;
      const uint64_t words = uint64_t(buffersStreamed_) * kBufferWords;
      const uint64_t scans = (words + Columns - 1) / Columns;
      winsim::clock::Advance(int64_t(scans - scansStreamed_) * kTicksPerScan);
      scansStreamed_ = scans;
      ASSERT_NO_FATAL_FAILURE(testsupport::AwaitCondition(
          [&] { return form->DataThread->IsDone() || Board.PendingDmaReads() == 4u; }))
          << "buffer " << buffersStreamed_ << ": the reader never had its four reads queued again";
    }
  }

  // The one file in the run's directory: its name and content.
  std::pair<std::string, std::string> TheFile() const {
    const std::vector<std::string> files = Files();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    return {files[0], testsupport::ReadFile(files[0])};
  }

  void TearDown() override {
    rtl::TFileStream::FailWritesFrom(-1, 0);
    MainFormTest::TearDown();
  }

 private:
  uint32_t buffersStreamed_ = 0;
  uint64_t scansStreamed_ = 0;
};

// One whole run: a channel setting, a format and a register scheme.
struct StreamCase {
  uint32_t n;
  bool differential;
  TLogFormat format;
  int scheme;  // 0: the 16-bit map, 1: the 32-bit map
};

std::string NameOf(const StreamCase& c) {
  return std::to_string(c.n) + (c.differential ? "Differential" : "SingleEnded") +
         (c.format == TLogFormat::Raw ? "Raw" : "Csv") + (c.scheme ? "On32BitMap" : "On16BitMap");
}

void PrintTo(const StreamCase& c, std::ostream* out) { *out << NameOf(c); }

// Every channel setting in both formats on both schemes.
std::vector<StreamCase> StreamCases() {
  const struct {
    uint32_t n;
    bool differential;
  } settings[] = {{16, false}, {14, false}, {2, false}, {8, true}, {2, true}};
  std::vector<StreamCase> cases;
  for (int scheme = 0; scheme < 2; ++scheme)
    for (const auto& s : settings)
      for (TLogFormat format : {TLogFormat::Raw, TLogFormat::AllChannelsCsv})
        cases.push_back({s.n, s.differential, format, scheme});
  return cases;
}

class EveryBufferInOrderInBothFormats : public EndToEndRun, public ::testing::WithParamInterface<StreamCase> {};

// Raw and CSV, for each channel setting and on both schemes: the file holds
// every buffer the board delivered, in order, once, decoded to the right
// columns, and is named after the time of the run and its settings.
TEST_P(EveryBufferInOrderInBothFormats, OneRun) {
  const StreamCase& s = GetParam();
  const TLogFormat format = s.format;
  const bool raw = format == TLogFormat::Raw;
  sim::AnalogBoard& board = OpenOn(s.scheme);
  ChEdit()->setText(QString::number(s.n));
  DifferentialCheck()->setChecked(s.differential);
  Radio("LogFormatRadios", raw ? 0 : 1)->click();
  const logger::TLocalTime before = LocalTimeNow();
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  ASSERT_NO_FATAL_FAILURE(StreamBuffers(board, s.n, kBuffers));
  Stop()->click();
  const logger::TLocalTime after = LocalTimeNow();
  ExpectStopped();
  EXPECT_EQ(board.DmaOverruns(), 0u);

  const auto [name, content] = TheFile();
  const std::string suffix = std::string("62500 Hz @ 1") + (s.differential ? "D" : "");
  EXPECT_GE(name, logger::LogFileName(before, suffix, format));
  EXPECT_LE(name, logger::LogFileName(after, suffix, format));
  EXPECT_EQ(name.size(), logger::LogFileName(before, suffix, format).size()) << name;

  if (raw) {
    ASSERT_EQ(content.size(), size_t(kBuffers) * kBufferBytes);
    for (uint64_t serial = 0; serial < content.size() / 4; ++serial) {
      uint32_t word;
      std::memcpy(&word, content.data() + serial * 4, 4);
      ASSERT_EQ(word, CountingWord(serial, s.n)) << "word " << serial;
    }
  } else {
    const std::vector<std::string> lines = CsvLines(content);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\",\"Ch8\","
                        "\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"");
    const std::vector<std::string> rows = ExpectedRows(s.n, kBuffers);
    ASSERT_EQ(lines.size(), rows.size() + 1);
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(lines[i + 1], rows[i]) << "row " << i;
    EXPECT_TRUE(content.ends_with("\r\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEndRun, EveryBufferInOrderInBothFormats, ::testing::ValuesIn(StreamCases()),
                         [](const auto& info) { return NameOf(info.param); });

// The seven words of a buffer worked through by hand, fed through a whole
// run, come out byte for byte as their CSV lines after the header. The rest
// of the buffer (a buffer is at least 256 bytes) is invalid words, each a
// line of its own, which also ends the seventh word's row.
TEST_F(EndToEndRun, FedWordsBecomeTheirCsvLines) {
  auto boards = Open({Board16});
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  std::vector<uint32_t> words{Sample(0, 100), Sample(0, -5),    Sample(1, 7),    Sample(1, 3),
                              Sample(0, 101), Invalid(0x1F2A3), Sample(2, -32768)};
  std::string expected =
      "0,100,7,,,,,,,-5,3,,,,,,\r\n"
      "1,101,,,,,,,,,,,,,,,\r\n"
      "2,INVALID,1F2A3\r\n"
      "3,,,-32768,,,,,,,,,,,,,\r\n";
  for (uint32_t row = 4; words.size() < kBufferWords; ++row) {
    words.push_back(Invalid(0));
    expected += std::to_string(row) + ",INVALID,0\r\n";
  }
  ASSERT_NO_FATAL_FAILURE(testsupport::AwaitCondition([&] { return boards[0]->PendingDmaReads() == 4u; }));
  boards[0]->FeedDma(words);
  ASSERT_NO_FATAL_FAILURE(testsupport::AwaitCondition([&] { return boards[0]->PendingDmaReads() == 4u; }));
  Stop()->click();
  ExpectStopped();
  const auto [name, content] = TheFile();
  EXPECT_TRUE(name.ends_with(" 62500 Hz @ 1 All.csv")) << name;
  const size_t header = content.find("\r\n") + 2;
  EXPECT_EQ(content.substr(header), expected);
}

// ---- Runs that end early -------------------------------------------------------

// A directory in which no file can be created, whoever runs the test (root
// writes anywhere else): the run's reader says so and queues no read, and
// Stop still ends the run.
TEST_F(EndToEndRun, ALogFileThatCannotBeCreated) {
  sim::AnalogBoard& board = OpenOn(0);
  const std::filesystem::path gone = std::filesystem::current_path() / "gone";
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  ASSERT_NO_FATAL_FAILURE(testsupport::AwaitCondition([&] { return form->DataThread->IsDone(); }));
  EXPECT_EQ(board.PendingDmaReads(), 0u);
  Stop()->click();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"DMADataSize = F00", "Start/Stop = FCEF/FCEE",
                                                  "Error 3 creating log file.", "Done."}));
  ExpectIdle();
  EXPECT_EQ(form->DataThread, nullptr);
  EXPECT_TRUE(Files().empty());
}

// A write that fails after the first buffers: the writer says so once, the
// reader ends with its error, the file keeps the buffers written before,
// and Stop then ends the run with its own line last.
TEST_F(EndToEndRun, AWriteThatFailsAfterSomeBuffers) {
  constexpr long kWritten = 3;
  sim::AnalogBoard& board = OpenOn(0);
  Radio("LogFormatRadios", 0)->click();
  rtl::TFileStream::FailWritesFrom(kWritten, 112);
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  // The reader learns of the failure at its next step; the board goes on
  // delivering until then.
  for (int i = 0; i < 1000 && !form->DataThread->IsDone(); ++i) ASSERT_NO_FATAL_FAILURE(StreamBuffers(board, 16, 1));
  rtl::TFileStream::FailWritesFrom(-1, 0);
  ASSERT_TRUE(form->DataThread->IsDone());
  Stop()->click();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"DMADataSize = F00", "Start/Stop = FCEF/FCEE",
                                                  "Error 112 writing log file.", "Worker thread exiting with 112.",
                                                  "Done."}));
  ExpectIdle();
  const auto [name, content] = TheFile();
  ASSERT_EQ(content.size(), size_t(kWritten) * kBufferBytes);
  for (uint64_t serial = 0; serial < content.size() / 4; ++serial) {
    uint32_t word;
    std::memcpy(&word, content.data() + serial * 4, 4);
    ASSERT_EQ(word, CountingWord(serial, 16)) << "word " << serial;
  }
}

// A driver that neither completes nor cancels its reads, even on the DMA
// stop: ending the run by Stop or by closing the window still returns, and
// no read's buffer goes before its read has ended (AddressSanitizer sees the
// driver's late answers otherwise).
TEST_F(EndToEndRun, ADriverThatNeverCompletesARead) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "closed" : "stopped");
    sim::AnalogBoard& board = OpenOn(0);
    board.AddFault({.code = DmaIn, .action = Action::Pend});
    Radio("LogFormatRadios", 0)->click();
    Go()->click();
    ASSERT_TRUE(Stop()->isEnabled());
    winsim::clock::AdvanceMicroseconds(100'000);
    if (byClose) {
      EXPECT_TRUE(window->close());
    } else {
      Stop()->click();
    }
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"DMADataSize = F00", "Start/Stop = FCEF/FCEE",
                                                    "Worker thread was stopped.", "Done."}));
    EXPECT_EQ(form->DataThread, nullptr);
    const auto [name, content] = TheFile();
    EXPECT_EQ(content, "");
    board.CompletePending();
    CloseAndCheck();
  }
}

// A DMA stop that fails leaves the reader running; closing the window then
// ends it without a hang, and the lines it posts on its way out are freed
// with the window.
TEST_F(EndToEndRun, ClosingAfterAFailedStop) {
  sim::AnalogBoard& board = OpenOn(0);
  Radio("LogFormatRadios", 0)->click();
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  ASSERT_NO_FATAL_FAILURE(StreamBuffers(board, 16, 2));
  board.AddFault({.code = Dma, .action = Action::Fail, .error = 31});
  Stop()->click();
  EXPECT_EQ(LogLines().back(), "Error 31 stopping.");
  ASSERT_NE(form->DataThread, nullptr);
  EXPECT_FALSE(form->DataThread->IsDone());
  EXPECT_TRUE(window->close());
  // What the program's exit does: the form goes first, then its window.
  form.reset();
  const auto [name, content] = TheFile();
  EXPECT_EQ(content.size(), 2u * kBufferBytes) << "the buffers delivered before the stop";
}

}  // namespace
