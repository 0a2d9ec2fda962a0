/*
 * Checks that UUIDs are parsed, printed and derived from names as fixed expected values say. Text
 * goes in through fromString, and results are compared as bytes, as objects or as printed text.
 * One namespace constant serves both as the parsing sample and as the base for derived ids, so the
 * name tests also rely on parsing being right.
 */
#include "core/uuid.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using VORA::Core::UUID;

const std::string kUrlNamespace = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// Gives back a marker text when nothing is thrown, so a missing exception shows up as an ordinary
// mismatch in the table test. Other exception types pass through and fail the test.
std::string messageOf(const std::string& text) {
    try {
        UUID::fromString(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(UUIDParse, ReadsBytesInTextOrderAndPrintsThemBack) {
    const UUID::Bytes expected = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    const UUID id = UUID::fromString(kUrlNamespace);
    EXPECT_EQ(id.bytes(), expected);
    EXPECT_EQ(id.toString(), kUrlNamespace);

    // Upper-case digits are accepted, but printing gives lower case.
    const UUID upper = UUID::fromString("6BA7B811-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_EQ(upper, id);
    EXPECT_EQ(upper.toString(), kUrlNamespace);
}

TEST(UUIDParse, DashesMayStandAnywhere) {
    const UUID id = UUID::fromString(kUrlNamespace);
    // Both texts keep the total of 36 characters, 32 digits and four dashes; only the positions
    // differ.
    EXPECT_EQ(UUID::fromString("6ba7b8119dad11d180b400c04fd430c8----"), id);
    EXPECT_EQ(UUID::fromString("--6ba7b8119dad11d180b400c04fd430c8--"), id);
    // "0z" converts as far as the conversion reads: byte 0x00.
    EXPECT_EQ(UUID::fromString("0z000000-0000-0000-0000-000000000000").bytes()[0], 0x00);
}

TEST(UUIDParse, RejectsBadLengthAndFormat) {
    struct Case {
        std::string text, message;
    };
    // The first three have 0, 35 and 37 characters. The last two have the right 36 but three and
    // five dashes, so they get past the length check and fail on format.
    const std::vector<Case> cases = {
        {"", "Invalid UUID string length."},
        {kUrlNamespace.substr(1), "Invalid UUID string length."},
        {kUrlNamespace + "0", "Invalid UUID string length."},
        {"6ba7b8110-9dad-11d1-80b400c04fd430c8", "Invalid UUID string format."},
        {"6ba7b811-9dad-11d1-80b4-00c04fd43-c8", "Invalid UUID string format."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf(c.text), c.message) << c.text;
    }
}

TEST(UUIDParse, PairWithoutLeadingHexDigitThrows) {
    // Length and dash count are right here, so the refusal comes from converting the pair "zz",
    // tried as the first and the last byte. Only the exception type is checked, not its message.
    const std::vector<std::string> texts = {
        "zz000000-0000-0000-0000-000000000000",
        "00000000-0000-0000-0000-0000000000zz",
    };
    for (const auto& text : texts) {
        EXPECT_THROW(UUID::fromString(text), std::invalid_argument) << text;
    }
}

TEST(UUIDName, MatchesWorkedValues) {
    const UUID base = UUID::fromString(kUrlNamespace);
    EXPECT_EQ(UUID::fromName(base, "abc").toString(), "874a8cb4-4e91-3055-a476-3d3e2ffe375f");

    // A derived id can itself be the namespace for further names, as the next check does with
    // product.
    const UUID product = UUID::fromName(base, "VoraSDK");
    EXPECT_EQ(product.toString(), "fd62f5b1-0ea1-39ef-9a04-574f7f364ad5");
    EXPECT_EQ(UUID::fromName(product, "abc").toString(), "9e27225e-9ed5-3302-8135-e2919391b88c");
}

TEST(UUIDName, HashesNameBytesAsStoredAndSetsVersionAndVariant) {
    const UUID base = UUID::fromString(kUrlNamespace);
    // The explicit length 3 keeps the NUL and the b, which construction from the bare literal
    // would drop. The other entries add bytes above 0x7F and a name longer than one 64-byte MD5
    // block.
    const std::vector<std::string> names = {
        "a", "abc", "www.example.com", std::string("a\0b", 3), "\xE6\x97\xA5\xE6\x9C\xAC",
        std::string(1000, 'x')};
    for (const auto& name : names) {
        const UUID id = UUID::fromName(base, name);
        const std::string text = id.toString();
        EXPECT_EQ(UUID::fromName(base, name), id);
        EXPECT_EQ(UUID::fromString(text), id);
        // Index 14 opens the third group (8+1+4+1) and holds the version digit. Index 19 opens the
        // fourth, where the top two bits are 10, leaving 8, 9, a or b.
        EXPECT_EQ(text[14], '3') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    }
    // Bytes after an embedded NUL are part of the name.
    EXPECT_NE(UUID::fromName(base, std::string("a\0b", 3)), UUID::fromName(base, "a"));
    // The namespace is part of the hashed input.
    EXPECT_NE(UUID::fromName(UUID::fromName(base, "x"), "abc"), UUID::fromName(base, "abc"));
    // Known RFC 4122 appendix-style value: DNS namespace, "www.example.com".
    EXPECT_EQ(UUID::fromName(UUID::fromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                             "www.example.com")
                  .toString(),
              "5df41881-3aed-3515-88a7-2f4a814cf09e");
}

TEST(UUIDName, EmptyNameIsRejected) {
    // The namespace is valid, so the empty name is the only reason to refuse.
    const UUID base = UUID::fromString(kUrlNamespace);
    try {
        UUID::fromName(base, "");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Name for UUID cannot be empty.");
    }
}

}  // namespace
