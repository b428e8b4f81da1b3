// The writer thread: its queue, the depth it reports, and the log file it
// writes, also when the file cannot be created or written.
#include "logger/LogThread.h"

#include "tests/logger/LogTestSupport.h"
#include "platform/rtl/FileStream.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestThread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using logger::TDmaBuffer;
using logger::TLogFormat;
using logger::TLogThread;
using testsupport::ReadFile;
using loggertest::RecordingTarget;

logger::TLocalTime FixedTime() { return {2024, 1, 31, 23, 59, 59}; }
const char kSuffix[] = "62500 Hz @ 1";
const char kCsvName[] = "20240131_235959 62500 Hz @ 1 All.csv";
const char kRawName[] = "20240131_235959 62500 Hz @ 1 Raw.bin";

// A filled DMA buffer as the reader hands it over: LocalAlloc'ed, with more
// room than was transferred.
TDmaBuffer Filled(const std::string& Bytes) {
  TDmaBuffer buffer;
  buffer.Data = LocalAlloc(LMEM_FIXED, Bytes.size() + 16);
  if (buffer.Data == nullptr) throw std::bad_alloc();
  std::memcpy(buffer.Data, Bytes.data(), Bytes.size());
  std::memset(static_cast<char*>(buffer.Data) + Bytes.size(), 0xEE, 16);
  buffer.Bytes = static_cast<uint32_t>(Bytes.size());
  return buffer;
}

// Distinct contents for raw buffer I, with a length that is no multiple of 4.
std::string RawBlock(int I) { return std::string(static_cast<size_t>(37 + I % 5), static_cast<char>('a' + I % 26)); }

class LogThreadTest : public testsupport::TempDirTest {
 protected:
  void TearDown() override {
    rtl::TFileStream::FailWritesFrom(-1, 0);
    testsupport::TempDirTest::TearDown();
  }

  std::unique_ptr<TLogThread> Writer(TLogFormat Format) {
    auto writer = std::make_unique<TLogThread>(Format, &target_);
    writer->SetClock(FixedTime);
    return writer;
  }

  RecordingTarget target_;
};

TEST_F(LogThreadTest, OpenLogEmptiesAFileOfTheSameNameAndWritesTheHeader) {
  { std::ofstream(kCsvName, std::ios::binary) << "an earlier run's rows\r\n"; }
  auto writer = Writer(TLogFormat::AllChannelsCsv);
  ASSERT_EQ(writer->OpenLog(kSuffix), 0u);
  // Others may read the file while the run writes it.
  EXPECT_EQ(ReadFile(kCsvName), logger::TLogFormatter(TLogFormat::AllChannelsCsv).Header());
  writer.reset();
  EXPECT_EQ(ReadFile(kCsvName), logger::TLogFormatter(TLogFormat::AllChannelsCsv).Header());
  EXPECT_TRUE(target_.Messages().empty());
}

