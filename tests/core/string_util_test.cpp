/*
 * Checks the string helpers: comparison, trimming, replacing, splitting, hex, Base64 and random
 * text. Table-driven tests run inputs and expected results through a helper, and the decoders are
 * held to the same table in their string and byte-vector variants. The encoders are also checked
 * by decoding their output again. Two traits recur: letters and white space mean ASCII only, and
 * malformed hex or Base64 gives a partial result instead of an error.
 */
#include "vora/core/string_util.h"

#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using VORA::Core::CaseInSensitive;
using VORA::Core::CaseSensitive;
using VORA::Core::StringSensitive;
using VORA::Core::StringUtil;
using testing::ElementsAreArray;

// Going through the iterators converts each char to unsigned char, so a byte such as 0xFF compares
// as 255 even where char is signed.
std::vector<unsigned char> bytesOf(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

TEST(StringUtilCompare, EqualityWithAndWithoutCase) {
    struct Case {
        std::string a, b;
        bool sensitive, insensitive;
    };
    const std::vector<Case> cases = {
        {"InitTracker", "InitTracker", true, true},
        {"InitTracker", "inittracker", false, true},
        {"InitTracker", "InitTracke", false, false},
        {"", "", true, true},
        {"abc", "abd", false, false},
        // Only ASCII folds: the Latin-1 bytes for upper and lower a-umlaut differ.
        {"\xC4", "\xE4", false, false},
        // '[' and '{' sit 0x20 apart like letters, but they are not letters.
        {"[", "{", false, false},
        {std::string("a\0b", 3), std::string("A\0B", 3), false, true},
        {std::string("a\0b", 3), std::string("a\0c", 3), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(StringUtil::isEqual(c.a, c.b, CaseSensitive), c.sensitive);
        EXPECT_EQ(StringUtil::isEqual(c.a, c.b, CaseInSensitive), c.insensitive);
        EXPECT_EQ(StringUtil::isEqualCaseInSensitive(c.a, c.b), c.insensitive);
        const std::string_view va(c.a), vb(c.b);
        EXPECT_EQ(StringUtil::isEqual(va, vb, CaseSensitive), c.sensitive);
        EXPECT_EQ(StringUtil::isEqualCaseInSensitive(va, vb), c.insensitive);
        // Any non-zero mode compares without case.
        EXPECT_EQ(StringUtil::isEqual(c.a, c.b, static_cast<StringSensitive>(2)), c.insensitive);
    }
}

TEST(StringUtilCompare, EmptyMeansLengthZero) {
    EXPECT_TRUE(StringUtil::isEmptyString(""));
    EXPECT_FALSE(StringUtil::isEmptyString(" "));
    EXPECT_FALSE(StringUtil::isEmptyString(std::string(1, '\0')));
}

TEST(StringUtilInPlace, ChangeLetterCaseTouchesOnlyAsciiLetters) {
    // Holds the ASCII neighbours of both letter ranges: @ and [ around A to Z, and the backquote
    // and { around a to z. The bytes above 0x7F must stay as they are too.
    const std::string mixed = "aZ09_-@[`{\xC4\xE4 x";
    std::string upper = mixed;
    StringUtil::changeLetterCase(upper, StringUtil::Upper);
    EXPECT_EQ(upper, "AZ09_-@[`{\xC4\xE4 X");

    std::string lower = mixed;
    StringUtil::changeLetterCase(lower, StringUtil::Lower);
    EXPECT_EQ(lower, "az09_-@[`{\xC4\xE4 x");

    std::string other = mixed;
    // A mode that is neither Upper nor Lower, here 5, acts as Lower.
    StringUtil::changeLetterCase(other, static_cast<StringUtil::LetterCase>(5));
    EXPECT_EQ(other, lower);
}

TEST(StringUtilInPlace, TrimRemovesOnlyOuterAsciiSpace) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {" \t a b \r\n", "a b"},
        {"\v\f\r\n\t ", ""},
        {"", ""},
        {"x", "x"},
        {"  x", "x"},
        {"x  ", "x"},
        // A non-breaking space (0xA0) is not ASCII white space.
        {"\xA0x\xA0", "\xA0x\xA0"},
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        StringUtil::trimString(s);
        EXPECT_EQ(s, c.out) << "input: '" << c.in << "'";
    }
}

