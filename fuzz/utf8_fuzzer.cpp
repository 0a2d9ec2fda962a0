// The strict UTF-8 decoder of the platform layer and the logger built on it,
// on arbitrary bytes, against a reference written from the table of
// well-formed byte sequences (each lead byte with the range its first trail
// byte may take). Checked: validity, the UTF-16 form (surrogate pairs above
// U+FFFF), the prefix converted before the first malformed sequence, its way
// back to the same bytes, the UTF-8 form of the bytes read as UTF-16 units
// (unpaired surrogates refused, or written as U+FFFD), and what the logger
// writes: the text up to its first NUL and a line feed, or for malformed
// text its raw bytes, the conversion error and a line feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/log_recorder.h"
#include "vora/core/logger.h"

namespace {

using tessavine_fuzz::check;

struct Sequence {
    unsigned char leadFrom, leadTo;
    int length;
    unsigned char firstTrailFrom, firstTrailTo;  // later trail bytes: 80..BF
};

constexpr Sequence kWellFormed[] = {
    {0x00, 0x7F, 1, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// Converts while the text is well formed; false at the first byte that is not.
bool referenceUtf16(std::string_view text, std::u16string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const Sequence* sequence = nullptr;
        for (const Sequence& s : kWellFormed) {
            if (lead >= s.leadFrom && lead <= s.leadTo) sequence = &s;
        }
        if (sequence == nullptr || text.size() - i < static_cast<std::size_t>(sequence->length)) {
            return false;
        }
        char32_t cp = sequence->length == 1 ? lead : lead & (0x7F >> sequence->length);
        for (int k = 1; k < sequence->length; ++k) {
            const auto trail = static_cast<unsigned char>(text[i + k]);
            const unsigned char from = k == 1 ? sequence->firstTrailFrom : 0x80;
            const unsigned char to = k == 1 ? sequence->firstTrailTo : 0xBF;
            if (trail < from || trail > to) return false;
            cp = cp << 6 | (trail & 0x3F);
        }
        if (cp > 0xFFFF) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += static_cast<std::size_t>(sequence->length);
    }
    return true;
}

bool hasUnpairedSurrogate(std::u16string_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessavine_fuzz::recordedLog();  // starts the capture
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::u16string expected;
    const bool valid = referenceUtf16(text, expected);
    check(VORA::Platform::isValidUtf8(text) == valid, "validity is as the table says", text);
    std::u16string converted;
    check(VORA::Platform::appendUtf16(text, converted) == valid, "conversion fails exactly on malformed text");
    check(converted == expected, "UTF-16 form (or the prefix before the malformed sequence)");
    // Back to UTF-8: the converted prefix comes back byte for byte, strict or
    // replacing, as it holds no unpaired surrogate.
    for (const bool replacing : {false, true}) {
        std::string back;
        check(VORA::Platform::appendUtf8(converted, replacing, back), "a converted text has no unpaired surrogate");
        check(text.compare(0, back.size(), back) == 0 && (!valid || back.size() == text.size()),
              "UTF-8 form of the UTF-16 form is the text (or its well-formed prefix)", back);
    }

    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | data[i + 1] << 8);
    std::string strict, replaced;
    const bool paired = VORA::Platform::appendUtf8(units, false, strict);
    check(paired == !hasUnpairedSurrogate(units), "UTF-16 to UTF-8 refuses exactly unpaired surrogates");
    check(VORA::Platform::appendUtf8(units, true, replaced) && VORA::Platform::isValidUtf8(replaced),
          "replacing gives well-formed UTF-8", replaced);
    std::u16string again;
    VORA::Platform::appendUtf16(replaced, again);
    check(!paired || (strict == replaced && again == units), "paired units go to UTF-8 and back unchanged");

    tessavine_fuzz::recordedLog().clear();
    VORA::Core::Logger::Log(text);  // the core log is off
    check(tessavine_fuzz::recordedLog().text().empty(), "an ordinary line is dropped while the log is off");
    VORA::Core::Logger::Log(text, true);
    const std::string shown = text.substr(0, text.find('\0'));
    const std::string logged = tessavine_fuzz::recordedLog().text();
    check(logged == (valid ? shown + "\n" : shown + "[Loogger] Exception Occur! : bad conversion\n"),
          "the logger writes the text, or its raw bytes and the conversion error", logged);
    return 0;
}
