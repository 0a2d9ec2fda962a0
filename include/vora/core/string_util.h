// Byte-wise text helpers shared by the SDK core and exported for hosts. Case
// and white space follow the "C" locale: only ASCII changes case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vora/export.h"

namespace VORA::Core {

// Unscoped, so the enumerators are visible throughout VORA::Core and convert to int: CaseSensitive
// is 0, so a mode used as a condition is true for the case-insensitive choice.
enum StringSensitive : int {
    CaseSensitive = 0,
    CaseInSensitive = 1,
};

class VORA_API StringUtil {
public:
    enum LetterCase : int {
        Upper = 0,
        Lower = 1,
    };

    // Must be spelled out, since declaring any constructor, even a defaulted copy, suppresses the
    // implicit default one.
    StringUtil() = default;
    // The move operations declared below would otherwise leave the implicit copy constructor
    // deleted.
    StringUtil(const StringUtil&) = default;
    StringUtil(StringUtil&&) = default;
    // Declared out of line so that they are exported with the class.
    StringUtil& operator=(const StringUtil&);
    StringUtil& operator=(StringUtil&&);

    static bool isEmptyString(const std::string& s);
    static bool isEqual(const std::string& a, const std::string& b, StringSensitive mode);
    // Serves calls with at least one string_view, which does not convert implicitly to
    // std::string. Two string literals fit both overloads equally well and do not compile; make
    // one argument a std::string or a string_view.
    static bool isEqual(std::string_view a, std::string_view b, StringSensitive mode);
    static bool isEqualCaseInSensitive(const std::string& a, const std::string& b);
    static bool isEqualCaseInSensitive(std::string_view a, std::string_view b);

    static void changeLetterCase(std::string& s, LetterCase to);
    static void trimString(std::string& s);
    static void removeCharacter(std::string& s, const char& c);

    static std::string replaceAll(const std::string& text, const std::string& from,
                                  const std::string& to);
    // Takes text by non-const reference, unlike replaceAll, which returns its result and leaves
    // its input alone.
    static std::size_t replaceRangeBetweenStrings(std::string& text, const std::string& begin,
                                                  const std::string& end,
                                                  const std::string& replacement, std::size_t pos);
    static std::vector<std::string> splitString(const std::string& text, char delimiter);

    static std::string longlongToString(long long v);
    static std::string byteToHexStr(const std::vector<unsigned char>& bytes);
    static std::string StrToHexStr(const std::string& s);
    // Decoded bytes can include zero, so take the length from size(): "410042" stands for three
    // bytes with a zero in the middle.
    static std::string hexStrToStr(const std::string& hex);
    static std::vector<unsigned char> hexStrToByte(const std::string& hex);

    static std::string base64Encode(const std::string& data);
    static std::string base64Encode(const std::vector<unsigned char>& data);
    // The two decoders need different names because C++ cannot overload on the return type alone.
    static std::string base64DecodeString(const std::string& text);
    static std::vector<unsigned char> base64DecodeVector(const std::string& text);
    static std::string base64URLSafeEncode(const std::string& data);
    static std::string base64URLSafeDecode(const std::string& text);

    static std::string getRandomData(std::size_t n);
    static std::string generateUUID();
    static std::string getUrlSafeRandomString(std::size_t n);
};

}  // namespace VORA::Core
