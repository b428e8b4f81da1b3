// The form's logic on the Qt window: the device list, the refused starts,
// the Go and Stop sequences with their exact requests on both register
// schemes, the failed stop, the differential check and the queue-depth halt.
#include <ostream>
#include <string>
#include <vector>

#include "tests/logger/MainFormFixture.h"

namespace {

using namespace loggertest;
using MainForm = MainFormTest;

TEST_F(MainForm, ListsTheBoardsAndReadsTheSelectedBoardsMapId) {
  auto boards = Open({Board16, Board32});
  ASSERT_EQ(DeviceCombo()->count(), 2);
  EXPECT_TRUE(DeviceCombo()->itemText(0).startsWith("[0] "));
  EXPECT_TRUE(DeviceCombo()->itemText(1).startsWith("[1] "));
  EXPECT_EQ(DeviceCombo()->currentIndex(), 0);
  EXPECT_EQ(form->BoardId, 0u) << "the 16-bit board's RegisterMapId";

  DeviceCombo()->setCurrentIndex(1);
  EXPECT_EQ(form->BoardId, 0x00010000u);
  EXPECT_EQ(SentTo(*boards[1]), (std::vector<Sent>{{R, 0x68, 4}}));
  EXPECT_EQ(SentTo(*boards[0]), std::vector<Sent>{});
}

TEST_F(MainForm, NoBoardRefusesAtTheDmaStop) {
  Open({});
  EXPECT_EQ(DeviceCombo()->count(), 0);
  EXPECT_EQ(form->BoardId, VEYRA_INVALID_REGISTER_VALUE);
  Go()->click();
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Error 1413 stopping."});
  EXPECT_EQ(window->RecordedErrors(), std::vector<std::string>{});
  EXPECT_EQ(form->DataThread, nullptr);
  ExpectIdle();
}

// A start refused by its settings: the box says why, the board has only been
// reset, and the form is idle again.
TEST_F(MainForm, RefusedStarts) {
  const struct {
    const char* channels;
    bool differential;
    const char* rate;
    const char* box;
  } cases[] = {
      {"15", false, "62500", "Can't acquire odd number of channels."},
      {"0", false, "62500", "Can't acquire 0 channels."},
      {"10", true, "62500", "Can't acquire 10 channels."},
      {"18", false, "62500", "Can't acquire 18 channels."},
      {"-2", false, "62500", "Can't acquire 4294967294 channels."},
      {"sixteen", false, "62500", "'sixteen' is not a valid integer value"},
      {"16", false, "fast", "'fast' is not a valid floating point value"},
      {"16", false, "", "'' is not a valid floating point value"},
  };
  auto boards = Open({Board16});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channels) + (c.differential ? " D" : "") + " at " + c.rate);
    boards[0]->ClearLog();
    ChEdit()->setText(c.channels);
    HzEdit()->setText(c.rate);
    DifferentialCheck()->setChecked(c.differential);
    Go()->click();
    EXPECT_EQ(window->RecordedErrors().back(), c.box);
    EXPECT_EQ(SentTo(*boards[0]), ResetOf(Board16));
    EXPECT_EQ(LogLines(), std::vector<std::string>{});
    ExpectIdle();
  }
  EXPECT_EQ(window->RecordedErrors().size(), std::size(cases));
}

// TransferSize read back out of bounds: the lines, and nothing programmed
// after the read.
TEST_F(MainForm, DmaDataSizeOutOfBounds) {
  const struct {
    uint32_t readBack;
    const char* first;
    const char* second;
  } cases[] = {
      {0xFF, "DMADataSize = FF", "DMADataSize is too small."},
      {0x100001, "DMADataSize = 100001", "DMADataSize is too large."},
      {0xAA55AA55, "DMADataSize = AA55AA55", "DMADataSize is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto boards = Open({Board16});
    boards[0]->AddFault({.code = R, .offset = 0x20, .action = Action::ValueOverride, .value = c.readBack});
    Go()->click();
    EXPECT_EQ(LogLines(), (std::vector<std::string>{c.first, c.second}));
    EXPECT_EQ(SentTo(*boards[0]),
              (std::vector<Sent>{{W, 0x00, 1, 0xFF}, {Dma}, {W, 0x00, 1, 0xFF}, {W, 0x20, 4, 0xF00}, {R, 0x20, 4}}));
    EXPECT_FALSE(boards[0]->DmaRunning());
    ExpectIdle();
    CloseAndCheck();
  }
}

// A range or rate that Veyra refuses ends the start before the DMA start.
TEST_F(MainForm, RangeOrRateRefusedByVeyra) {
  {
    auto boards = Open({Board16});
    boards[0]->AddFault({.code = W, .offset = 0x1C, .error = 31});
    Go()->click();
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"DMADataSize = F00", "Error 31 setting range."}));
    EXPECT_EQ(SentTo(*boards[0]).back(), (Sent{W, 0x1C, 4, 0x11111111}));
    EXPECT_FALSE(boards[0]->DmaRunning());
    ExpectIdle();
    CloseAndCheck();
  }
  auto boards = Open({Board16});
  HzEdit()->setText("-5");
  Go()->click();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"DMADataSize = F00", "Error 13 setting rate."}));
  EXPECT_EQ(SentTo(*boards[0]).back(), (Sent{W, 0x1C, 4, 0x11111111})) << "no rate written";
  EXPECT_FALSE(boards[0]->DmaRunning());
  ExpectIdle();
}

