// Calls into the Windows Runtime through its plain ABI. Its functions are
// looked up in combase.dll at run time, so the library still loads on a
// Windows without the runtime; every getter built on it then throws.
#pragma once

#include <windows.h>
#include <hstring.h>
#include <inspectable.h>

#include <string>

namespace VORA::Platform::WindowsRuntime {

// Throws std::runtime_error naming `what` and the system's error text when
// `result` is a failure.
void check(HRESULT result, const char* what);

// An owned runtime string.
class String {
public:
    String() = default;
    explicit String(const wchar_t* text);
    ~String();
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    HSTRING get() const { return string_; }
    HSTRING* put();
    // UTF-8; throws std::range_error for an unpaired surrogate.
    std::string toUtf8() const;

private:
    HSTRING string_ = nullptr;
};

// The activation factory (or the statics) of the runtime class `className`
// as the interface `iid`, into `factory`. Throws when the class is not
// available.
void getFactory(const wchar_t* className, const IID& iid, void** factory);

// A default-constructed instance of `className`.
void activate(const wchar_t* className, IInspectable** instance);

}  // namespace VORA::Platform::WindowsRuntime
