// An owned reference to a COM interface (the Windows Runtime's included):
// released when the owner goes, added to when it is copied, so every path
// out of a call chain gives back exactly the references it took.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstddef>
#include <utility>

namespace VORA::Platform {

template <typename Interface>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    ~ComPtr() { reset(); }

    ComPtr(const ComPtr& other) noexcept : pointer_(other.pointer_) { addReference(); }
    ComPtr& operator=(const ComPtr& other) noexcept {
        ComPtr copy(other);
        swap(copy);
        return *this;
    }
    ComPtr(ComPtr&& other) noexcept : pointer_(other.detach()) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) attach(other.detach());
        return *this;
    }

    // Takes over a reference the caller already owns (one a call returned):
    // nothing is added.
    static ComPtr adopt(Interface* pointer) noexcept {
        ComPtr owner;
        owner.pointer_ = pointer;
        return owner;
    }
    // A reference of its own to `pointer`, which the caller keeps.
    static ComPtr share(Interface* pointer) noexcept {
        ComPtr owner = adopt(pointer);
        owner.addReference();
        return owner;
    }

    Interface* get() const noexcept { return pointer_; }
    Interface* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // Releases what is held and takes over `pointer`'s reference, as adopt.
    void attach(Interface* pointer) noexcept {
        Interface* old = std::exchange(pointer_, pointer);
        if (old != nullptr) old->Release();
    }
    // Gives the reference up without releasing it; the caller owns it then.
    [[nodiscard]] Interface* detach() noexcept { return std::exchange(pointer_, nullptr); }
    void reset() noexcept { attach(nullptr); }

    // For a call that returns an interface through an out parameter; the
    // reference held is released first.
    Interface** put() noexcept {
        reset();
        return &pointer_;
    }
    // The same, for calls that take the interface's IID and a void**.
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

    void swap(ComPtr& other) noexcept { std::swap(pointer_, other.pointer_); }

private:
    void addReference() const noexcept {
        if (pointer_ != nullptr) pointer_->AddRef();
    }

    Interface* pointer_ = nullptr;
};

}  // namespace VORA::Platform
