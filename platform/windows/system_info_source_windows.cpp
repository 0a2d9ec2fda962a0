// Windows sources of the small device and system getters: the registry and
// RtlGetVersion (or kernel32.dll's version resource) for the system version,
// version resources, native system information, the registry's processor
// description, computer and user names, the memory status, the Windows
// Runtime's advertising manager and the top-level windows.
#include "platform/system_info_source.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/windows/com_ptr.h"
#include "platform/windows/module_file_windows.h"
#include "platform/windows/system_procedure_windows.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text_windows.h"
#include "platform/windows/windows_runtime_windows.h"

// Named, not unnamed: the compiler must not conclude from this file alone
// that no class implements the interface (the system's does).
namespace VORA::Platform::AdvertisingAbi {

// Windows.System.UserProfile.IAdvertisingManagerStatics
struct IAdvertisingManagerStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_AdvertisingId(HSTRING* value) = 0;
};
constexpr IID kIAdvertisingManagerStatics = {
    0xadd3468c, 0xa273, 0x48cb, {0xb3, 0x46, 0x35, 0x44, 0x52, 0x2d, 0x55, 0x81}};

}  // namespace VORA::Platform::AdvertisingAbi

namespace VORA::Platform::SystemInfoSource {
namespace {

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr wchar_t kProcessorKey[] = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// Architecture codes of GetNativeSystemInfo.
constexpr WORD kArchitectureX86 = 0;
constexpr WORD kArchitectureArm = 5;
constexpr WORD kArchitectureItanium = 6;
constexpr WORD kArchitectureX64 = 9;
constexpr WORD kArchitectureArm64 = 12;

class RegistryKey {
public:
    RegistryKey(HKEY root, const wchar_t* name) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(root, name, 0, KEY_READ, &key) == ERROR_SUCCESS) key_.reset(key);
    }
    bool open() const { return key_.isValid(); }

    std::optional<DWORD> dword(const wchar_t* name) const {
        DWORD value = 0;
        DWORD type = 0;
        DWORD size = sizeof value;
        const LSTATUS status =
            ::RegQueryValueExW(key_.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
        return value;
    }

    // A string value into `buffer` of `bytes` bytes; false when it cannot be read.
    bool text(const wchar_t* name, wchar_t* buffer, DWORD bytes) const {
        DWORD type = 0;
        const LSTATUS status =
            ::RegQueryValueExW(key_.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
        return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
    }

private:
    UniqueRegistryKey key_;
};

// The version numbers are written as the signed 32-bit values they are read
// into.
std::string joinVersion(DWORD a, DWORD b, DWORD c, DWORD d) {
    const auto part = [](DWORD value) { return std::to_string(static_cast<std::int32_t>(value)); };
    return part(a) + "." + part(b) + "." + part(c) + "." + part(d);
}

// RtlGetVersion answers without the compatibility shims that make the
// public version query report an older system to an unmanifested host.
std::string windows10Version() {
    std::optional<DWORD> major;
    {
        const RegistryKey key(HKEY_LOCAL_MACHINE, kCurrentVersionKey);
        if (key.open()) major = key.dword(L"CurrentMajorVersionNumber");
    }
    if (!major || *major <= 9) return {};

    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto getVersion = systemProcedure<GetVersion>(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    if (getVersion == nullptr) return {};
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (getVersion(&version) != 0) return {};

    const RegistryKey key(HKEY_LOCAL_MACHINE, kCurrentVersionKey);
    if (!key.open()) return {};
    const DWORD ubr = key.dword(L"UBR").value_or(0);
    return joinVersion(version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber, ubr);
}

// The fixed part of a version resource; false when the file has none.
bool fixedFileInfo(const std::vector<BYTE>& resource, VS_FIXEDFILEINFO& info) {
    void* block = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(resource.data(), L"\\", &block, &length) || block == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return false;
    }
    info = *static_cast<const VS_FIXEDFILEINFO*>(block);
    return true;
}

// Systems before Windows 10: kernel32.dll's file version, its language-
// neutral resource rather than a localised one.
std::string kernel32Version() {
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeExW(FILE_VER_GET_NEUTRAL, L"kernel32.dll", &handle);
    if (size == 0) return {};
    std::vector<BYTE> resource(size);
    if (!::GetFileVersionInfoExW(FILE_VER_GET_NEUTRAL, L"kernel32.dll", 0, size, resource.data())) return {};
    VS_FIXEDFILEINFO info{};
    if (!fixedFileInfo(resource, info)) return {};
    return joinVersion(HIWORD(info.dwFileVersionMS), LOWORD(info.dwFileVersionMS), HIWORD(info.dwFileVersionLS),
                       LOWORD(info.dwFileVersionLS));
}

struct WindowSearch {
    DWORD processId = 0;
    HWND found = nullptr;
};

// Only a visible window that no other window owns: the one a user sees as
// the program's main window, not a tool window or a hidden helper.
BOOL CALLBACK considerVisibleUnownedWindow(HWND window, LPARAM context) {
    WindowSearch& search = *reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != search.processId || ::GetWindow(window, GW_OWNER) != nullptr || !::IsWindowVisible(window)) {
        return TRUE;
    }
    search.found = window;
    return FALSE;
}

}  // namespace

