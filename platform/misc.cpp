/*
 * Answers the host's questions about device, system, user and window by forwarding to the platform
 * sources and turning a missing value into a plain fallback such as "unknown cpu", 0 or an empty
 * size. The OS version, device model and GPU list go through caches in one shared object, and its
 * mutex is held for the whole lookup. The remaining getters ask their source on each call, and the
 * advertising-id ones take the same mutex.
 */
#include "vora/platform/misc.h"

#include <stdexcept>

#include "base/cached_until_found.h"
#include "base/memory_size.h"
#include "base/mutex.h"
#include "base/never_destroyed.h"
#include "base/utf8.h"
#include "platform/device_information.h"
#include "platform/hardware_model_source.h"
#include "platform/process_list_source.h"
#include "platform/system_info_source.h"
#include "platform/user_locale_source.h"

namespace VORA::Platform::Misc {
namespace {

using SystemInfoSource::CpuArchitecture;

// The device-information lock and the two caches it guards. Never destroyed:
// a host may still ask during unload.
struct DeviceInformation {
    // Also held around the advertising-id queries: every device-information
    // query shares it.
    Base::Mutex mutex;
    CachedUntilFound<std::string> model GUARDED_BY(mutex);
    CachedUntilFound<std::vector<std::string>> gpus GUARDED_BY(mutex);
    // Every attribution request carries it; the running kernel cannot change.
    CachedUntilFound<std::string> osVersion GUARDED_BY(mutex);
};

// The static is built on the first call, which C++ makes safe when several threads arrive at once.
DeviceInformation& deviceInformation() {
    static NeverDestroyed<DeviceInformation> instance;
    return instance.get();
}

SystemInfoSource::ClientSize mainWindowSize() {
    return SystemInfoSource::mainWindowClientSize().value_or(SystemInfoSource::ClientSize{});
}

}  // namespace

std::string getPlatform() { return "W"; }

std::string getOsVersion() {
    DeviceInformation& info = deviceInformation();
    Base::MutexLock lock(info.mutex);
    return info.osVersion.get([] { return SystemInfoSource::osVersion(); });
}

std::string getAppVersion() { return SystemInfoSource::appVersion(); }

std::string getCpuType() {
    switch (SystemInfoSource::nativeCpuArchitecture()) {
        case CpuArchitecture::X86: return "x86";
        case CpuArchitecture::X64: return "x64";
        case CpuArchitecture::Arm: return "arm";
        case CpuArchitecture::Arm64: return "arm64";
        case CpuArchitecture::Itanium: return "Intel Itanium - based";
        case CpuArchitecture::Unknown: break;
    }
    return "unknown";
}

// The fallback covers only a missing value. On Linux that means /proc/cpuinfo could not be opened;
// a file without a "model name" line gives an empty string instead.
std::string getCPUModel() { return SystemInfoSource::cpuModel().value_or("unknown cpu"); }

std::string getDeviceModel() {
    DeviceInformation& info = deviceInformation();
    Base::MutexLock lock(info.mutex);
    return info.model.get(&HardwareModelSource::queryDeviceModel);
}

std::vector<std::string> getGPUModelList() {
    DeviceInformation& info = deviceInformation();
    Base::MutexLock lock(info.mutex);
    return info.gpus.get(&HardwareModelSource::queryGpuModels);
}

std::string getDeviceName() { return SystemInfoSource::deviceName(); }

std::string getUserName() { return SystemInfoSource::userName(); }

// On POSIX this throws std::runtime_error when the locale has no two-letter territory: de_AT.UTF-8
// gives "AT", plain "de" throws.
std::string getCountry() { return UserLocaleSource::country(); }

std::string getLanguage() { return UserLocaleSource::language(); }

std::string getAdvertisingId() {
    Base::MutexLock lock(deviceInformation().mutex);
    return SystemInfoSource::advertisingId();
}

// An empty id counts as limited tracking, so this is true on Linux, where the source returns none.
bool getIsLimitAdTracking() {
    Base::MutexLock lock(deviceInformation().mutex);
    return SystemInfoSource::advertisingId().empty();
}

std::string getMcc() { return {}; }

std::string getMnc() { return {}; }

long long getPhysicallyInstalledSystemMemory() { return SystemInfoSource::totalPhysicalMemory().value_or(0); }

double getPhysicallyInstalledSystemMemoryGB() {
    const std::optional<long long> bytes = SystemInfoSource::totalPhysicalMemory();
    return bytes ? roundedGibibytes(*bytes) : 0.0;
}

// Returns a process id, or 0 when no process matches. The name is checked first because the search
// expects UTF-8.
long getProcessorID(const std::string& exeName) {
    if (!isValidUtf8(exeName)) throw std::range_error("getProcessorID: executable name is not valid UTF-8");
    return ProcessListSource::findByExecutableName(exeName);
}

// Empties the three caches under one lock; the object and its mutex stay, so later getters can
// still lock it.
void releaseDeviceInformation() {
    DeviceInformation& info = deviceInformation();
    Base::MutexLock lock(info.mutex);
    info.model.reset();
    info.gpus.reset();
    info.osVersion.reset();
}

unsigned int getWindowWidth() { return mainWindowSize().width; }

unsigned int getWindowHeight() { return mainWindowSize().height; }

bool getIsLandscapeWindow() {
    // One query supplies both sides, so a resize cannot mix an old width with a new height.
    const SystemInfoSource::ClientSize size = mainWindowSize();
    // A square is not landscape.
    return size.width > size.height;
}

}  // namespace VORA::Platform::Misc