// One start and stop: a channel setting with its control word and line, on
// one register scheme.
struct ControlWordCase {
  uint32_t n;
  bool differential;
  uint16_t word;
  const char* line;
  int scheme;  // 0: the 16-bit map, 1: the 32-bit map
};

std::string NameOf(const ControlWordCase& c) {
  return std::to_string(c.n) + (c.differential ? "Differential" : "SingleEnded") +
         (c.scheme ? "On32BitMap" : "On16BitMap");
}

void PrintTo(const ControlWordCase& c, std::ostream* out) { *out << NameOf(c); }

std::vector<ControlWordCase> ControlWordCases() {
  const ControlWordCase settings[] = {
      {16, false, 0xFCEE, "Start/Stop = FCEF/FCEE", 0}, {8, false, 0xBCEE, "Start/Stop = BCEF/BCEE", 0},
      {2, false, 0x8CEE, "Start/Stop = 8CEF/8CEE", 0},  {8, true, 0xF4EE, "Start/Stop = F4EF/F4EE", 0},
      {2, true, 0x94EE, "Start/Stop = 94EF/94EE", 0},
  };
  std::vector<ControlWordCase> cases;
  for (int scheme = 0; scheme < 2; ++scheme) {
    for (ControlWordCase c : settings) {
      c.scheme = scheme;
      cases.push_back(c);
    }
  }
  return cases;
}

class GoAndStopWriteTheControlWordOnBothSchemes : public MainForm,
                                                  public ::testing::WithParamInterface<ControlWordCase> {};

// Go and Stop on both schemes: every request, in order, for each channel
// setting. The DMA stop of Go finds the DMA stopped (1229) and counts as
// done; the start words follow the reader's four queued reads.
TEST_P(GoAndStopWriteTheControlWordOnBothSchemes, OneRun) {
  const ControlWordCase& c = GetParam();
  const int scheme = c.scheme;
  auto boards = Open({Board16, Board32});
  sim::AnalogBoard& board = *boards[scheme];
  if (scheme == 1) DeviceCombo()->setCurrentIndex(1);
  board.ClearLog();
  ChEdit()->setText(QString::number(c.n));
  DifferentialCheck()->setChecked(c.differential);
  Go()->click();

  const uint32_t word = c.word;
  const std::vector<Sent> reset = ResetOf(scheme ? Board32 : Board16);
  std::vector<Sent> go = reset;
  go.push_back({Dma});
  go.insert(go.end(), reset.begin(), reset.end());
  go.insert(go.end(), {{W, 0x20, 4, 0xF00},
                       {R, 0x20, 4},
                       {W, 0x18, 4, 0x11111111},
                       {W, 0x1C, 4, 0x11111111},
                       {W, 0x10, 4, 160},
                       {Dma},
                       {DmaIn},
                       {DmaIn},
                       {DmaIn},
                       {DmaIn}});
  if (scheme == 1) {
    go.insert(go.end(), {{W, 0x40, 4, 0x10}, {W, 0x3C, 4, word | 0x20000}, {W, 0x38, 4, word | 0x30000}});
  } else {
    go.insert(go.end(), {{W, 0x01, 1, 1}, {W, 0x38, 2, word | 1}});
  }
  // The four reads are queued before the start words; the reader may
  // already be queueing its next one after them.
  const std::vector<Sent> sent = SentTo(board);
  ASSERT_GE(sent.size(), go.size());
  EXPECT_EQ(std::vector<Sent>(sent.begin(), sent.begin() + long(go.size())), go);
  EXPECT_EQ(Without({sent.begin() + long(go.size()), sent.end()}, DmaIn), std::vector<Sent>{});
  EXPECT_TRUE(board.DmaRunning());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"DMADataSize = F00", c.line}));
  EXPECT_EQ(SentTo(*boards[1 - scheme]), std::vector<Sent>{});
  EXPECT_TRUE(Stop()->isEnabled());
  EXPECT_FALSE(Go()->isEnabled());
  EXPECT_TRUE(ChEdit()->isEnabled()) << "stays enabled during a run";
  EXPECT_TRUE(Find<QWidget>("LogFormatRadios")->isEnabled()) << "stays enabled during a run";

  board.ClearLog();
  Stop()->click();
  const std::vector<Sent> stop = scheme == 1
                                     ? std::vector<Sent>{{W, 0x40, 4, 0}, {W, 0x38, 4, 0xFCEE}, {Poll}, {Dma}}
                                     : std::vector<Sent>{{W, 0x01, 1, 0}, {W, 0x38, 2, 0xFCEE}, {Poll}, {Dma}};
  EXPECT_EQ(Without(SentTo(board), DmaIn), stop) << "the 32-bit stop leaves sequencer 1 alone";
  EXPECT_FALSE(board.DmaRunning());
  ExpectStopped();
}

