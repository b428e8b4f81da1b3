// The main form's logic: the device list, the Go and Stop sequences that
// program the board through Veyra and run the reader thread, the message
// log and the queue depth. It reaches the window only through TFormWidgets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logger/DataThread.h"
#include "logger/LogFiles.h"
#include "logger/ui/FormWidgets.h"
#include "veyra.h"

namespace logger {

// Sends one DMA control byte (boards::DmaControlStop or DmaControlStart) to
// board iBoard; Veyra's result.
TResultCode SendDmaControl(uint8_t Code, uint64_t iBoard);

// The register writes with which Go starts board iBoard's sequencers on the
// control word Word, and with which Stop stops them, in the board's 32-bit
// scheme or the older 16-bit one.
void WriteStartWords(uint64_t iBoard, uint16_t Word, bool Uses32BitScheme);
void WriteStopWords(uint64_t iBoard, bool Uses32BitScheme);

class TMainForm final : public TFormEvents {
 public:
  // Registers itself as Widgets' event handler.
  explicit TMainForm(TFormWidgets& Widgets);
  // Ends a reader that is still running (after a failed stop) and waits for it.
  ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Lists the boards Veyra found, selects the first and reads its BoardId.
  void FormCreate();

  void DeviceComboChange() override;
  void DifferentialCheckClick() override;
  void GoButtonClick() override;
  void StopButtonClick() override;
  void WMQueueDepth(intptr_t LParam) override;
  void WMLogLine(intptr_t LParam) override;
  // A close during a run stops the run first; one during the stop sequence
  // is carried out when the stop is done.
  bool CloseQuery() override;

  // The board and the settings that a run must not change: device list,
  // range, differential check, rate and Go.
  void EnableSettings(bool Enable);
  void EnableStop(bool Enable);

  // The board of the current or last run (the list index widened with its
  // sign: no selection is all ones, which Veyra refuses).
  uint64_t DeviceIndex = 0;
  // RegisterMapId of the selected board: upper half 1 selects the 32-bit
  // start and stop words, anything else the 16-bit ones.
  uint32_t BoardId = 0;
  // Bytes per DMA buffer of the current or last run, as TransferSize read back.
  uint32_t DMADataSize = 0;
  TLogFormat LogFormat = TLogFormat::Raw;
  // The reader of the current run; after a failed stop, of the last one.
  std::unique_ptr<TDataThread> DataThread;

 private:
  // The start sequence after the settings were read; returns normally also
  // when a step ends it.
  void StartRun(uint32_t n, bool Differential, int RangeIndex, double Rate);
  // The stop sequence, with Stop already tested.
  void StopRun();
  bool Uses32BitScheme() const;
  void Log(const std::string& Line);

  TFormWidgets& Widgets;
  bool Stopping = false;
  bool CloseAfterStop = false;
};

}  // namespace logger
