// The computer's model name and its graphics adapters, as the system
// describes its hardware. Uncached: the caller caches and locks.
#pragma once

#include <string>
#include <vector>

namespace VORA::Platform::HardwareModelSource {

// Empty when the system does not say.
std::string queryDeviceModel();

// In the order the system lists them; empty when there is none.
std::vector<std::string> queryGpuModels();

}  // namespace VORA::Platform::HardwareModelSource
