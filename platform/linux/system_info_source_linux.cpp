// Linux sources of the small device and system getters: uname for the
// kernel release and host name, kernel.arch (or uname) for the architecture, /proc/cpuinfo for the
// processor name, sysinfo for the memory size and the password database for
// the user name.
#include "platform/system_info_source.h"

#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/version_text.h"

namespace VORA::Platform::SystemInfoSource {

// The kernel release stands for the system version: its first four runs of
// decimal digits, so 6.1.0-18-amd64 gives 6.1.0.18.
std::string osVersion() {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return fourPartVersion(names.release);
}

// ELF files carry no product version.
std::string appVersion() { return {}; }

namespace {

// The kernel's machine name. uname answers with the personality's: under
// PER_LINUX32 (setarch i686, linux32) an x86_64 kernel says "i686". The
// kernel.arch sysctl is not bent by the personality; older kernels lack it.
std::string machineName() {
    std::ifstream arch("/proc/sys/kernel/arch");
    std::string name;
    if (std::getline(arch, name) && !name.empty()) return name;
    utsname names{};
    if (::uname(&names) != 0) return {};
    return names.machine;
}

CpuArchitecture architectureOf(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") return CpuArchitecture::X64;
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return CpuArchitecture::X86;
    if (machine == "aarch64" || machine == "arm64" || machine == "aarch64_be") return CpuArchitecture::Arm64;
    if (machine.compare(0, 3, "arm") == 0) return CpuArchitecture::Arm;
    if (machine == "ia64") return CpuArchitecture::Itanium;
    return CpuArchitecture::Unknown;
}

}  // namespace

// The machine's type, also for a 32-bit process on a 64-bit kernel.
CpuArchitecture nativeCpuArchitecture() {
    const CpuArchitecture reported = architectureOf(machineName());
    // A 64-bit build runs only on a 64-bit machine, whatever a personality
    // makes uname say on kernels without kernel.arch.
#if defined(__x86_64__)
    if (reported == CpuArchitecture::X86) return CpuArchitecture::X64;
#elif defined(__aarch64__)
    if (reported == CpuArchitecture::Arm) return CpuArchitecture::Arm64;
#endif
    return reported;
}

// The first "model name" line of the first processor.
std::optional<std::string> cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (!cpuinfo.is_open()) return std::nullopt;
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.empty()) break;  // end of the first processor's block
        if (line.compare(0, 10, "model name") != 0) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::string();
}

std::string deviceName() {
    char name[1024] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string userName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_name == nullptr) {
        return {};
    }
    return result->pw_name;
}

// Linux has no advertising identifier.
std::string advertisingId() { return {}; }

std::optional<long long> totalPhysicalMemory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    return static_cast<long long>(info.totalram) * static_cast<long long>(info.mem_unit);
}

// A library cannot find the host's window without a display-server client
// of its own; Linux processes are treated as having none.
std::optional<ClientSize> mainWindowClientSize() { return std::nullopt; }

}  // namespace VORA::Platform::SystemInfoSource
