// The strict UTF-8 decoder of the platform layer and the logger built on it,
// on arbitrary bytes, against a reference written from the table of
// well-formed byte sequences (each lead byte with the range its first trail
// byte may take). Checked: validity, the UTF-16 form (surrogate pairs above
// U+FFFF), the prefix converted before the first malformed sequence, and what
// the logger writes: the text up to its first NUL and a line feed, or for
// malformed text its raw bytes, the conversion error and a line feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/log_recorder.h"
#include "platform/utf8.h"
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessavine_fuzz::recordLog();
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

    tessavine_fuzz::clearLog();
    VORA::Core::Logger::Log(text);  // the core log is off
    check(tessavine_fuzz::loggedText().empty(), "an ordinary line is dropped while the log is off");
    VORA::Core::Logger::Log(text, true);
    const std::string shown = text.substr(0, text.find('\0'));
    const std::string logged = tessavine_fuzz::loggedText();
    check(logged == (valid ? shown + "\n" : shown + "[Loogger] Exception Occur! : bad conversion\n"),
          "the logger writes the text, or its raw bytes and the conversion error", logged);
    return 0;
}
