// The reader of a run on the simulated board: every buffer the board
// delivers reaches the file in order, and every way the run ends (a stop, a
// failure of the device, the file or the driver) ends it with its line,
// without a hang and without freeing a read that the driver still holds.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/logger/LogTestSupport.h"
#include "logger/DataThread.h"
#include "platform/rtl/FileStream.h"
#include "sim/analog/AnalogBoard.h"
#include "tests/support/ClientLibrary.h"
#include "tests/support/TempDir.h"
#include "veyra.h"

namespace {

using namespace loggertest;
using logger::TDataThread;
using logger::TLogFormat;

constexpr uint32_t TransferSizeRegister = 0x20;
constexpr uint8_t DmaStart = 0x11;
constexpr uint8_t DmaStop = 0x10;

TResultCode DmaControl(uint8_t Code) {
  uint8_t byte = Code;
  uint32_t size = 1;
  return PIO_DMAPiongControl(0, &byte, 1, &size);
}

// Words that count up from First, so that a file shows any buffer lost,
// doubled or out of order.
std::vector<uint32_t> Counting(uint32_t First, size_t Count) {
  std::vector<uint32_t> words(Count);
  for (size_t i = 0; i < Count; ++i) words[i] = Sample(uint32_t(i % 8), int(int16_t(First + i)));
  return words;
}

std::string AsText(const std::vector<uint32_t>& Words) {
  const std::vector<uint8_t> bytes = Bytes(Words);
  return {bytes.begin(), bytes.end()};
}

class DataThreadTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    board_ = &sim::AnalogBus::At(0);
    board_->ClearFaults();
    DmaControl(DmaStop);
    run_.DeviceIndex = 0;
    run_.DMADataSize = PIO_In32(0, TransferSizeRegister);
    run_.LogFormat = TLogFormat::Raw;
  }
  void TearDown() override {
    thread_.reset();
    board_->ClearFaults();
    DmaControl(DmaStop);
    rtl::TFileStream::FailWritesFrom(-1, 0);
    TempDirTest::TearDown();
  }

  TDataThread& StartRun() {
    thread_ = std::make_unique<TDataThread>(run_);
    thread_->Wnd = &window_;
    thread_->Suffix = "62500 Hz @ 1";
    thread_->Start();
    return *thread_;
  }

  // Feeds whole buffers one at a time, each once the reader has queued its
  // four reads again, so that every buffer meets a read; returns once the
  // reader has taken the last.
  //
  // A wait that gives up fails the test fatally and returns at once; the
  // caller returns too (ASSERT_NO_FATAL_FAILURE), and TearDown ends the
  // reader (its queued reads cancelled and their ends awaited) before the
  // board, the file or the window goes.
  void FeedBuffers(const std::vector<uint32_t>& Words) {
    const size_t perBuffer = run_.DMADataSize / 4;
    for (size_t at = 0; at < Words.size(); at += perBuffer) {
      ASSERT_NO_FATAL_FAILURE(AwaitFourReads());
      board_->FeedDma({Words.begin() + long(at), Words.begin() + long(at + perBuffer)});
    }
    ASSERT_NO_FATAL_FAILURE(AwaitFourReads());
  }

  void AwaitFourReads() {
    ASSERT_NO_FATAL_FAILURE(testsupport::AwaitCondition([&] { return board_->PendingDmaReads() == 4; }))
        << "the reader never had its four reads queued";
  }

  void AwaitDone() {
    ASSERT_NO_FATAL_FAILURE(testsupport::AwaitCondition([&] { return thread_->IsDone(); }))
        << "the reader never ended";
  }

  // The one file the run wrote.
  std::string LogFile() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : testsupport::ReadFile(files[0]);
  }

  sim::AnalogBoard* board_ = nullptr;
  logger::TRunSettings run_;
  RecordingTarget window_;
  std::unique_ptr<TDataThread> thread_;
};

TEST_F(DataThreadTest, EveryBufferReachesTheFileInOrderAndAStopEndsTheRun) {
  ASSERT_EQ(DmaControl(DmaStart), 0u);
  TDataThread& reader = StartRun();
  ASSERT_TRUE(reader.WaitUntilReading(20000));
  const std::vector<uint32_t> words = Counting(0, 9 * (run_.DMADataSize / 4));
  ASSERT_NO_FATAL_FAILURE(FeedBuffers(words));
  // The stop completes the four reads with 995.
  ASSERT_EQ(DmaControl(DmaStop), 0u);
  ASSERT_NO_FATAL_FAILURE(AwaitDone());
  thread_.reset();
  EXPECT_EQ(LogFile(), AsText(words));
  EXPECT_EQ(window_.Lines(), std::vector<std::string>{"Worker thread was stopped."});
  ASSERT_FALSE(window_.Depths().empty());
  EXPECT_EQ(window_.Depths().back(), 0);
}

