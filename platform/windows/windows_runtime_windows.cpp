/*
 * Looks up the runtime's functions in combase.dll once and builds strings, factories and instances
 * on them. `getFactory` and `activate` first construct a `String`, whose constructor throws when a
 * required function is missing, so the pointers they call afterwards are not null. The call itself
 * goes through `inApartment`, which can join the multithreaded apartment and try again. Failed
 * results end in `check`, which turns them into exceptions.
 */
#include "platform/windows/windows_runtime_windows.h"

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <stdexcept>

#include "base/never_destroyed.h"
#include "platform/windows/system_procedure_windows.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform::WindowsRuntime {
namespace {

using GetActivationFactory = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
using ActivateInstance = HRESULT(WINAPI*)(HSTRING, IInspectable**);
using CreateString = HRESULT(WINAPI*)(LPCWSTR, UINT32, HSTRING*);
using DeleteString = HRESULT(WINAPI*)(HSTRING);
using GetStringRawBuffer = PCWSTR(WINAPI*)(HSTRING, UINT32*);
using IncrementMtaUsage = HRESULT(WINAPI*)(CO_MTA_USAGE_COOKIE*);

struct Runtime {
    Runtime() {
        // A failed load does not throw here: `systemProcedure` returns null for a null module, so
        // every pointer stays null and `available` reports it later.
        const HMODULE combase = ::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        getActivationFactory = systemProcedure<GetActivationFactory>(combase, "RoGetActivationFactory");
        activateInstance = systemProcedure<ActivateInstance>(combase, "RoActivateInstance");
        createString = systemProcedure<CreateString>(combase, "WindowsCreateString");
        deleteString = systemProcedure<DeleteString>(combase, "WindowsDeleteString");
        getStringRawBuffer = systemProcedure<GetStringRawBuffer>(combase, "WindowsGetStringRawBuffer");
        incrementMtaUsage = systemProcedure<IncrementMtaUsage>(combase, "CoIncrementMTAUsage");
    }

    GetActivationFactory getActivationFactory = nullptr;
    ActivateInstance activateInstance = nullptr;
    CreateString createString = nullptr;
    DeleteString deleteString = nullptr;
    GetStringRawBuffer getStringRawBuffer = nullptr;
    IncrementMtaUsage incrementMtaUsage = nullptr;
    std::once_flag mtaJoined;

    // `incrementMtaUsage` is left out on purpose: without it `inApartment` just returns the first
    // result.
    bool available() const {
        return getActivationFactory != nullptr && activateInstance != nullptr && createString != nullptr &&
               deleteString != nullptr && getStringRawBuffer != nullptr;
    }
};

// Loaded once and kept: the system library stays for the process.
Runtime& runtime() {
    static NeverDestroyed<Runtime> instance;
    return instance.get();
}

const Runtime& availableRuntime() {
    const Runtime& r = runtime();
    if (!r.available()) check(REGDB_E_CLASSNOTREG, "the Windows Runtime");
    return r;
}

std::string systemMessage(HRESULT result) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // `text`, hence the cast of `&text` and the LocalFree below. No insert arguments are passed,
    // so inserts must be ignored.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    ::LocalFree(text);
    // System messages usually end in a line break, which would otherwise end up inside the
    // exception's text.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    return WideText::toUtf8Replacing(message);
}

// A host thread that never joined an apartment is given the process's
// multithreaded one, which then stays for the process, instead of failing
// every call on it.
template <typename Call>
HRESULT inApartment(Runtime& r, Call&& call) {
    // `call` may run twice, so it must be repeatable.
    HRESULT result = call();
    if (result != CO_E_NOTINITIALIZED || r.incrementMtaUsage == nullptr) return result;
    // Threads that arrive together wait here until the increment is done, so none retries too
    // early. The cookie is dropped, so the usage count is never lowered again.
    std::call_once(r.mtaJoined, [&r] {
        CO_MTA_USAGE_COOKIE cookie = nullptr;
        r.incrementMtaUsage(&cookie);
    });
    return call();
}

}  // namespace

void check(HRESULT result, const char* what) {
    if (SUCCEEDED(result)) return;
    // Needs 11 characters: "0x", 8 digits and the NUL, as in 0x80040154 for REGDB_E_CLASSNOTREG.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    std::string message = std::string(what) + " failed with " + code;
    const std::string text = systemMessage(result);
    if (!text.empty()) message += ": " + text;
    throw std::runtime_error(message);
}

String::String(const wchar_t* text) {
    const Runtime& r = availableRuntime();
    check(r.createString(text, static_cast<UINT32>(std::wcslen(text)), &string_), "WindowsCreateString");
}

String::~String() {
    // Uses `runtime`, not `availableRuntime`, because the latter can throw and a destructor must
    // not.
    if (string_ != nullptr) runtime().deleteString(string_);
}

// Frees nothing, so call it on a `String` that is still empty; a string already held would leak
// when overwritten.
HSTRING* String::put() { return &string_; }

std::string String::toUtf8() const {
    // A null HSTRING is the runtime's empty string, not an error.
    if (string_ == nullptr) return {};
    UINT32 length = 0;
    const wchar_t* text = availableRuntime().getStringRawBuffer(string_, &length);
    return WideText::toUtf8(std::wstring_view(text, length));
}

void getFactory(const wchar_t* className, const IID& iid, void** factory) {
    Runtime& r = runtime();
    const String name(className);
    const std::string what = "RoGetActivationFactory(" + WideText::toUtf8(className) + ")";
    check(inApartment(r, [&] { return r.getActivationFactory(name.get(), iid, factory); }), what.c_str());
}

void activate(const wchar_t* className, IInspectable** instance) {
    Runtime& r = runtime();
    const String name(className);
    const std::string what = "RoActivateInstance(" + WideText::toUtf8(className) + ")";
    check(inApartment(r, [&] { return r.activateInstance(name.get(), instance); }), what.c_str());
}

}  // namespace VORA::Platform::WindowsRuntime
