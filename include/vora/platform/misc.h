// Facts about the machine, the user and the host application. Getters do
// not fail unless stated: they return empty values or the documented
// fallback texts. Only the device model and the graphics-adapter list are
// cached, once known, for the life of the process.
#pragma once

#include <string>
#include <vector>

#include "vora/export.h"

namespace VORA::Platform::Misc {

// Always "W": the server knows no other platform letter.
VORA_API std::string getPlatform();

// Four decimal numbers joined by '.'; empty if no version can be read.
VORA_API std::string getOsVersion();

// Product version of the host executable, "%u.%u.%u.%u"; empty if it has none.
VORA_API std::string getAppVersion();

// "x86", "x64", "arm", "arm64", "Intel Itanium - based" or "unknown".
VORA_API std::string getCpuType();

// The processor's marketing name; "unknown cpu" if the system's processor
// description cannot be opened, empty if it has no name.
VORA_API std::string getCPUModel();

VORA_API std::string getDeviceModel();
VORA_API std::vector<std::string> getGPUModelList();
VORA_API std::string getDeviceName();
VORA_API std::string getUserName();

// ISO 3166-1 two-letter code and BCP 47 tag of the user's settings. Throw
// std::runtime_error when the user has none.
VORA_API std::string getCountry();
VORA_API std::string getLanguage();

VORA_API std::string getAdvertisingId();
VORA_API bool getIsLimitAdTracking();

// Always empty: no mobile network.
VORA_API std::string getMcc();
VORA_API std::string getMnc();

// Total physical memory usable by the system, in bytes and in gibibytes
// rounded to two decimals; 0 when it cannot be read.
VORA_API long long getPhysicallyInstalledSystemMemory();
VORA_API double getPhysicallyInstalledSystemMemoryGB();

// The process id of the first running process whose executable file name
// equals `exeName` without regard to case; 0 if none. Throws
// std::range_error if `exeName` is not valid UTF-8.
VORA_API long getProcessorID(const std::string& exeName);

// Client area of the host's main window; 0, 0 and false without one.
VORA_API unsigned int getWindowWidth();
VORA_API unsigned int getWindowHeight();
VORA_API bool getIsLandscapeWindow();

}  // namespace VORA::Platform::Misc