std::string osVersion() {
    std::string version = windows10Version();
    return version.empty() ? kernel32Version() : version;
}

std::string appVersion() {
    const std::wstring file = ModuleFile::fileName(nullptr);
    if (file.empty()) return {};
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0) return {};
    std::vector<BYTE> resource(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, resource.data())) return {};
    VS_FIXEDFILEINFO info{};
    if (!fixedFileInfo(resource, info)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(HIWORD(info.dwProductVersionMS)),
                  static_cast<unsigned>(LOWORD(info.dwProductVersionMS)),
                  static_cast<unsigned>(HIWORD(info.dwProductVersionLS)),
                  static_cast<unsigned>(LOWORD(info.dwProductVersionLS)));
    return text;
}

CpuArchitecture nativeCpuArchitecture() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case kArchitectureX86: return CpuArchitecture::X86;
        case kArchitectureArm: return CpuArchitecture::Arm;
        case kArchitectureItanium: return CpuArchitecture::Itanium;
        case kArchitectureX64: return CpuArchitecture::X64;
        case kArchitectureArm64: return CpuArchitecture::Arm64;
        default: return CpuArchitecture::Unknown;
    }
}

std::optional<std::string> cpuModel() {
    const RegistryKey key(HKEY_LOCAL_MACHINE, kProcessorKey);
    if (!key.open()) return std::nullopt;
    wchar_t name[512] = {};
    // One character short of the buffer, so the text always ends in a NUL.
    if (!key.text(L"ProcessorNameString", name, sizeof name - sizeof name[0])) return std::string();
    return WideText::toUtf8(WideText::upToNul(name, sizeof name / sizeof name[0]));
}

std::string deviceName() {
    wchar_t name[1024] = {};
    DWORD size = sizeof name / sizeof name[0];
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return WideText::toUtf8(WideText::upToNul(name, sizeof name / sizeof name[0]));
}

std::string userName() {
    // The longest user name and its terminator.
    wchar_t name[257] = {};
    DWORD size = sizeof name / sizeof name[0];
    if (!::GetUserNameW(name, &size)) return {};
    return WideText::toUtf8(WideText::upToNul(name, sizeof name / sizeof name[0]));
}

std::string advertisingId() {
    ComPtr<AdvertisingAbi::IAdvertisingManagerStatics> manager;
    WindowsRuntime::getFactory(L"Windows.System.UserProfile.AdvertisingManager",
                               AdvertisingAbi::kIAdvertisingManagerStatics,
                               manager.putVoid());
    WindowsRuntime::String id;
    WindowsRuntime::check(manager->get_AdvertisingId(id.put()), "AdvertisingManager.AdvertisingId");
    return id.toUtf8();
}

std::optional<long long> totalPhysicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
    return static_cast<long long>(status.ullTotalPhys);
}

// The first visible, unowned top-level window of this process in Z order.
std::optional<ClientSize> mainWindowClientSize() {
    WindowSearch search;
    search.processId = ::GetCurrentProcessId();
    ::EnumWindows(&considerVisibleUnownedWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) return std::nullopt;
    RECT client{};
    if (!::GetClientRect(search.found, &client)) return std::nullopt;
    return ClientSize{static_cast<unsigned int>(client.right - client.left),
                      static_cast<unsigned int>(client.bottom - client.top)};
}

}  // namespace VORA::Platform::SystemInfoSource
