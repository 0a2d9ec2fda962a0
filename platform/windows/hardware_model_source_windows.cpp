// Windows sources of the device model and the graphics adapters: the
// system-management service (WMI) classes Win32_ComputerSystem and
// Win32_VideoController. Each query initialises COM on the calling thread
// for itself and leaves the thread's COM state as it found it.
#include "platform/hardware_model_source.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include "platform/windows/com_ptr.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform::HardwareModelSource {
namespace {

class Bstr {
public:
    explicit Bstr(const wchar_t* text) : text_(::SysAllocString(text)) {}
    ~Bstr() { ::SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return text_; }

private:
    BSTR text_;
};

// COM in the multithreaded model for the scope's life. A thread that
// already uses the single-threaded model refuses it, and the query is not
// made there.
class ComScope {
public:
    ComScope() : initialized_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComScope() {
        if (initialized_) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool initialized() const { return initialized_; }

private:
    bool initialized_;
};

struct Query {
    const wchar_t* nameSpace;
    DWORD capabilities;  // of the proxy blanket
    const wchar_t* text;
    long flags;
    const wchar_t* property;
};

// Calls `take` with every text value of the query's property, in the order
// the service lists the objects. Any failing step ends the query.
template <typename Take>
void runQuery(const Query& query, Take&& take) {
    ComPtr<IWbemLocator> locator;
    if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  locator.putVoid()))) {
        return;
    }
    ComPtr<IWbemServices> services;
    const Bstr nameSpace(query.nameSpace);
    if (FAILED(locator->ConnectServer(nameSpace.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                      services.put()))) {
        return;
    }
    if (FAILED(::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                   RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                   query.capabilities))) {
        return;
    }
    ComPtr<IEnumWbemClassObject> objects;
    const Bstr language(L"WQL");
    const Bstr text(query.text);
    if (FAILED(services->ExecQuery(language.get(), text.get(), query.flags, nullptr, objects.put()))) return;
    for (;;) {
        ComPtr<IWbemClassObject> object;
        ULONG returned = 0;
        const HRESULT result = objects->Next(static_cast<long>(WBEM_INFINITE), 1, object.put(), &returned);
        if (FAILED(result) || returned == 0) return;
        VARIANT value;
        ::VariantInit(&value);
        if (SUCCEEDED(object->Get(query.property, 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR &&
            value.bstrVal != nullptr) {
            take(WideText::toAnsiCodePage(std::wstring_view(value.bstrVal, ::SysStringLen(value.bstrVal))));
        }
        ::VariantClear(&value);
    }
}

}  // namespace

// With several computer-system objects the last model wins.
std::string queryDeviceModel() {
    std::string model;
    const ComScope com;
    if (!com.initialized()) return model;
    runQuery({L"ROOT\\CIMV2", EOAC_NONE, L"SELECT * FROM Win32_ComputerSystem",
              WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, L"Model"},
             [&](std::string text) { model = std::move(text); });
    return model;
}

std::vector<std::string> queryGpuModels() {
    std::vector<std::string> names;
    const ComScope com;
    if (!com.initialized()) return names;
    runQuery({L"\\\\.\\root\\cimv2", EOAC_DEFAULT, L"select * from Win32_VideoController", WBEM_FLAG_FORWARD_ONLY,
              L"Name"},
             [&](std::string text) { names.push_back(std::move(text)); });
    return names;
}

}  // namespace VORA::Platform::HardwareModelSource
