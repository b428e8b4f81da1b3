// The runtime's file stream: creation that empties, writing from the start
// while others read, and the system's errors as Win32 codes.
#include "platform/rtl/FileStream.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using rtl::TFileStream;
using testsupport::ReadFile;

class FileStreamTest : public testsupport::TempDirTest {};

TEST_F(FileStreamTest, CreateEmptiesAndWritesStartAtTheBeginning) {
  { std::ofstream("log.bin", std::ios::binary) << "what an earlier run left"; }
  ASSERT_EQ(TFileStream::CreateEmpty("log.bin"), 0u);
  EXPECT_EQ(std::filesystem::file_size("log.bin"), 0u);
  TFileStream stream;
  ASSERT_EQ(stream.OpenForWriting("log.bin"), 0u);
  EXPECT_TRUE(stream.IsOpen());
  EXPECT_EQ(stream.Write("first,", 6), 0u);
  EXPECT_EQ(stream.Write("", 0), 0u);
  EXPECT_EQ(stream.Write("second", 6), 0u);
  // Readable by others while the stream holds it.
  EXPECT_EQ(ReadFile("log.bin"), "first,second");
  stream.Close();
  stream.Close();
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(stream.Write("late", 4), 6u);  // ERROR_INVALID_HANDLE
  EXPECT_EQ(ReadFile("log.bin"), "first,second");
}

TEST_F(FileStreamTest, NamesAreUtf8) {
  const std::u8string name = u8"Messung \u00B5V \u2013 1.csv";
  ASSERT_EQ(TFileStream::CreateEmpty(std::string(name.begin(), name.end())), 0u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(name)));
}

TEST_F(FileStreamTest, FailuresAreWin32Errors) {
  TFileStream stream;
  EXPECT_EQ(stream.OpenForWriting("missing.bin"), 2u);  // ERROR_FILE_NOT_FOUND
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(TFileStream::CreateEmpty("no such folder/log.bin"), 3u);  // ERROR_PATH_NOT_FOUND
  std::filesystem::create_directory("taken");
  EXPECT_EQ(TFileStream::CreateEmpty("taken"), 5u);  // ERROR_ACCESS_DENIED
}

#if defined(__linux__)
// A device that is always full: the system's own failure, not an armed one.
TEST_F(FileStreamTest, AFullDeviceIsDiskFull) {
  TFileStream stream;
  ASSERT_EQ(stream.OpenForWriting("/dev/full"), 0u);
  EXPECT_EQ(stream.Write("x", 1), 112u);  // ERROR_DISK_FULL
}
#endif

TEST_F(FileStreamTest, ArmedFailuresTakeTheCountedWrite) {
  ASSERT_EQ(TFileStream::CreateEmpty("log.bin"), 0u);
  TFileStream stream;
  ASSERT_EQ(stream.OpenForWriting("log.bin"), 0u);
  TFileStream::FailWritesFrom(1, 0);
  EXPECT_EQ(stream.Write("kept", 4), 0u);
  EXPECT_EQ(stream.Write("short", 5), 112u);  // stopped short without an error
  TFileStream::FailWritesFrom(0, 5);
  EXPECT_EQ(stream.Write("denied", 6), 5u);
  TFileStream::FailWritesFrom(-1, 0);
  EXPECT_EQ(stream.Write("again", 5), 0u);
  EXPECT_EQ(ReadFile("log.bin"), "keptagain");
}

}  // namespace
