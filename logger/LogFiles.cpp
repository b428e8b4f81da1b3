#include "logger/LogFiles.h"

#include "boards/AnalogFormat.h"

#include <charconv>
#include <cstring>

namespace logger {
namespace {

// Appends Value in decimal, zero-padded to at least Width digits.
void AppendPadded(std::string& Out, int Value, int Width) {
  if (Value < 0) Out += '-';
  const unsigned magnitude = Value < 0 ? 0u - static_cast<unsigned>(Value) : static_cast<unsigned>(Value);
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  const int count = static_cast<int>(end - digits);
  if (count < Width) Out.append(static_cast<size_t>(Width - count), '0');
  Out.append(digits, end);
}

// The little-endian word at P, wherever it lies.
uint32_t WordAt(const uint8_t* P) {
  return static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 |
         static_cast<uint32_t>(P[3]) << 24;
}

// The longest line: a 20-digit row number and 16 cells of ",-32768", then CR LF.
constexpr size_t kLongestRow = 20 + 16 * 7 + 2;

// One CSV cell, the comma and the count, ready to be copied whole: eight
// bytes go out, the length says how many of them count.
struct TCellText {
  char Text[7];
  uint8_t Length;
};
static_assert(sizeof(TCellText) == 8);

// Writes Cell at P (all eight bytes: P needs seven bytes of room beyond the
// text) and returns the end of its text.
char* PutCell(char* P, const TCellText& Cell) {
  std::memcpy(P, &Cell, sizeof Cell);
  return P + Cell.Length;
}

// The cell of every 16-bit count, by the count's bit pattern: at the
// stream's rates a cell costs a copy, not a conversion. Made once, on first
// use.
const TCellText* CellTexts() {
  static const auto* const texts = [] {
    auto* table = new TCellText[65536];
    for (int count = -32768; count <= 32767; ++count) {
      TCellText& cell = table[static_cast<uint16_t>(count)];
      cell.Text[0] = ',';
      const char* end = std::to_chars(cell.Text + 1, cell.Text + sizeof cell.Text, count).ptr;
      cell.Length = static_cast<uint8_t>(end - cell.Text);
    }
    return table;
  }();
  return texts;
}

constexpr TCellText kEmptyCell = {{','}, 1};

}  // namespace

std::string LogFileName(const TLocalTime& Time, const std::string& Suffix, TLogFormat Format) {
  std::string name;
  name.reserve(16 + Suffix.size() + 8);
  AppendPadded(name, Time.Year, 4);
  AppendPadded(name, Time.Month, 2);
  AppendPadded(name, Time.Day, 2);
  name += '_';
  AppendPadded(name, Time.Hour, 2);
  AppendPadded(name, Time.Minute, 2);
  AppendPadded(name, Time.Second, 2);
  name += ' ';
  name += Suffix;
  name += Format == TLogFormat::Raw ? " Raw.bin" : " All.csv";
  return name;
}

TLogFormatter::TLogFormatter(TLogFormat Format) : Format_(Format) {}

std::string TLogFormatter::Header() const {
  if (Format_ == TLogFormat::Raw) return {};
  std::string line = "\"Row#\"";
  for (int column = 0; column < 16; ++column) {
    line += ",\"Ch";
    line += "0123456789ABCDEF"[column];
    line += '"';
  }
  line += "\r\n";
  return line;
}

void TLogFormatter::Format(const uint8_t* Data, size_t Size, std::string& Out) {
  if (Format_ == TLogFormat::Raw) {
    if (Size > 0) Out.append(reinterpret_cast<const char*>(Data), Size);
    return;
  }
  const uint8_t* const end = Data + Size / 4 * 4;
  for (const uint8_t* p = Data; p != end; p += 4) {
    const uint32_t word = WordAt(p);
    const bool odd = OddPosition_;
    OddPosition_ = !odd;
    if (boards::IsNoSample(word)) {
      if (Filled_ != 0) EmitRow(Out);
      EmitInvalid(word, Out);
      continue;
    }
    const uint32_t tag = boards::RawChannel(word);
    const uint32_t column = odd ? tag + 8 : tag;
    // A filled column starts a new row, and so does the first word of a
    // scan (tag 0 at an even position): a scan cut short by a buffer end or
    // a missing sample then never shares a row with the next one.
    if (Filled_ != 0 && ((Filled_ >> column & 1) != 0 || column == 0)) EmitRow(Out);
    Cells_[column] = boards::RawCounts(word);
    Filled_ |= 1u << column;
  }
  // A row never spans two buffers.
  if (Filled_ != 0) EmitRow(Out);
}

void TLogFormatter::EmitRow(std::string& Out) {
  const TCellText* const texts = CellTexts();
  // Room for the last cell's spare bytes too.
  char line[kLongestRow + sizeof(TCellText)];
  char* p = PutRowNo(line);
  for (int column = 0; column < 16; ++column) {
    const bool filled = (Filled_ >> column & 1) != 0;
    p = PutCell(p, filled ? texts[static_cast<uint16_t>(Cells_[column])] : kEmptyCell);
  }
  *p++ = '\r';
  *p++ = '\n';
  Out.append(line, p);
  Filled_ = 0;
  NextRow();
}

void TLogFormatter::EmitInvalid(uint32_t Word, std::string& Out) {
  // Room for a 20-digit row number, the text and eight hexadecimal digits.
  char line[20 + 9 + 8 + 2];
  char* p = PutRowNo(line);
  std::memcpy(p, ",INVALID,", 9);
  p += 9;
  char* const hex = p;
  p = std::to_chars(p, p + 8, Word & ~boards::RawNoSample, 16).ptr;
  for (char* c = hex; c != p; ++c) {
    if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
  }
  *p++ = '\r';
  *p++ = '\n';
  Out.append(line, p);
  NextRow();
}

char* TLogFormatter::PutRowNo(char* P) {
  if (RowNoText_ != RowNo_) {
    RowDigits_ = static_cast<uint32_t>(std::to_chars(RowText_, RowText_ + sizeof RowText_, RowNo_).ptr - RowText_);
    RowNoText_ = RowNo_;
  }
  std::memcpy(P, RowText_, sizeof RowText_);
  return P + RowDigits_;
}

void TLogFormatter::NextRow() {
  const bool inStep = RowNoText_ == RowNo_;
  ++RowNo_;
  if (!inStep) return;
  // The decimal carry; a number that gains a digit is converted afresh.
  for (uint32_t i = RowDigits_; i-- > 0;) {
    if (RowText_[i] != '9') {
      ++RowText_[i];
      RowNoText_ = RowNo_;
      return;
    }
    RowText_[i] = '0';
  }
}

}  // namespace logger
