/*
 * Converts text to and from percent-encoded form byte by byte, with no knowledge of character sets
 * or URL structure. A '+' is not read as a space when decoding.
 */
#include "core/http/percent_coding.h"

namespace VORA::Core {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '~';
}

// The digits are not checked: anything that is not a hex digit counts as 0.
unsigned char nibbleOf(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return 0;
}

}  // namespace

std::string percentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index before kHex;
        // unsigned, it gives 14 and 9, hence "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As i is below the size, the subtraction cannot wrap.
        if (text[i] == '%' && text.size() - i > 2) {
            // "%2F" gives 2 * 16 + 15 = 47, a '/'; "%zz" gives a zero byte.
            out += static_cast<char>((nibbleOf(text[i + 1]) << 4) | nibbleOf(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace VORA::Core
