// The device-information caches, as far as unload needs them.
#pragma once

namespace VORA::Platform::Misc {

// Empties the device-model and graphics-adapter caches; a later getter asks
// the system again.
void releaseDeviceInformation();

}  // namespace VORA::Platform::Misc
