// The Linux IPC endpoint's name, for tests that speak to it directly.
#pragma once

#include <string>

namespace VORA::Platform::IpcTransportLinux {

// The abstract Unix-socket name (without its leading NUL) on which the
// process `processId` receives.
std::string socketName(long processId);

}  // namespace VORA::Platform::IpcTransportLinux
