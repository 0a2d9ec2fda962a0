// Unload of the platform layer: stops the IPC receiver's thread (waiting for
// a callback that is running) and frees what the platform holds on the heap
// (the IPC callback, the device-information caches). Call it before
// anything the host's IPC callback may reach is torn down.
#pragma once

namespace VORA::Platform {

void shutdown();

}  // namespace VORA::Platform
