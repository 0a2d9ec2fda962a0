// The hexadecimal and Base64 helpers of StringUtil on arbitrary text, against
// small reference implementations written differently here: hexadecimal pairs
// read the way strtol reads them, Base64 decoded in groups of four after the
// alphabet prefix is cut off. Encoding followed by decoding gives the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "vora/core/string_util.h"

namespace {

using tessavine_fuzz::check;
using VORA::Core::StringUtil;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One piece of at most two characters as strtol(piece, nullptr, 16) reads
// it: white space, a sign, then hex digits up to the first other character
// (a NUL ends the C string). "0x" alone reads as 0 either way.
unsigned char referencePair(const std::string& piece) {
    std::size_t i = 0;
    while (i < piece.size() && isCSpace(piece[i])) ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    long value = 0;
    for (; i < piece.size() && hexValue(piece[i]) >= 0; ++i) value = value * 16 + hexValue(piece[i]);
    if (negative) value = -value;
    return static_cast<unsigned char>(value & 0xFF);
}

std::string referenceHexDecode(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::string piece = hex.substr(i, 2);
        piece = piece.substr(0, piece.find('\0'));
        out += static_cast<char>(referencePair(piece));
    }
    return out;
}

// Value of a Base64 character; 62 and 63 are given by the caller's alphabet.
int base64Value(char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
}

// Lenient: the input ends at the first character outside the alphabet; a last
// group of 2 or 3 characters gives 1 or 2 bytes, a single character none.
std::string referenceBase64Decode(const std::string& text, bool urlSafe) {
    std::vector<int> values;
    for (const char c : text) {
        int value = base64Value(c, '+', '/');
        if (value < 0 && urlSafe) value = base64Value(c, '-', '_');
        if (value < 0) break;
        values.push_back(value);
    }
    std::string out;
    for (std::size_t i = 0; i < values.size(); i += 4) {
        const std::size_t n = values.size() - i < 4 ? values.size() - i : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) group = group << 6 | (k < n ? values[i + k] : 0);
        const std::size_t bytes = n == 4 ? 3 : n == 3 ? 2 : n == 2 ? 1 : 0;
        for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>(group >> (16 - 8 * k) & 0xFF);
    }
    return out;
}

std::string referenceBase64Encode(const std::string& data) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = data.size() - i < 3 ? data.size() - i : 3;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? kAlphabet[group >> (18 - 6 * k) & 0x3F] : '=';
        }
    }
    return out;
}

std::string bytesOf(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string hexDecoded = StringUtil::hexStrToStr(text);
    check(hexDecoded == referenceHexDecode(text), "hex pairs decode as strtol reads them", text);
    check(bytesOf(StringUtil::hexStrToByte(text)) == hexDecoded, "hex decodes to the same bytes");
    const std::string hex = StringUtil::StrToHexStr(text);
    check(hex.size() == 2 * text.size() && StringUtil::hexStrToStr(hex) == text,
          "hex decoding inverts hex encoding", hex);

    const std::string decoded = StringUtil::base64DecodeString(text);
    check(decoded == referenceBase64Decode(text, false), "Base64 decodes its alphabet prefix", text);
    check(bytesOf(StringUtil::base64DecodeVector(text)) == decoded, "Base64 decodes to the same bytes");
    check(StringUtil::base64URLSafeDecode(text) == referenceBase64Decode(text, true),
          "URL-safe Base64 decodes both alphabets' prefix", text);

    const std::string encoded = StringUtil::base64Encode(text);
    check(encoded == referenceBase64Encode(text), "Base64 encodes in groups of three", encoded);
    check(StringUtil::base64DecodeString(encoded) == text, "Base64 decoding inverts encoding", encoded);
    const std::string urlSafe = StringUtil::base64URLSafeEncode(text);
    check(urlSafe.find_first_of("+/=") == std::string::npos &&
              StringUtil::base64URLSafeDecode(urlSafe) == text,
          "URL-safe Base64 decoding inverts its encoding", urlSafe);
    return 0;
}
