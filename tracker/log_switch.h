// The core-log switch as a host without C++ reaches it: the C export
// tessavineTrackerSetLog (vora/plugin_interface.h) and the environment
// variable TESSAVINE_LOG, read when the library loads.
#pragma once

namespace VORA::Tracker {

// TESSAVINE_LOG=1 switches the core log on; unset, empty or 0 leaves it
// off; any other value leaves it off and says so on the debug output.
void readLogSwitchAtLoad();

}  // namespace VORA::Tracker
