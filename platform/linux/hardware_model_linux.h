// The Linux hardware-model readers, with the folders they read given, so
// they can be tried on a prepared tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace VORA::Platform::HardwareModelLinux {

// The firmware's product name (DMI), else the device-tree model; trailing
// white space and NULs are dropped. Empty when neither says.
std::string deviceModelFrom(const std::filesystem::path& dmiProductName,
                            const std::filesystem::path& deviceTreeModel);

// One name per PCI function of the display class (0x03) in `pciDevices`,
// ordered by PCI address. Names come from the first PCI id database that
// exists; unknown ids are written "Vendor 10de" and "Device 2206".
std::vector<std::string> displayAdaptersFrom(const std::filesystem::path& pciDevices,
                                             const std::vector<std::filesystem::path>& idDatabases);

}  // namespace VORA::Platform::HardwareModelLinux
