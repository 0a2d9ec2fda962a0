// Owners of the system's handles, one template for every kind: a handle
// closed on every path, moved but never copied, so no handle is closed twice
// or left open when a function returns early. Each kind of handle brings a
// small policy with its type, its closer and which values mean "none".
#pragma once

#include <windows.h>

#include <utility>

namespace VORA::Platform {

template <typename Policy>
class UniqueResource {
public:
    using Type = typename Policy::Type;

    UniqueResource() noexcept = default;
    // Takes over `value`, which may be one of the values that mean none.
    explicit UniqueResource(Type value) noexcept : value_(value) {}
    ~UniqueResource() { reset(); }

    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    Type get() const noexcept { return value_; }
    bool isValid() const noexcept { return Policy::isValid(value_); }
    explicit operator bool() const noexcept { return isValid(); }

    // Gives the handle up without closing it; the caller owns it then.
    [[nodiscard]] Type release() noexcept { return std::exchange(value_, Policy::none()); }

    // Closes the handle held (if any) and takes over `value`.
    void reset(Type value = Policy::none()) noexcept {
        const Type old = std::exchange(value_, value);
        if (Policy::isValid(old)) Policy::close(old);
    }

    // Closes now, for a caller that must know: closing a file can report a
    // write error the file system deferred. True when nothing was held.
    bool close() noexcept {
        const Type old = release();
        return !Policy::isValid(old) || Policy::close(old);
    }

    // For a call that returns a handle through an out parameter; whatever
    // was held is closed first.
    Type* put() noexcept {
        reset();
        return &value_;
    }

private:
    Type value_ = Policy::none();
};

// Kernel objects: files, processes, threads, events, pipes, tokens and
// snapshots. Some calls report failure with null (OpenProcess, CreateEvent),
// others with INVALID_HANDLE_VALUE (CreateFile, CreateToolhelp32Snapshot):
// neither is ever closed. (The current process's pseudo-handle has the value
// of INVALID_HANDLE_VALUE and needs no closing either.)
struct KernelHandlePolicy {
    using Type = HANDLE;
    static Type none() noexcept { return nullptr; }
    static bool isValid(Type handle) noexcept { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    static bool close(Type handle) noexcept { return ::CloseHandle(handle) != 0; }
};
using UniqueHandle = UniqueResource<KernelHandlePolicy>;

// An open registry key. The predefined roots (HKEY_LOCAL_MACHINE, ...) are
// never given to one.
struct RegistryKeyPolicy {
    using Type = HKEY;
    static Type none() noexcept { return nullptr; }
    static bool isValid(Type key) noexcept { return key != nullptr; }
    static bool close(Type key) noexcept { return ::RegCloseKey(key) == ERROR_SUCCESS; }
};
using UniqueRegistryKey = UniqueResource<RegistryKeyPolicy>;

// A hook procedure installed with SetWindowsHookEx.
struct WindowsHookPolicy {
    using Type = HHOOK;
    static Type none() noexcept { return nullptr; }
    static bool isValid(Type hook) noexcept { return hook != nullptr; }
    static bool close(Type hook) noexcept { return ::UnhookWindowsHookEx(hook) != 0; }
};
using UniqueWindowsHook = UniqueResource<WindowsHookPolicy>;

}  // namespace VORA::Platform