TEST(StringUtilInPlace, RemoveCharacter) {
    std::string s = "a=b==";
    StringUtil::removeCharacter(s, '=');
    EXPECT_EQ(s, "ab");

    // The byte to remove may be a reference into the string being changed.
    std::string self = "xaxbx";
    // Once the leading x is dropped, self[0] holds a. A loop that read the byte through the
    // reference again would then look for a instead of x.
    StringUtil::removeCharacter(self, self[0]);
    EXPECT_EQ(self, "ab");
}

// Matches are taken from left to right and don't overlap, so aaaa with aa replaced by b gives bb.
TEST(StringUtilReplace, ReplaceAll) {
    struct Case {
        std::string text, from, to, out;
    };
    const std::vector<Case> cases = {
        {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
        {"abcabc", "bc", "", "aa"},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "x", "y", "abc"},
        {"", "a", "b", ""},
        {"abc", "abc", "", ""},
        {"a.b.c", ".", "::", "a::b::c"},
        {"abc", "", "X", "abc"},  // empty pattern: unchanged, and it terminates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::replaceAll(c.text, c.from, c.to), c.out)
            << c.text << " [" << c.from << " -> " << c.to << "]";
    }
}

TEST(StringUtilReplace, ReplaceRangeBetweenStrings) {
    const auto npos = std::string::npos;
    struct Case {
        std::string text, begin, end, replacement;
        // Where the search for the begin marker starts: from 1 in [a][b], the first bracket is
        // passed over and the second range is changed.
        std::size_t pos;
        std::string out;
        // The index of the end marker in the text as it was before the replacement, or npos if
        // nothing was replaced. In x[abc]y the closing bracket is at 5, though the changed text
        // x[Z]y has it at 3.
        std::size_t result;
    };
    const std::vector<Case> cases = {
        {"x[abc]y", "[", "]", "Z", 0, "x[Z]y", 5},
        {"x[]y", "[", "]", "Z", 0, "x[Z]y", 2},
        {"[a][b]", "[", "]", "Z", 0, "[Z][b]", 2},  // first range only
        {"[a][b]", "[", "]", "Z", 1, "[a][Z]", 5},
        {"<<a>>", "<<", ">>", "bcd", 0, "<<bcd>>", 3},
        {"x[abc", "[", "]", "Z", 0, "x[abc", npos},
        {"xabc]", "[", "]", "Z", 0, "xabc]", npos},
        {"x]a[", "[", "]", "Z", 0, "x]a[", npos},  // end only before begin
        {"x[a]", "[", "]", "Z", 10, "x[a]", npos},  // start beyond the text
        // The end marker is looked for behind the whole begin marker.
        {"a--b", "--", "-", "Z", 0, "a--b", npos},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        const std::size_t result =
            StringUtil::replaceRangeBetweenStrings(text, c.begin, c.end, c.replacement, c.pos);
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(text, c.out) << c.text;
    }
}

// A delimiter at the very end closes the last piece and opens no new one, so a/b/ gives two
// pieces, while a leading or doubled delimiter gives an empty piece. An empty text still gives one
// empty piece, so the result has at least one entry in each of these cases.
TEST(StringUtilSplit, PiecesAsLineExtractionGivesThem) {
    struct Case {
        std::string text;
        char delimiter;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"a/b/", '/', {"a", "b"}},
        {"/a", '/', {"", "a"}},
        {"a//b", '/', {"a", "", "b"}},
        {"", '/', {""}},
        {"abc", '/', {"abc"}},
        {"/", '/', {""}},
        {"//", '/', {"", ""}},
        {"a//", '/', {"a", ""}},
        {"k=v&x=y", '&', {"k=v", "x=y"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::splitString(c.text, c.delimiter), c.pieces) << "'" << c.text << "'";
    }
}

