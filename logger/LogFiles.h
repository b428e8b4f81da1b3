// Log files: the name a run's file gets, and the two formats in which a DMA
// buffer becomes file content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace logger {

enum class TLogFormat { Raw, AllChannelsCsv };

// The local date and time a file is named after.
struct TLocalTime {
  int Year, Month, Day, Hour, Minute, Second;
};

// "YYYYMMDD_HHMMSS " + Suffix + " Raw.bin" or " All.csv"; no directory part.
std::string LogFileName(const TLocalTime& Time, const std::string& Suffix, TLogFormat Format);

// One run's formatting state: the bytes a new file starts with, then the
// content of each buffer in turn. Raw content is the bytes unchanged; CSV
// content is the table rows, with the row number and the even/odd column
// rule running on across buffers.
class TLogFormatter {
 public:
  explicit TLogFormatter(TLogFormat Format);
  // The CSV header line, or nothing for raw.
  std::string Header() const;
  // Appends to Out the content of one buffer's transferred bytes (a CSV
  // buffer ignores the last 1-3 bytes that make no whole word).
  void Format(const uint8_t* Data, size_t Size, std::string& Out);

 private:
  friend class TLogFormatterTestAccess;

  void EmitRow(std::string& Out);
  void EmitInvalid(uint32_t Word, std::string& Out);
  // Writes RowNo_ in decimal at P (and up to 20 bytes beyond the digits);
  // returns the end of the digits.
  char* PutRowNo(char* P);
  // Moves on to the next row, its number and its text.
  void NextRow();

  TLogFormat Format_;
  // The number of the next line; runs on across buffers.
  uint64_t RowNo_ = 0;
  // Whether the next word sits at an odd position of the run's stream: it
  // decides between the columns of the two sequencers.
  bool OddPosition_ = false;
  // The row being built: which columns are filled, one bit each, and their
  // counts (a column whose bit is clear holds nothing).
  uint32_t Filled_ = 0;
  int32_t Cells_[16] = {};
  // RowNo_ in decimal, counted up beside it: a carry costs less than a
  // conversion per line. It stands for RowNoText_ only while that equals
  // RowNo_.
  char RowText_[20] = {'0'};
  uint32_t RowDigits_ = 1;
  uint64_t RowNoText_ = 0;
};

}  // namespace logger
