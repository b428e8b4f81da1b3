// Discovery of the boards, start-up at load and shut-down at unload: the
// routines that the library's entry runs.
#pragma once

#include "Core.h"

namespace veyra {

TStringArray16 EnumerateDevicePaths(const GUID& classGuid);
void BuildDeviceTable();
uint8_t DetectOSClass();
void InitializeLibrary();
void LibraryDetach(DWORD reason);
// Ends sequencer iSequencer's acquisition while the process detaches. It must
// not wait for a thread that needs the detach notification to end (on
// Windows the loader lock is held): it signals such threads and leaves them.
void EndAcquisitionAtDetach(TDeviceData& board, unsigned iSequencer);
// The library's process-detach step: runs the handler that start-up
// installed, then releases the board table.
void ProcessDetach();

}  // namespace veyra
