// A process-wide object built on first use in the library's own storage and
// never destroyed: code running while the library unloads can still use it,
// and unloading frees its storage with the library.
#pragma once

#include <new>
#include <utility>

namespace VORA::Platform {

template <typename T>
class NeverDestroyed {
public:
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace VORA::Platform
