// Strict UTF-8: overlong forms, encoded surrogates, code points above
// U+10FFFF and cut-off sequences are malformed, as for the standard converter.
#pragma once

#include <string>
#include <string_view>

namespace VORA::Platform {

bool isValidUtf8(std::string_view text);

// Appends the UTF-16 form of `text` to `out` (code points above U+FFFF as
// surrogate pairs); false, with `out` partly filled, at the first malformed
// sequence.
bool appendUtf16(std::string_view text, std::u16string& out);

// Appends the UTF-8 form of the UTF-16 `text` to `out`. An unpaired
// surrogate is written as U+FFFD when `replaceUnpaired` is set; otherwise
// the result is false there, with `out` partly filled.
bool appendUtf8(std::u16string_view text, bool replaceUnpaired, std::string& out);

}  // namespace VORA::Platform
