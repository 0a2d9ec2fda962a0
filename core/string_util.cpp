/*
 * Works on strings as plain bytes: comparing, changing case, trimming, splitting, replacing,
 * converting to and from hexadecimal and Base64, and producing random text. The public functions
 * are thin layers over the helpers in the unnamed namespace, so the overloads for strings, views
 * and byte vectors share one algorithm. The URL-safe Base64 pair translates characters around the
 * standard codec, and the UUID is assembled from random hex runs. No mutable state outlives a
 * call; the tables are constants. Some functions edit their argument in place, while others return
 * a new string.
 */
#include "vora/core/string_util.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace VORA::Core {
namespace {

// ASCII-only classification, as the "C" locale has it. Written out rather
// than calling <cctype> so that a host calling setlocale cannot change it.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
// Bytes outside A to Z come back unchanged, so the bytes of a multi-byte UTF-8 character are not
// altered.
char toAsciiLower(char c) {
    const auto u = static_cast<unsigned char>(c);
    return isAsciiUpper(u) ? static_cast<char>(u - 'A' + 'a') : c;
}
char toAsciiUpper(char c) {
    const auto u = static_cast<unsigned char>(c);
    return isAsciiLower(u) ? static_cast<char>(u - 'a' + 'A') : c;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Inverts the alphabet at compile time, so encoder and decoder cannot disagree: 'A' maps to 0, '/'
// to 63, and bytes outside the alphabet to -1. The bound of 64 leaves out the literal's closing
// NUL.
constexpr std::array<int, 256> makeBase64DecodeTable() {
    std::array<int, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return table;
}

constexpr std::array<int, 256> kBase64DecodeTable = makeBase64DecodeTable();

template <typename Bytes>
std::string encodeBase64(const Bytes& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::uint32_t accumulator = 0;  // only its low bits are read, so wrapping is harmless
    // Holds the number of unread bits minus 6, so a value of 0 or more means a full sextet is
    // ready. It runs 2, -4, 4, -2, 6, 0, -6 over three bytes and so is back at its start after
    // each whole group.
    int bits = -6;
    for (const auto byte : data) {
        accumulator = (accumulator << 8) + static_cast<unsigned char>(byte);
        bits += 8;
        while (bits >= 0) {
            out += kBase64Alphabet[(accumulator >> bits) & 0x3F];
            bits -= 6;
        }
    }
    // Pads the 2 or 4 left-over bits with zeros on the right to fill a last sextet. For "M" (77)
    // the loop emits 77 >> 2 = 19, 'T'; the remaining bits 01 become 010000 = 16, 'Q', and the
    // padding below makes "TQ==".
    if (bits > -6) out += kBase64Alphabet[((accumulator << 8) >> (bits + 8)) & 0x3F];
    switch (data.size() % 3) {
        case 1: out += "=="; break;
        case 2: out += '='; break;
        default: break;
    }
    return out;
}

// Lenient on purpose: the first byte outside the alphabet (padding included)
// ends the input, and left-over bits are dropped. Nothing is ever rejected.
template <typename Bytes>
Bytes decodeBase64(const std::string& text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    // Unread bits minus 8, so a byte is ready at 0 or more. For "TQ", 19 and 16 accumulate to 1232
    // with bits at 4, and 1232 >> 4 gives 77, 'M'; the last four bits are not output.
    int bits = -8;
    for (const char c : text) {
        const int value = kBase64DecodeTable[static_cast<unsigned char>(c)];
        if (value == -1) break;
        accumulator = (accumulator << 6) + static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<typename Bytes::value_type>((accumulator >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

template <typename View>
bool equalBytes(View a, View b, StringSensitive mode) {
    // The loop below indexes both views with one counter, so it relies on this check for its
    // bounds.
    if (a.size() != b.size()) return false;
    if (mode == CaseSensitive) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toAsciiLower(a[i]) != toAsciiLower(b[i])) return false;
    }
    return true;
}

void replaceEvery(std::string& s, char from, char to) {
    for (auto& c : s) {
        if (c == from) c = to;
    }
}

}  // namespace

// Assignment copies nothing and leaves the target as it was.
StringUtil& StringUtil::operator=(const StringUtil&) { return *this; }
StringUtil& StringUtil::operator=(StringUtil&&) { return *this; }

bool StringUtil::isEmptyString(const std::string& s) { return s.empty(); }

bool StringUtil::isEqual(const std::string& a, const std::string& b, StringSensitive mode) {
    return equalBytes(std::string_view(a), std::string_view(b), mode);
}

bool StringUtil::isEqual(std::string_view a, std::string_view b, StringSensitive mode) {
    return equalBytes(a, b, mode);
}

bool StringUtil::isEqualCaseInSensitive(const std::string& a, const std::string& b) {
    return isEqual(a, b, CaseInSensitive);
}

bool StringUtil::isEqualCaseInSensitive(std::string_view a, std::string_view b) {
    return isEqual(a, b, CaseInSensitive);
}

void StringUtil::changeLetterCase(std::string& s, LetterCase to) {
    // Anything other than Upper selects lower case.
    for (auto& c : s) c = (to == Upper) ? toAsciiUpper(c) : toAsciiLower(c);
}

void StringUtil::trimString(std::string& s) {
    std::size_t end = s.size();
    while (end > 0 && isAsciiSpace(static_cast<unsigned char>(s[end - 1]))) --end;
    std::size_t begin = 0;
    while (begin < end && isAsciiSpace(static_cast<unsigned char>(s[begin]))) ++begin;
    // The tail goes first because `end` counts from the original start; erasing the front earlier
    // would shift it. For text that is all spaces, `end` is already 0 and the result is empty.
    s.erase(end);
    s.erase(0, begin);
}

void StringUtil::removeCharacter(std::string& s, const char& c) {
    const char doomed = c;  // c may refer into s itself
    std::size_t kept = 0;
    for (const char ch : s) {
        // Compacts in place: `kept` cannot pass the read position, so no unread character is
        // overwritten.
        if (ch != doomed) s[kept++] = ch;
    }
    s.resize(kept);
}

// An empty `from` matches everywhere and would never advance, so the text is
// returned as it is.
std::string StringUtil::replaceAll(const std::string& text, const std::string& from,
                                   const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t hit = text.find(from); hit != std::string::npos;
         hit = text.find(from, start)) {
        // The search runs over `text`, not `out`, so a `to` that contains `from` is not replaced
        // again. Matches are taken left to right without overlap: "aaa" with "aa" to "b" gives
        // "ba".
        out.append(text, start, hit - start);
        out += to;
        start = hit + from.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

std::size_t StringUtil::replaceRangeBetweenStrings(std::string& text, const std::string& begin,
                                                   const std::string& end,
                                                   const std::string& replacement,
                                                   std::size_t pos) {
    // Both markers stay and only the text between them changes. If either is missing, npos is
    // returned and `text` is untouched.
    const std::size_t beginAt = text.find(begin, pos);
    if (beginAt == std::string::npos) return std::string::npos;
    const std::size_t inner = beginAt + begin.size();
    // Searching from behind the first marker lets `begin` and `end` be the same string.
    const std::size_t endAt = text.find(end, inner);
    if (endAt == std::string::npos) return std::string::npos;
    text.replace(inner, endAt - inner, replacement);
    // This is where the end marker stood before the replacement: "a[xyz]b" with "Q" becomes
    // "a[Q]b" and returns 5.
    return endAt;
}

// Pieces as std::getline would give them: a trailing delimiter adds no
// empty last piece.
std::vector<std::string> StringUtil::splitString(const std::string& text, char delimiter) {
    // Empty text also leaves here, giving one empty piece, where the loop below would give none.
    if (text.find(delimiter) == std::string::npos) return {text};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find(delimiter, start);
        if (stop == std::string::npos) stop = text.size();
        // Adjacent or leading delimiters produce empty pieces: ",a,,b," splits into "", "a", "",
        // "b".
        pieces.emplace_back(text, start, stop - start);
        start = stop + 1;
    }
    return pieces;
}

std::string StringUtil::longlongToString(long long v) { return std::to_string(v); }

std::string StringUtil::byteToHexStr(const std::vector<unsigned char>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out += kUpperHexDigits[b >> 4];
        out += kUpperHexDigits[b & 0x0F];
    }
    return out;
}

std::string StringUtil::StrToHexStr(const std::string& s) {
    return byteToHexStr(std::vector<unsigned char>(s.begin(), s.end()));
}

// strtol on each pair keeps its leniency: leading space and a sign are read,
// a pair with no leading hex digit becomes 0.
std::string StringUtil::hexStrToStr(const std::string& hex) {
    std::string out;
    out.reserve((hex.size() + 1) / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // An odd last digit stands alone as a low nibble: "ABC" gives the bytes 0xAB and 0x0C.
        const std::string piece = hex.substr(i, 2);
        const long value = std::strtol(piece.c_str(), nullptr, 16);
        // The mask brings a negative pair into byte range: "-1" gives 0xFF.
        out += static_cast<char>(static_cast<unsigned char>(value & 0xFF));
    }
    return out;
}

std::vector<unsigned char> StringUtil::hexStrToByte(const std::string& hex) {
    const std::string bytes = hexStrToStr(hex);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::string StringUtil::base64Encode(const std::string& data) { return encodeBase64(data); }

std::string StringUtil::base64Encode(const std::vector<unsigned char>& data) {
    return encodeBase64(data);
}

std::string StringUtil::base64DecodeString(const std::string& text) {
    return decodeBase64<std::string>(text);
}

std::vector<unsigned char> StringUtil::base64DecodeVector(const std::string& text) {
    return decodeBase64<std::vector<unsigned char>>(text);
}

std::string StringUtil::base64URLSafeEncode(const std::string& data) {
    std::string out = base64Encode(data);
    replaceEvery(out, '+', '-');
    replaceEvery(out, '/', '_');
    // Padding can be dropped because the decoder works from the bits it has collected and does not
    // need a length that is a multiple of four.
    removeCharacter(out, '=');
    return out;
}

std::string StringUtil::base64URLSafeDecode(const std::string& text) {
    std::string standard = text;
    // Only '-' and '_' are translated, so text in the standard alphabet decodes here too.
    replaceEvery(standard, '-', '+');
    replaceEvery(standard, '_', '/');
    return base64DecodeString(standard);
}

// Each byte comes from a freshly seeded engine's first output, so bytes do
// not share engine state.
std::string StringUtil::getRandomData(std::size_t n) {
    std::string out;
    // `n` counts bytes, and each becomes two hex digits.
    out.reserve(n * 2);
    std::random_device device;
    for (std::size_t i = 0; i < n; ++i) {
        std::mt19937 engine(device());
        // The engine yields 32-bit values, so the shift keeps the top 8 bits, 0 to 255.
        const auto byte = static_cast<unsigned char>(engine() >> 24);
        out += kLowerHexDigits[byte >> 4];
        out += kLowerHexDigits[byte & 0x0F];
    }
    return out;
}

std::string StringUtil::generateUUID() {
    // 16 bytes in all, printed as groups of 8, 4, 4, 4 and 12 digits, 36 characters with the
    // hyphens.
    return getRandomData(4) + '-' + getRandomData(2) + '-' + getRandomData(2) + '-' +
           getRandomData(2) + '-' + getRandomData(6);
}

std::string StringUtil::getUrlSafeRandomString(std::size_t n) {
    std::random_device device;
    std::mt19937 engine(device());
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Here `n` counts characters. Dropping 26 of 32 bits leaves 0 to 63, exactly the range of
        // the 64-character alphabet, so no index can go past it and no modulo is needed.
        out += kUrlSafeAlphabet[static_cast<std::uint32_t>(engine()) >> 26];
    }
    return out;
}

}  // namespace VORA::Core