INSTANTIATE_TEST_SUITE_P(MainForm, GoAndStopWriteTheControlWordOnBothSchemes, ::testing::ValuesIn(ControlWordCases()),
                         [](const auto& info) { return NameOf(info.param); });

// A DMA stop that fails at the end of a run (1229 is an error there) leaves
// the reader running; the next start ends it before it starts anew.
TEST_F(MainForm, FailedStopLeavesTheReaderToTheNextStart) {
  auto boards = Open({Board16});
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  boards[0]->AddFault({.code = Dma, .action = Action::Fail, .error = 1229});
  Stop()->click();
  EXPECT_EQ(LogLines().back(), "Error 1229 stopping.");
  EXPECT_NE(form->DataThread, nullptr);
  ExpectIdle();

  boards[0]->ClearFaults();
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  window->ProcessMessages();
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Worker thread was stopped."), 1)
      << "the old reader ended when the start stopped its DMA";
  // The new reader has its four reads queued.
  ASSERT_NO_FATAL_FAILURE(testsupport::AwaitCondition([&] { return boards[0]->PendingDmaReads() == 4u; }));
  Stop()->click();
  ExpectStopped();
}

// A DMA start that fails is reported and the run goes on.
TEST_F(MainForm, FailedDmaStartIsReportedAndTheRunGoesOn) {
  auto boards = Open({Board16});
  // The first control request is Go's DMA stop, the second its DMA start.
  boards[0]->AddFault({.code = Dma, .nth = 2, .action = Action::Fail, .error = 31});
  Go()->click();
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"DMADataSize = F00", "Error 31 starting.", "Start/Stop = FCEF/FCEE"}));
  EXPECT_EQ(SentTo(*boards[0]).back(), (Sent{W, 0x38, 2, 0xFCEF}));
  EXPECT_TRUE(Stop()->isEnabled());
  EXPECT_NE(form->DataThread, nullptr);
}

TEST_F(MainForm, DifferentialCheckAdjustsTheChannelCount) {
  const struct {
    const char* before;
    bool turnOn;
    const char* after;
  } cases[] = {
      {"16", true, "8"}, {"8", false, "16"}, {"12", false, "12"}, {"x", true, "x"}, {"-1", true, "8"}, {"6", true, "6"},
  };
  Open({Board16});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + (c.turnOn ? " on" : " off"));
    DifferentialCheck()->setChecked(!c.turnOn);
    ChEdit()->setText(c.before);
    DifferentialCheck()->click();  // as the user does
    EXPECT_EQ(DifferentialCheck()->isChecked(), c.turnOn);
    EXPECT_EQ(ChEdit()->text().toStdString(), c.after);
  }
}

TEST_F(MainForm, QueueDepthShownAndHaltAt256) {
  auto boards = Open({Board16});
  window->Post(logger::WM_QUEUEDEPTH, 255);
  window->ProcessMessages();
  EXPECT_EQ(DepthText(), "Backed Up 255");
  window->Post(logger::WM_QUEUEDEPTH, 0);
  window->ProcessMessages();
  EXPECT_EQ(DepthText(), "");
  window->Post(logger::WM_QUEUEDEPTH, 256);
  window->ProcessMessages();
  EXPECT_EQ(LogLines(), std::vector<std::string>{}) << "no run, no halt";

  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  window->Post(logger::WM_QUEUEDEPTH, 256);
  window->Post(logger::WM_QUEUEDEPTH, 300);
  window->ProcessMessages();
  const std::vector<std::string> lines = LogLines();
  const auto halt = std::find(lines.begin(), lines.end(), "Logging too backed up, risk of memory overflow. Halting.");
  ASSERT_NE(halt, lines.end());
  EXPECT_EQ(*(halt + 1), "May need to use a smaller log format(raw is smallest), or log to a faster drive.");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Done."), 1) << "the stop sequence ran once";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), *halt), 1);
  EXPECT_FALSE(boards[0]->DmaRunning());
  ExpectStopped();
  EXPECT_EQ(DepthText(), "") << "the reader's last depth is 0";
}

// The item "±20V" asks Veyra for code 7 (code 6 is refused), while the file
// keeps the item's index; and the run writes the format it started with.
TEST_F(MainForm, RunKeepsItsRangeItemAndFormat) {
  auto boards = Open({Board16});
  Radio("RangeRadios", 6)->click();
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  const std::vector<Sent> sent = SentTo(*boards[0]);
  EXPECT_NE(std::find(sent.begin(), sent.end(), Sent{W, 0x18, 4, 0x77777777}), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), Sent{W, 0x1C, 4, 0x77777777}), sent.end());
  Radio("LogFormatRadios", 0)->click();  // enabled during a run; read at the next start
  Stop()->click();
  ExpectStopped();
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(" 62500 Hz @ 6 All.csv")) << files[0];
}

}  // namespace
