// A process-wide object that is built on first use and never destroyed, and
// that owns no heap memory of its own: code running while the library unloads
// can still use it, and unloading leaks nothing.
#pragma once

#include <new>
#include <utility>

namespace VORA::Core {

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

}  // namespace VORA::Core
