// Windows sources of the country and language: the Windows Runtime's
// globalization classes. Their interfaces are declared here as far as they
// are called, with the identifiers the runtime gives them.
#include "platform/user_locale_source.h"

#include "platform/windows/com_ptr.h"
#include "platform/windows/windows_runtime_windows.h"

// The interfaces live in a named namespace: in an unnamed one the compiler
// would know every class derived from them, find none, and treat calls
// through them as unreachable. Their implementations are the system's.
namespace VORA::Platform::GlobalizationAbi {

// Windows.Globalization.IGeographicRegion
struct IGeographicRegion : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Code(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CodeTwoLetter(HSTRING* value) = 0;
};
constexpr IID kIGeographicRegion = {0x01e9a621, 0x4a64, 0x4ed9, {0x95, 0x4f, 0x9e, 0xde, 0xb0, 0x7b, 0xd9, 0x03}};

// Windows.Globalization.ILanguage
struct ILanguage : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_LanguageTag(HSTRING* value) = 0;
};

// Windows.Globalization.ILanguageFactory
struct ILanguageFactory : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateLanguage(HSTRING languageTag, ILanguage** result) = 0;
};
constexpr IID kILanguageFactory = {0x9b0252ac, 0x0c27, 0x44f8, {0xb7, 0x92, 0x97, 0x93, 0xfb, 0x66, 0xc6, 0x3e}};

// Windows.Foundation.Collections.IVectorView<String>
struct IStringVectorView : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, HSTRING* item) = 0;
};

// Windows.System.UserProfile.IGlobalizationPreferencesStatics
struct IGlobalizationPreferencesStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Calendars(IStringVectorView** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Clocks(IStringVectorView** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Currencies(IStringVectorView** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Languages(IStringVectorView** value) = 0;
};
constexpr IID kIGlobalizationPreferencesStatics = {
    0x01bf4326, 0xed37, 0x4e96, {0xb0, 0xe9, 0xc1, 0x34, 0x0d, 0x1e, 0xa1, 0x58}};

}  // namespace VORA::Platform::GlobalizationAbi

namespace VORA::Platform::UserLocaleSource {

using namespace GlobalizationAbi;
using WindowsRuntime::check;
using WindowsRuntime::String;

// The user's home region, as a default-constructed region is.
std::string country() {
    ComPtr<IInspectable> instance;
    WindowsRuntime::activate(L"Windows.Globalization.GeographicRegion", instance.put());
    ComPtr<IGeographicRegion> region;
    check(instance->QueryInterface(kIGeographicRegion, region.putVoid()), "GeographicRegion as IGeographicRegion");
    String code;
    check(region->get_CodeTwoLetter(code.put()), "GeographicRegion.CodeTwoLetter");
    return code.toUtf8();
}

// The first preferred language, with its tag normalised by the runtime. An
// empty list fails at element 0.
std::string language() {
    ComPtr<IGlobalizationPreferencesStatics> preferences;
    WindowsRuntime::getFactory(L"Windows.System.UserProfile.GlobalizationPreferences",
                               kIGlobalizationPreferencesStatics, preferences.putVoid());
    ComPtr<IStringVectorView> languages;
    check(preferences->get_Languages(languages.put()), "GlobalizationPreferences.Languages");
    String first;
    check(languages->GetAt(0, first.put()), "GlobalizationPreferences.Languages[0]");

    ComPtr<ILanguageFactory> factory;
    WindowsRuntime::getFactory(L"Windows.Globalization.Language", kILanguageFactory, factory.putVoid());
    ComPtr<ILanguage> language;
    check(factory->CreateLanguage(first.get(), language.put()), "Language(tag)");
    String tag;
    check(language->get_LanguageTag(tag.put()), "Language.LanguageTag");
    return tag.toUtf8();
}

}  // namespace VORA::Platform::UserLocaleSource
