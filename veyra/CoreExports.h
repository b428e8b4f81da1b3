// Discovery of the boards, start-up at load and shut-down at unload: the
// routines that the library's entry runs.
#pragma once

#include "veyra/Core.h"

namespace veyra {

TStringArray16 EnumerateDevicePaths(const GUID& classGuid);
void BuildDeviceTable();
uint8_t DetectOSClass();
void InitializeLibrary();
void LibraryDetach(DWORD reason);
// Whether any thread of the acquisition engine is still inside the library.
// Each holds the library loaded while it runs, so an unload finds none; only
// a process that ends with acquisitions running does.
bool EngineThreadsRemain();
// Ends sequencer iSequencer's acquisition while the process detaches, without
// waiting for a thread that has not finished (on Windows a thread cannot
// end while the detach notification runs): with no engine thread left it
// releases everything, otherwise it only asks the threads to stop.
void EndAcquisitionAtDetach(uint64_t iBoard, unsigned iSequencer);
// The library's process-detach step: runs the handler that start-up
// installed, then releases the board table. When the process is ending
// (rtl/LibraryEntry.h) it does neither.
void ProcessDetach(bool processEnding = false);

}  // namespace veyra