TEST(StringUtilHex, LongLongToString) {
    // The smallest value is the edge case, because its magnitude doesn't fit in a signed long long
    // and negating it would overflow.
    EXPECT_EQ(StringUtil::longlongToString(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(StringUtil::longlongToString(LLONG_MAX), "9223372036854775807");
    EXPECT_EQ(StringUtil::longlongToString(0), "0");
    EXPECT_EQ(StringUtil::longlongToString(-7), "-7");
}

TEST(StringUtilHex, BytesToUpperCaseHex) {
    EXPECT_EQ(StringUtil::byteToHexStr({0x00, 0xAB}), "00AB");
    EXPECT_EQ(StringUtil::byteToHexStr({}), "");
    EXPECT_EQ(StringUtil::byteToHexStr({0x0F, 0xF0, 0x7F, 0x80, 0xFF}), "0FF07F80FF");
    EXPECT_EQ(StringUtil::StrToHexStr(std::string("\x01z\xFE", 3)), "017AFE");
}

// The text is cut into pieces of two characters, and each piece is read as strtol reads base 16:
// up to the first character that is no digit. So a? gives 0x0A, zz gives 0, and -1 wraps to 0xFF.
// None of these inputs is refused, so the result alone can't tell bad text from good.
TEST(StringUtilHex, HexToBytesIsLenient) {
    struct Case {
        std::string hex;
        std::vector<unsigned char> bytes;
    };
    const std::vector<Case> cases = {
        {"00ab", {0x00, 0xAB}},
        {"00AB", {0x00, 0xAB}},
        {"abc", {0xAB, 0x0C}},  // odd length: last piece has one digit
        {"zz", {0x00}},
        {"0z", {0x00}},
        {"a?", {0x0A}},
        {"-1", {0xFF}},  // sign accepted as strtol accepts it
        {" f", {0x0F}},  // so is leading white space
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(StringUtil::hexStrToByte(c.hex), ElementsAreArray(c.bytes)) << c.hex;
        EXPECT_EQ(bytesOf(StringUtil::hexStrToStr(c.hex)), c.bytes) << c.hex;
    }
}

TEST(StringUtilHex, RoundTripsEveryByte) {
    std::vector<unsigned char> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    EXPECT_EQ(StringUtil::hexStrToByte(StringUtil::byteToHexStr(all)), all);
}

// The two encodings differ in padding, which the URL-safe form leaves out, and in two letters. FB
// FF splits into the six-bit values 62, 63 and 60, written +/8= in one and -_8 in the other.
TEST(StringUtilBase64, EncodesRfc4648Vectors) {
    struct Case {
        std::string data, standard, urlSafe;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8=", "-_8"},
        {std::string("\0\0\0", 3), "AAAA", "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::base64Encode(c.data), c.standard);
        EXPECT_EQ(StringUtil::base64Encode(bytesOf(c.data)), c.standard);
        EXPECT_EQ(StringUtil::base64URLSafeEncode(c.data), c.urlSafe);
        EXPECT_EQ(StringUtil::base64URLSafeDecode(c.urlSafe), c.data) << c.urlSafe;
        EXPECT_EQ(StringUtil::base64DecodeString(c.standard), c.data) << c.standard;
    }
}

// Padding ends the decoding too, so Zg==Zg== stops after f. Bits that don't fill a byte are
// dropped: Zm8 holds 18 bits, which give two bytes and leave two over.
TEST(StringUtilBase64, DecoderStopsAtFirstForeignCharacter) {
    struct Case {
        std::string text, data;
    };
    const std::vector<Case> cases = {
        {"Zm9v", "foo"},
        {"Zm8", "fo"},
        {"Zm9v!Zm9v", "foo"},
        {"Zm9v Zm9v", "foo"},
        {"Zm9v\nZm9v", "foo"},
        {"Zg==Zg==", "f"},
        {"-_8", ""},  // URL-safe letters are foreign to the standard decoder
        {"Z", ""},    // six bits make no byte
        {"", ""},
        {"\xFF", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::base64DecodeString(c.text), c.data) << c.text;
        EXPECT_EQ(StringUtil::base64DecodeVector(c.text), bytesOf(c.data)) << c.text;
    }
}

TEST(StringUtilBase64, RoundTripsAllBytesAtEveryLength) {
    std::string data;
    for (int i = 0; i < 256; ++i) data += static_cast<char>(255 - i);
    // The step is 1 up to length 8 and grows after that, so each remainder of the length by three
    // is met early while the number of rounds stays small.
    for (std::size_t n = 0; n <= data.size(); n += 1 + n / 8) {
        const std::string piece = data.substr(0, n);
        EXPECT_EQ(StringUtil::base64DecodeString(StringUtil::base64Encode(piece)), piece) << n;
        EXPECT_EQ(StringUtil::base64URLSafeDecode(StringUtil::base64URLSafeEncode(piece)), piece)
            << n;
    }
}

bool allOf(const std::string& s, const std::string& alphabet) {
    // An empty text passes as well, so the size has to be checked separately.
    return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(StringUtilRandom, ShapesAndAlphabets) {
    const std::string lowerHex = "0123456789abcdef";
    EXPECT_EQ(StringUtil::getRandomData(0), "");
    // The argument counts random bytes, each printed as two hex digits, so 3 gives 6 characters.
    const std::string data = StringUtil::getRandomData(3);
    EXPECT_EQ(data.size(), 6u);
    EXPECT_TRUE(allOf(data, lowerHex)) << data;

    const std::string uuid = StringUtil::generateUUID();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // The dashes divide the 36 characters into groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-') << uuid;
        } else {
            EXPECT_NE(lowerHex.find(uuid[i]), std::string::npos) << uuid;
        }
    }

    EXPECT_EQ(StringUtil::getUrlSafeRandomString(0), "");
    // Here the argument counts characters of the result, not random bytes.
    const std::string token = StringUtil::getUrlSafeRandomString(10);
    EXPECT_EQ(token.size(), 10u);
    EXPECT_TRUE(allOf(token, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"))
        << token;
}

TEST(StringUtilRandom, OutputsVaryAndCoverTheirAlphabets) {
    // Equal 128-bit draws or a missing symbol over thousands of draws would
    // mean a fixed seed or a wrong bit selection, not bad luck.
    EXPECT_NE(StringUtil::getRandomData(16), StringUtil::getRandomData(16));
    EXPECT_NE(StringUtil::generateUUID(), StringUtil::generateUUID());
    EXPECT_NE(StringUtil::getUrlSafeRandomString(32), StringUtil::getUrlSafeRandomString(32));

    // 2,000 bytes make 4,000 digits, so each of the 16 is expected about 250 times.
    const std::string hex = StringUtil::getRandomData(2000);
    for (const char c : std::string("0123456789abcdef")) {
        EXPECT_NE(hex.find(c), std::string::npos) << c;
    }
    // With 64 symbols and 4,000 draws, each is expected about 62 times; the chance that a given
    // one is missing is (63/64)^4000, far below 1e-20.
    const std::string token = StringUtil::getUrlSafeRandomString(4000);
    for (const char c :
         std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) {
        EXPECT_NE(token.find(c), std::string::npos) << c;
    }
}

TEST(StringUtilClass, AssignmentIsANoOp) {
    // Assigning from a named object and from a temporary must both compile and return the left
    // operand itself.
    StringUtil a, b;
    EXPECT_EQ(&(a = b), &a);
    EXPECT_EQ(&(a = StringUtil()), &a);
}

}  // namespace
