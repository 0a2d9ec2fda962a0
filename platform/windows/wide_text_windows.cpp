#include "platform/windows/wide_text_windows.h"

#include <windows.h>

#include <stdexcept>

#include "platform/utf8.h"

namespace VORA::Platform::WideText {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isHigh(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// False at the first unpaired surrogate when `replace` is off.
bool encode(std::wstring_view text, bool replace, std::string& out) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (isHigh(text[i]) || isLow(text[i])) {
            if (!replace) return false;
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return true;
}

}  // namespace

std::string toUtf8(std::wstring_view text) {
    std::string out;
    if (!encode(text, false, out)) throw std::range_error("bad conversion");
    return out;
}

std::string toUtf8Replacing(std::wstring_view text) {
    std::string out;
    encode(text, true, out);
    return out;
}

std::wstring fromUtf8(std::string_view text) {
    std::u16string utf16;
    utf16.reserve(text.size());
    if (!appendUtf16(text, utf16)) throw std::range_error("bad conversion");
    return std::wstring(utf16.begin(), utf16.end());
}

std::string toAnsiCodePage(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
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