TEST_F(LogThreadTest, OpenLogReturnsTheErrorWhenTheFileCannotBeCreated) {
  // A directory already holds the name.
  std::filesystem::create_directory(kRawName);
  auto writer = Writer(TLogFormat::Raw);
  EXPECT_EQ(writer->OpenLog(kSuffix), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Never started: buffers queued all the same are freed with the writer.
  writer->Enqueue(Filled("left behind"));
  writer.reset();
  EXPECT_TRUE(std::filesystem::is_directory(kRawName));
  EXPECT_EQ(target_.Depths(), std::vector<intptr_t>{1});
}

// Buffers queued from the reader's thread while the writer takes them: all
// of them reach the file, in order, each freed after its write; each thread
// reports the depth after its own change.
TEST_F(LogThreadTest, WritesEveryBufferInQueueOrderWhileTheReaderQueues) {
  constexpr int kBuffers = 300;
  auto writer = Writer(TLogFormat::Raw);
  ASSERT_EQ(writer->OpenLog(kSuffix), 0u);
  writer->Start();
  std::thread::id readerId;
  testsupport::Thread reader([&] {
    readerId = std::this_thread::get_id();
    for (int i = 0; i < kBuffers; ++i) writer->Enqueue(Filled(RawBlock(i)));
  });
  reader.join();
  writer.reset();

  std::string expected;
  for (int i = 0; i < kBuffers; ++i) expected += RawBlock(i);
  EXPECT_EQ(ReadFile(kRawName), expected);

  // Between two of its own changes the other thread can only have moved the
  // depth the other way: an Enqueue adds at most one to the reader's last
  // depth, a Dequeue takes at most one from the writer's last.
  std::vector<intptr_t> enqueued, dequeued;
  for (const auto& m : target_.Messages()) {
    ASSERT_EQ(m.Msg, logger::WM_QUEUEDEPTH);
    (m.Poster == readerId ? enqueued : dequeued).push_back(m.Depth);
  }
  ASSERT_EQ(enqueued.size(), size_t{kBuffers});
  ASSERT_EQ(dequeued.size(), size_t{kBuffers});
  EXPECT_EQ(enqueued.front(), 1);
  EXPECT_EQ(dequeued.back(), 0);
  for (int i = 1; i < kBuffers; ++i) {
    EXPECT_GE(enqueued[i], 1);
    EXPECT_LE(enqueued[i], enqueued[i - 1] + 1) << i;
    EXPECT_GE(dequeued[i], dequeued[i - 1] - 1) << i;
    EXPECT_GE(dequeued[i], 0);
  }
}

TEST_F(LogThreadTest, EveryChangeOfTheQueuePostsTheNewDepth) {
  auto writer = Writer(TLogFormat::AllChannelsCsv);
  ASSERT_EQ(writer->OpenLog(kSuffix), 0u);
  const auto words = loggertest::Bytes({loggertest::Sample(0, 1)});
  const std::string word(words.begin(), words.end());
  // Queued before the writer runs, then drained by the end signal.
  for (int i = 0; i < 3; ++i) writer->Enqueue(Filled(word));
  writer->Start();
  writer.reset();
  EXPECT_EQ(target_.Depths(), (std::vector<intptr_t>{1, 2, 3, 2, 1, 0}));
  EXPECT_EQ(ReadFile(kCsvName), logger::TLogFormatter(TLogFormat::AllChannelsCsv).Header() +
                                    "0,1,,,,,,,,,,,,,,,\r\n1,,,,,,,,,1,,,,,,,\r\n2,1,,,,,,,,,,,,,,,\r\n");
}

TEST_F(LogThreadTest, AWriterThatTakesEachBufferAtOnceReportsOneThenZero) {
  constexpr int kBuffers = 50;
  auto writer = Writer(TLogFormat::Raw);
  ASSERT_EQ(writer->OpenLog(kSuffix), 0u);
  writer->Start();
  testsupport::Thread reader([&] {
    for (int i = 0; i < kBuffers; ++i) {
      writer->Enqueue(Filled(RawBlock(i)));
      // The writer's report of the buffer it took; without it the test has
      // failed, and the writer's end drains what was queued.
      if (!target_.WaitForCount(2 * static_cast<size_t>(i) + 2)) {
        ADD_FAILURE() << "the writer never reported buffer " << i;
        return;
      }
    }
  });
  reader.join();
  writer.reset();
  std::vector<intptr_t> expected;
  for (int i = 0; i < kBuffers; ++i) expected.insert(expected.end(), {1, 0});
  EXPECT_EQ(target_.Depths(), expected);
}

TEST_F(LogThreadTest, AnEmptyReadWritesNothing) {
  auto writer = Writer(TLogFormat::Raw);
  ASSERT_EQ(writer->OpenLog(kSuffix), 0u);
  writer->Enqueue(Filled("one"));
  writer->Enqueue(Filled(""));
  writer->Enqueue(Filled("two"));
  writer->Start();
  writer.reset();
  EXPECT_EQ(ReadFile(kRawName), "onetwo");
}

// The reader queues buffers while the writer formats the earlier ones: each
// buffer is formatted with its own words, in order (and ThreadSanitizer sees
// the queue's hand-over between the two threads).
TEST_F(LogThreadTest, BuffersQueuedWhileTheWriterFormatsKeepTheirWordsAndOrder) {
  constexpr int kBuffers = 300;
  constexpr int kWords = 24;
  const auto words = [](int Buffer) {
    std::vector<uint32_t> w;
    for (int i = 0; i < kWords; ++i) w.push_back(loggertest::Sample(uint32_t(i % 16 / 2), Buffer * kWords + i));
    return loggertest::Bytes(w);
  };
  auto writer = Writer(TLogFormat::AllChannelsCsv);
  ASSERT_EQ(writer->OpenLog(kSuffix), 0u);
  writer->Start();
  testsupport::Thread reader([&] {
    for (int i = 0; i < kBuffers; ++i) {
      const std::vector<uint8_t> bytes = words(i);
      void* const data = LocalAlloc(LMEM_FIXED, bytes.size());
      std::memcpy(data, bytes.data(), bytes.size());
      writer->Enqueue({data, static_cast<uint32_t>(bytes.size())});
    }
  });
  reader.join();
  writer.reset();

  logger::TLogFormatter csv(TLogFormat::AllChannelsCsv);
  std::string expected = csv.Header();
  for (int i = 0; i < kBuffers; ++i) {
    const std::vector<uint8_t> bytes = words(i);
    csv.Format(bytes.data(), bytes.size(), expected);
  }
  EXPECT_EQ(ReadFile(kCsvName), expected);
}

struct WriteFailure {
  const char* Name;
  long FailingWrite;  // counted from the first buffer's write
  DWORD SystemError;  // 0: the write stops short without one
  const char* Line;
};

const WriteFailure kWriteFailures[] = {
    {"FirstWriteDenied", 0, ERROR_ACCESS_DENIED, "Error 5 writing log file."},
    {"ThirdWriteDiskFull", 2, ERROR_DISK_FULL, "Error 112 writing log file."},
    {"FifthWriteShortWithoutError", 4, 0, "Error 112 writing log file."},
};

void PrintTo(const WriteFailure& Failure, std::ostream* Out) { *Out << Failure.Name; }

class LogWriteFailure : public LogThreadTest, public ::testing::WithParamInterface<WriteFailure> {};

// The writer reports the first failure once, appends nothing after it, and
// still takes and frees every buffer, so the queue drains.
TEST_P(LogWriteFailure, ReportedOnceWhileTheQueueDrains) {
  constexpr int kBuffers = 12;
  const WriteFailure& failure = GetParam();
  auto writer = Writer(TLogFormat::Raw);
  ASSERT_EQ(writer->OpenLog(kSuffix), 0u);
  rtl::TFileStream::FailWritesFrom(failure.FailingWrite, failure.SystemError);
  for (int i = 0; i < kBuffers; ++i) writer->Enqueue(Filled(RawBlock(i)));
  writer->Start();
  ASSERT_TRUE(target_.WaitForLine()) << "the writer never reported its failure";
  EXPECT_EQ(writer->WriteError(), failure.SystemError != 0 ? failure.SystemError : 112u);
  writer.reset();

  std::string written;
  for (int i = 0; i < failure.FailingWrite; ++i) written += RawBlock(i);
  EXPECT_EQ(ReadFile(kRawName), written);
  EXPECT_EQ(target_.Lines(), std::vector<std::string>{failure.Line});
  EXPECT_EQ(target_.Depths().size(), 2u * kBuffers);
  EXPECT_EQ(target_.Depths().back(), 0);
}

// A window that no longer takes messages leaves the line with the writer,
// which frees it.
TEST_F(LogThreadTest, ALineTheWindowRefusesIsFreed) {
  target_.Refuse = true;
  auto writer = Writer(TLogFormat::Raw);
  ASSERT_EQ(writer->OpenLog(kSuffix), 0u);
  rtl::TFileStream::FailWritesFrom(0, ERROR_DISK_FULL);
  writer->Enqueue(Filled("lost"));
  writer->Enqueue(Filled("also lost"));
  writer->Start();
  writer.reset();
  EXPECT_TRUE(target_.Messages().empty());
  EXPECT_EQ(ReadFile(kRawName), "");
}

INSTANTIATE_TEST_SUITE_P(LogThread, LogWriteFailure, ::testing::ValuesIn(kWriteFailures),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
