// Conversions between the system's UTF-16 texts and the library's byte
// texts, for the Windows sources.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace VORA::Platform::WideText {

// Strict, as the standard converter: an unpaired surrogate throws
// std::range_error("bad conversion").
std::string toUtf8(std::wstring_view text);

// The same, with each unpaired surrogate written as U+FFFD; never throws
// for the text's content.
std::string toUtf8Replacing(std::wstring_view text);

// Throws std::range_error("bad conversion") for malformed UTF-8.
std::wstring fromUtf8(std::string_view text);

// The text in the ANSI code page, as COM's text conversion gives it:
// characters the code page lacks come out as its default character.
std::string toAnsiCodePage(std::wstring_view text);

// The text of a zero-filled buffer of `capacity` characters, up to its
// first NUL (the whole buffer when it holds none).
std::wstring upToNul(const wchar_t* buffer, std::size_t capacity);

}  // namespace VORA::Platform::WideText
