#include "logger/MainUnit.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "boards/AnalogFormat.h"
#include "logger/NumberText.h"
#include "platform/win32.h"

namespace logger {

// The form programs the board in the terms of its format: registers, the
// control, start and stop words, the DMA control bytes.
using namespace boards;

namespace {

constexpr uint16_t SequencerControl0 = SequencerRegister(regSequencerControl, 0);
constexpr uint16_t SequencerControl1 = SequencerRegister(regSequencerControl, 1);

// DMA buffers outside these bounds refuse the start. Above the upper one the
// read-back is no buffer size the board means (the failed read's value
// 0xAA55AA55 would ask for 2.8 GB per buffer).
constexpr uint32_t SmallestDmaDataSize = 0x100;
constexpr uint32_t LargestDmaDataSize = 0x100000;
constexpr uint32_t RequestedDmaDataSize = 0xF00;

// Result of the DMA stop when the DMA was not running: the start sequence
// stops it in any case, so this counts as done there.
constexpr TResultCode DmaAlreadyStopped = 1229;

// The range item "±20V" (item 6) is Veyra's range code 7, ±20.48 V.
constexpr int TwentyVoltItem = 6;
constexpr uint32_t TwentyVoltRangeCode = 7;

// How long Go waits at most for the reader to have its reads queued before
// the board starts to deliver. The reader signals as soon as they are queued,
// or as it ends early, so the bound matters only on a machine so busy that
// the new thread is not scheduled at once; it is long enough that the start
// words still follow the queued reads there.
constexpr DWORD ReaderStartTimeoutMs = 10'000;

// Depth of the log queue at which the form halts the run by itself.
constexpr intptr_t HaltDepth = 256;

// The list index widened with its sign, so no selection (-1) becomes a
// board index that Veyra refuses.
uint64_t BoardIndexOf(int ListIndex) { return static_cast<uint64_t>(static_cast<int64_t>(ListIndex)); }

std::string Hex(uint32_t Value, const char* Format) {
  char text[16];
  std::snprintf(text, sizeof text, Format, Value);
  return text;
}

// A start refused before anything was programmed: the message goes to the
// error box.
class TRefusedStart : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

TResultCode SendDmaControl(uint8_t Code, uint64_t iBoard) {
  // The same byte serves as the one-byte reply area; neither the reply nor
  // the count is used.
  uint8_t Buf = Code;
  uint32_t Count = sizeof Buf;
  return PIO_DMAPiongControl(iBoard, &Buf, sizeof Buf, &Count);
}

void WriteStartWords(uint64_t iBoard, uint16_t Word, bool Uses32BitScheme) {
  if (Uses32BitScheme) {
    PIO_Out32(iBoard, regRunControl, RunControlStart);
    PIO_Out32(iBoard, SequencerControl1, StartWord32(1, Word));
    PIO_Out32(iBoard, SequencerControl0, StartWord32(0, Word));
  } else {
    PIO_Out8(iBoard, regSequencerEnable, SequencerEnableStart);
    PIO_Out16(iBoard, SequencerControl0, StartWord16(Word));
  }
}

void WriteStopWords(uint64_t iBoard, bool Uses32BitScheme) {
  if (Uses32BitScheme) {
    // Sequencer 1 is left as the start left it.
    PIO_Out32(iBoard, regRunControl, RunControlStop);
    PIO_Out32(iBoard, SequencerControl0, IdleControlWord);
  } else {
    PIO_Out8(iBoard, regSequencerEnable, SequencerEnableStop);
    PIO_Out16(iBoard, SequencerControl0, IdleControlWord);
  }
}

TMainForm::TMainForm(TFormWidgets& Widgets) : Widgets(Widgets) { Widgets.SetEvents(this); }

TMainForm::~TMainForm() {
  DataThread.reset();
  Widgets.SetEvents(nullptr);
}

void TMainForm::FormCreate() {
  Widgets.ClearDevices();
  const int32_t Highest = static_cast<int32_t>(BRD_GetHighestBoardIndex());
  for (int32_t i = 0; i <= Highest; ++i) {
    char Name[260];
    uint32_t NameChars = 0;
    const TResultCode e = BRD_GetNameA(BoardIndexOf(i), sizeof Name, Name, &NameChars);
    std::string Entry = std::string("[") + std::to_string(i) + "] ";
    if (e == 0) {
      Entry.append(Name, std::min<uint32_t>(NameChars, sizeof Name));
    } else {
      Entry += std::string("<Error ") + std::to_string(e) + " from BRD_GetName>";
    }
    Widgets.AddDevice(Entry);
  }
  if (Widgets.DeviceCount() > 0) Widgets.SelectDevice(0);
  DeviceComboChange();
}

void TMainForm::DeviceComboChange() { BoardId = PIO_In32(BoardIndexOf(Widgets.SelectedDevice()), regRegisterMapId); }

void TMainForm::DifferentialCheckClick() {
  const std::optional<int32_t> n = TextToInt(Widgets.ChText());
  if (!n) return;
  if (Widgets.Differential() && static_cast<uint32_t>(*n) > 8) {
    Widgets.SetChText("8");
  } else if (!Widgets.Differential() && *n == 8) {
    Widgets.SetChText("16");
  }
}

void TMainForm::GoButtonClick() {
  // Enter reaches this also while a run goes on.
  if (!Widgets.Enabled(TControl::GoButton)) return;
  EnableSettings(false);
  try {
    DeviceIndex = BoardIndexOf(Widgets.SelectedDevice());
    // The board is reset even when the settings turn out to be wrong.
    BRD_Reset(DeviceIndex);

    const int RangeIndex = Widgets.RangeIndex();
    const bool Differential = Widgets.Differential();
    const std::string ChText = Widgets.ChText();
    const std::optional<int32_t> Count = TextToInt(ChText);
    if (!Count) throw TRefusedStart(NotAnInteger(ChText));
    const uint32_t n = static_cast<uint32_t>(*Count);
    if (n % 2 != 0) throw TRefusedStart("Can't acquire odd number of channels.");
    if (n < 2 || n > (Differential ? 8u : 16u))
      throw TRefusedStart(std::string("Can't acquire ") + std::to_string(n) + " channels.");

    const std::string HzText = Widgets.HzText();
    const std::optional<double> Rate = TextToFloat(HzText);
    if (!Rate) throw TRefusedStart(NotAFloat(HzText));

    LogFormat = Widgets.LogFormatIndex() == 0 ? TLogFormat::Raw : TLogFormat::AllChannelsCsv;
    StartRun(n, Differential, RangeIndex, *Rate);
  } catch (const std::exception& Refusal) {
    // A refused start, or a reader that could not be created: the settings
    // are the user's again, and the box says why.
    EnableSettings(true);
    Widgets.ShowError(Refusal.what());
  }
}

void TMainForm::StartRun(uint32_t n, bool Differential, int RangeIndex, double Rate) {
  TResultCode e = SendDmaControl(DmaControlStop, DeviceIndex);
  if (e != 0 && e != DmaAlreadyStopped) {
    Log(ErrorLine(e, "stopping"));
    EnableSettings(true);
    return;
  }
  // The reader of a run whose stop failed: its DMA is stopped now, so it ends.
  DataThread.reset();

  Sleep(1);
  BRD_Reset(DeviceIndex);
  Sleep(1);

  PIO_Out32(DeviceIndex, regTransferSize, RequestedDmaDataSize);
  DMADataSize = PIO_In32(DeviceIndex, regTransferSize);
  Log("DMADataSize = " + Hex(DMADataSize, "%X"));
  if (DMADataSize < SmallestDmaDataSize || DMADataSize > LargestDmaDataSize) {
    Log(DMADataSize < SmallestDmaDataSize ? "DMADataSize is too small." : "DMADataSize is too large.");
    EnableSettings(true);
    return;
  }

  const uint32_t RangeCode = RangeIndex == TwentyVoltItem ? TwentyVoltRangeCode : static_cast<uint32_t>(RangeIndex);
  const uint32_t AllChannels = static_cast<uint32_t>(-1);
  for (uint32_t iSequencer = 0; iSequencer < 2; ++iSequencer) {
    e = ADC_SetRange1(DeviceIndex, iSequencer, AllChannels, RangeCode);
    if (e != 0) {
      Log(ErrorLine(e, "setting range"));
      EnableSettings(true);
      return;
    }
  }
  e = ADC_SetRate(DeviceIndex, 0, Rate);
  if (e != 0) {
    Log(ErrorLine(e, "setting rate"));
    EnableSettings(true);
    return;
  }

  const uint16_t Word = ControlWord(n, Differential);
  e = SendDmaControl(DmaControlStart, DeviceIndex);
  if (e != 0) Log(ErrorLine(e, "starting"));

  DataThread = std::make_unique<TDataThread>(TRunSettings{DeviceIndex, DMADataSize, LogFormat});
  DataThread->Wnd = &Widgets;
  // The file name carries the item index, 6 for "±20V" as well.
  DataThread->Suffix = FloatToText(Rate) + " Hz @ " + std::to_string(RangeIndex) + (Differential ? "D" : "");
  DataThread->Start();
  // The board delivers from the start words on: with no reads queued yet,
  // the first buffers would be lost.
  DataThread->WaitUntilReading(ReaderStartTimeoutMs);

  Log("Start/Stop = " + Hex(StartWord16(Word), "%04X") + "/" + Hex(Word & ~kRunBit, "%04X"));
  WriteStartWords(DeviceIndex, Word, Uses32BitScheme());
  EnableStop(true);
}

void TMainForm::StopButtonClick() {
  // Esc reaches this also while no run goes on, and depth messages during
  // the stop's own wait must not stop twice.
  if (!Widgets.Enabled(TControl::StopButton)) return;
  StopRun();
  if (CloseAfterStop) {
    CloseAfterStop = false;
    Widgets.Close();
  }
}

void TMainForm::StopRun() {
  EnableStop(false);
  Stopping = true;
  WriteStopWords(DeviceIndex, Uses32BitScheme());
  PIO_PollForIRQ(DeviceIndex, 0);
  const TResultCode e = SendDmaControl(DmaControlStop, DeviceIndex);
  if (e != 0) {
    // The reader is left running; the next start ends it.
    Log(ErrorLine(e, "stopping"));
    EnableSettings(true);
    Stopping = false;
    return;
  }
  if (DataThread) {
    DataThread->Terminate();
    // The lines and depths the threads post while the run ends appear now.
    while (!DataThread->IsDone()) Widgets.ProcessMessages();
    DataThread.reset();
  }
  // What the reader posted just before it was done comes before "Done.".
  Widgets.ProcessMessages();
  EnableSettings(true);
  Log("Done.");
  Stopping = false;
}

void TMainForm::WMQueueDepth(intptr_t LParam) {
  Widgets.SetDepthText(LParam == 0 ? std::string() : std::string("Backed Up ") + std::to_string(LParam));
  if (LParam >= HaltDepth && Widgets.Enabled(TControl::StopButton)) {
    Log("Logging too backed up, risk of memory overflow. Halting.");
    Log("May need to use a smaller log format(raw is smallest), or log to a faster drive.");
    StopButtonClick();
  }
}

void TMainForm::WMLogLine(intptr_t LParam) {
  std::unique_ptr<std::string> Line(reinterpret_cast<std::string*>(LParam));
  Log(*Line);
}

bool TMainForm::CloseQuery() {
  if (Stopping) {
    CloseAfterStop = true;
    return false;
  }
  if (Widgets.Enabled(TControl::StopButton)) {
    StopRun();
    // This close goes on; one that came during the stop is the same close.
    CloseAfterStop = false;
  }
  return true;
}

void TMainForm::EnableSettings(bool Enable) {
  for (TControl Control : {TControl::DeviceCombo, TControl::RangeRadios, TControl::DifferentialCheck, TControl::HzEdit,
                           TControl::GoButton})
    Widgets.SetEnabled(Control, Enable);
}

void TMainForm::EnableStop(bool Enable) { Widgets.SetEnabled(TControl::StopButton, Enable); }

bool TMainForm::Uses32BitScheme() const { return IsNewer32BitLayout(BoardId); }

void TMainForm::Log(const std::string& Line) { Widgets.AppendLog(Line); }

}  // namespace logger
