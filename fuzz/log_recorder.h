// The one log capture of a fuzzing run: every piece the library's logger
// writes goes there instead of the debug output, so a target can check what
// was logged and the run stays quiet.
#pragma once

#include "tests/support/log_capture.h"

namespace tessavine_fuzz {

// Started on the first call; never destroyed, as the library's worker
// threads still log while it shuts down at exit.
tessavine_test::LogCapture& recordedLog();

}  // namespace tessavine_fuzz
