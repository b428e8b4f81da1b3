// The program binds Veyra's plain export names at load time, when Veyra's
// start-up finds the boards. A test must put its boards on the simulated bus
// before that start-up, so the form under test finds those names here
// instead: each forwards to the Veyra that the test loads as a client
// (VeyraByName.cpp), with the arguments unchanged.
#pragma once

#include "tests/support/VeyraLib.h"

namespace loggertest {

// The library the plain names forward to; set while a test has it loaded.
extern veyratest::VeyraLib* LoadedVeyra;

}  // namespace loggertest
