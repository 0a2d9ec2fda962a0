// Where the Linux IPC endpoint lives, for tests that speak to it directly.
#pragma once

#include <string>

namespace VORA::Platform::IpcTransportLinux {

// The file name of the socket on which the process `processId` receives.
std::string socketName(long processId);

// The effective user's own folder below $TMPDIR (or /tmp), where the socket
// lives when $XDG_RUNTIME_DIR is unset or unfit; it may not exist yet.
std::string fallbackFolder();

}  // namespace VORA::Platform::IpcTransportLinux
