/*
 * Converts text between the system's UTF-16 and byte strings. The UTF-8 conversions reinterpret
 * the wide text as `char16_t` and pass it to the base helpers, whose false return becomes an
 * exception in the strict forms. The ANSI conversion asks the system directly and returns an empty
 * string when sizing fails.
 */
#include "platform/windows/wide_text_windows.h"

#include <windows.h>

#include <stdexcept>

#include "base/utf8.h"

namespace VORA::Platform::WideText {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");

// The same code units under the library's UTF-16 type.
std::u16string_view asUtf16(std::wstring_view text) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

}  // namespace

std::string toUtf8(std::wstring_view text) {
    std::string out;
    if (!appendUtf8(asUtf16(text), false, out)) throw std::range_error("bad conversion");
    return out;
}

std::string toUtf8Replacing(std::wstring_view text) {
    std::string out;
    appendUtf8(asUtf16(text), true, out);
    return out;
}

std::wstring fromUtf8(std::string_view text) {
    std::u16string utf16;
    // UTF-16 never needs more units than UTF-8 has bytes, so one reservation is enough: the 3
    // bytes of U+20AC become 1 unit.
    utf16.reserve(text.size());
    if (!appendUtf16(text, utf16)) throw std::range_error("bad conversion");
    return std::wstring(utf16.begin(), utf16.end());
}

std::string toAnsiCodePage(std::wstring_view text) {
    // WideCharToMultiByte treats a length of 0 as an error.
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    // Sizing call; with an explicit length the result counts no terminating NUL.
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring upToNul(const wchar_t* buffer, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity && buffer[length] != L'\0') ++length;
    return std::wstring(buffer, length);
}

}  // namespace VORA::Platform::WideText
