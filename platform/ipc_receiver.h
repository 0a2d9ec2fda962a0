// Teardown of the receiving side of ipcOpen, for unload and tests.
#pragma once

namespace VORA::Platform::Misc {

// Stops the receiver's thread and waits for it (and for a callback that is
// running). Afterwards nothing is received any more and ipcOpen stays
// without effect. Safe to call when ipcOpen was never called, and twice.
void ipcClose();

}  // namespace VORA::Platform::Misc
