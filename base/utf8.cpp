/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Validation and the conversion to
 * UTF-16 share one strict decoder, which moves the read pointer only past a well-formed sequence.
 * The way back joins surrogate pairs itself and hands each code point to the encoder.
 */
#include "base/utf8.h"

namespace VORA::Platform {
namespace {

// Reads the code point at `p`; advances `p` past it. False when malformed.
bool decodeNext(const unsigned char*& p, const unsigned char* end, char32_t& cp) {
    // Needs at least one byte at `p`; both callers test `p < end` first.
    const unsigned char lead = *p;
    int trail;
    if (lead < 0x80) {
        cp = lead;
        ++p;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        cp = lead & 0x1F;
        trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        cp = lead & 0x0F;
        trail = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        cp = lead & 0x07;
        trail = 3;
    } else {
        return false;
    }
    // Tested before a trail byte is read: a four-byte lead with three bytes left has 3 <= 3 and is
    // refused.
    if (end - p <= trail) return false;
    for (int i = 1; i <= trail; ++i) {
        if ((p[i] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Two-byte forms need no test, since leads C0 and C1 were refused above. E0 80 AF decodes to
    // 0x2F, below 0x800, and fails here.
    const bool overlong = (trail == 2 && cp < 0x800) || (trail == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += trail + 1;
    return true;
}

void appendCodePoint(char32_t cp, std::string& out) {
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

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    char32_t cp;
    while (p < end) {
        if (!decodeNext(p, end, cp)) return false;
    }
    return true;
}

bool appendUtf16(std::string_view text, std::u16string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    char32_t cp;
    while (p < end) {
        if (!decodeNext(p, end, cp)) return false;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return true;
}

bool appendUtf8(std::u16string_view text, bool replaceUnpaired, std::string& out) {
    // A lower bound, exact for ASCII: one unit can take up to three bytes.
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Skips the low half, which is already part of `cp`.
            ++i;
        } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
            if (!replaceUnpaired) return false;
            cp = 0xFFFD;
        }
        appendCodePoint(cp, out);
    }
    return true;
}

}  // namespace VORA::Platform
