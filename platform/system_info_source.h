// What each operating system provides for the device and system getters.
// The shared rules (rounding, the landscape rule, fixed answers) are built
// on these in misc.cpp; the larger sources have headers of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VORA::Platform::SystemInfoSource {

// Four decimal numbers joined by '.'; empty if no version can be read.
std::string osVersion();

// Product version of the host executable, empty if it has none.
std::string appVersion();

enum class CpuArchitecture { X86, X64, Arm, Arm64, Itanium, Unknown };
CpuArchitecture nativeCpuArchitecture();

// Empty optional: the processor description cannot be opened. Empty text:
// it opened but holds no name.
std::optional<std::string> cpuModel();

std::string deviceName();
std::string userName();

// Empty: advertising identification is off or does not exist.
std::string advertisingId();

std::optional<long long> totalPhysicalMemory();

struct ClientSize {
    unsigned int width = 0;
    unsigned int height = 0;
};
// Empty when the process has no visible, unowned top-level window.
std::optional<ClientSize> mainWindowClientSize();

}  // namespace VORA::Platform::SystemInfoSource