// Only what a read transferred is written: a read that reports no bytes adds
// nothing, and the run goes on.
TEST_F(DataThreadTest, AReadThatTransfersNothingWritesNothing) {
  sim::Fault empty;
  empty.code = sim::IoctlDMAPiongIn;
  empty.nth = 1;
  empty.action = sim::Fault::Action::ShortReply;
  empty.bytes = 0;
  board_->AddFault(empty);
  ASSERT_EQ(DmaControl(DmaStart), 0u);
  StartRun();
  const size_t perBuffer = run_.DMADataSize / 4;
  const std::vector<uint32_t> words = Counting(0, 3 * perBuffer);
  ASSERT_NO_FATAL_FAILURE(FeedBuffers(words));
  ASSERT_EQ(DmaControl(DmaStop), 0u);
  ASSERT_NO_FATAL_FAILURE(AwaitDone());
  thread_.reset();
  EXPECT_EQ(LogFile(), AsText({words.begin() + long(perBuffer), words.end()}));
}

// A driver that neither completes nor cancels its reads on the DMA stop: the
// stop still ends the run, and each read is cancelled and its end awaited
// before its buffer goes (AddressSanitizer sees a buffer freed early).
TEST_F(DataThreadTest, ReadsTheDriverKeepsAreCancelledBeforeTheirBuffersGo) {
  sim::Fault never;
  never.code = sim::IoctlDMAPiongIn;
  never.action = sim::Fault::Action::Pend;
  board_->AddFault(never);
  ASSERT_EQ(DmaControl(DmaStart), 0u);
  TDataThread& reader = StartRun();
  ASSERT_TRUE(reader.WaitUntilReading(20000));
  DmaControl(DmaStop);
  reader.Terminate();
  ASSERT_NO_FATAL_FAILURE(AwaitDone());
  thread_.reset();
  EXPECT_EQ(window_.Lines(), std::vector<std::string>{"Worker thread was stopped."});
  EXPECT_EQ(LogFile(), "");
  // The driver's late answers reach no freed record or buffer.
  board_->CompletePending();
}

TEST_F(DataThreadTest, AFailedReadRequestEndsTheRunWithItsCode) {
  sim::Fault refuse;
  refuse.code = sim::IoctlDMAPiongIn;
  refuse.nth = 3;
  refuse.error = ERROR_ACCESS_DENIED;
  board_->AddFault(refuse);
  ASSERT_EQ(DmaControl(DmaStart), 0u);
  StartRun();
  ASSERT_NO_FATAL_FAILURE(AwaitDone());
  thread_.reset();
  EXPECT_EQ(window_.Lines(), std::vector<std::string>{"Worker thread exiting with 5."});
  // The two reads queued before were cancelled before their records went:
  // data for them now reaches no freed memory (AddressSanitizer).
  board_->FeedDma(Counting(0, 2 * (run_.DMADataSize / 4)));
}

TEST_F(DataThreadTest, ABoardWithoutHandleEndsAtOnceWithoutAFile) {
  run_.DeviceIndex = 99;
  StartRun();
  ASSERT_NO_FATAL_FAILURE(AwaitDone());
  EXPECT_TRUE(thread_->WaitUntilReading(0));
  thread_.reset();
  EXPECT_EQ(window_.Lines(), std::vector<std::string>{"Error 1413 getting device handle."});
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A file that cannot be written: the writer says so once, and the reader
// ends with the writer's error; every buffer is still freed.
TEST_F(DataThreadTest, AFailedWriteEndsTheRunWithTheWritersError) {
  constexpr DWORD DiskFull = 112;
  rtl::TFileStream::FailWritesFrom(1, DiskFull);
  ASSERT_EQ(DmaControl(DmaStart), 0u);
  StartRun();
  const size_t perBuffer = run_.DMADataSize / 4;
  // The reader learns of the writer's error at its next read; data go on
  // coming until it ends, for a bounded number of buffers.
  for (uint32_t i = 0; !thread_->IsDone(); ++i) {
    ASSERT_LT(i, 1000u) << "the reader never ended";
    ASSERT_NO_FATAL_FAILURE(testsupport::AwaitCondition(
        [&] { return thread_->IsDone() || board_->PendingDmaReads() == 4; }));
    if (!thread_->IsDone()) board_->FeedDma(Counting(uint32_t(i * perBuffer), perBuffer));
  }
  thread_.reset();
  EXPECT_EQ(window_.Lines(),
            (std::vector<std::string>{"Error 112 writing log file.", "Worker thread exiting with 112."}));
  EXPECT_EQ(LogFile(), AsText(Counting(0, perBuffer)));
}

#if !defined(_WIN32)
// Linux: a current directory that no longer exists cannot hold a new file,
// whoever runs the test.
TEST_F(DataThreadTest, ALogFileThatCannotBeCreatedEndsTheRunWithoutReads) {
  const std::filesystem::path gone = dir_ / "gone";
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  ASSERT_EQ(DmaControl(DmaStart), 0u);
  StartRun();
  ASSERT_NO_FATAL_FAILURE(AwaitDone());
  EXPECT_EQ(board_->PendingDmaReads(), 0u);
  thread_.reset();
  EXPECT_EQ(window_.Lines(), std::vector<std::string>{"Error 3 creating log file."});
}
#endif

}  // namespace
