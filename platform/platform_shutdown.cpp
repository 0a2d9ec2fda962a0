/*
 * Closes IPC first, so no callback is running when the caches are emptied.
 */
#include "platform/platform_shutdown.h"

#include "platform/device_information.h"
#include "platform/ipc_receiver.h"

namespace VORA::Platform {

void shutdown() {
    Misc::ipcClose();
    Misc::releaseDeviceInformation();
}

}  // namespace VORA::Platform
