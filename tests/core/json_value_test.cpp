/*
 * Checks how JsonValue turns JSON text into a tree and prints it back, mostly by comparing with
 * literal results or with what nlohmann::json gives for the same input. The parsing cases cover
 * member order, number kinds, error messages and the depth limit, then the two modes in which
 * members named by the caller are kept as text or in printed form. The printing cases compare the
 * various printing calls with nlohmann's output. The last cases cover access that changes a
 * value's kind, copying and moving, and the exception's own copy of its message. dump() prints
 * objects and arrays and gives an empty string for other kinds, so tests of scalars use
 * dumpElement().
 */
#include "core/json_value.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using VORA::Core::JsonType;
using VORA::Core::JsonValue;
using VORA::Core::VORAJsonException;

TEST(JsonValueParse, ObjectMembersAreOrderedByNameAndKindsKept) {
    JsonValue v = JsonValue::parse(R"({"b":1,"a":[true,null,"x",1.5]})");
    ASSERT_EQ(v.type(), JsonType::Object);
    std::vector<std::string> names;
    for (const auto& [name, member] : v.members()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    const auto& a = v.at("a").elements();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].type(), JsonType::Bool);
    EXPECT_EQ(a[1].type(), JsonType::Null);
    EXPECT_EQ(a[2].type(), JsonType::String);
    EXPECT_EQ(a[3].type(), JsonType::Double);
    EXPECT_EQ(v.at("b").type(), JsonType::Int64);
    // Printing follows the order of the names, not of the input, so "a" comes out first although
    // "b" was read first.
    EXPECT_EQ(v.dump(), R"({"a":[true,null,"x",1.5],"b":1})");
}

TEST(JsonValueParse, MembersSortAsUnsignedBytes) {
    // 0xC3 (first byte of e-acute) sorts after every ASCII letter.
    JsonValue v = JsonValue::parse("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"zz\":4}");
    // Compared as signed chars, 0xC3 would be negative and come before "Z". As unsigned bytes the
    // order is 0x5A, 0x7A, 0xC3, and "z" precedes "zz" because it is its prefix.
    EXPECT_EQ(v.dump(), "{\"Z\":3,\"z\":2,\"zz\":4,\"\xC3\xA9\":1}");
}

// A text and the kind its parse must have. Text holding a bare scalar is valid JSON and does not
// throw, but parse() gives Null for it.
struct TopLevelCase {
    const char* text;
    JsonType expected;
};

class JsonValueTopLevel : public ::testing::TestWithParam<TopLevelCase> {};

TEST_P(JsonValueTopLevel, OnlyObjectsAndArraysSurvive) {
    const JsonValue v = JsonValue::parse(GetParam().text);
    EXPECT_EQ(v.type(), GetParam().expected);
    if (v.isNull()) {
        // The text of a top-level null is empty, not "null"; dumpElement() is the call that prints
        // the word.
        EXPECT_EQ(v.dump(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JsonValueTopLevel,
                         ::testing::Values(TopLevelCase{"{}", JsonType::Object},
                                           TopLevelCase{" [ ] ", JsonType::Array},
                                           TopLevelCase{"42", JsonType::Null},
                                           TopLevelCase{"\"text\"", JsonType::Null},
                                           TopLevelCase{"true", JsonType::Null},
                                           TopLevelCase{"null", JsonType::Null}));

TEST(JsonValueParse, FailuresCarryTheParsersOwnMessage) {
    // Empty input, a trailing comma, both comment styles, text after the value and single quotes:
    // nlohmann's default parser rejects them all, and parse() must be no more lenient.
    for (const char* text : {"", "[1,]", "{\"a\":1} // note", "/* c */ {}", "{\"a\":1} x", "{'a':1}"}) {
        std::string ours;
        try {
            JsonValue::parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const VORAJsonException& e) {
            ours = e.what();
        }
        std::string theirs;
        try {
            auto parsed = nlohmann::json::parse(text);
            (void)parsed;
        } catch (const std::exception& e) {
            theirs = e.what();
        }
        EXPECT_FALSE(ours.empty());
        // The whole message is compared, position included, so a parser that words or locates an
        // error differently fails here.
        EXPECT_EQ(ours, theirs) << "for: " << text;
    }
}

TEST(JsonValueParse, NumbersAndDuplicates) {
    JsonValue v = JsonValue::parse(R"([18446744073709551615, 1e2, -9223372036854775808, 7])");
    const auto& e = v.elements();
    EXPECT_EQ(e[0].type(), JsonType::Int64);
    // 18446744073709551615 is 2^64 - 1, above the int64 range. Its 64 bits are kept and read as
    // signed, which gives -1; it neither becomes a double nor throws.
    EXPECT_EQ(e[0].asInt64(), -1);
    EXPECT_EQ(e[1].type(), JsonType::Double);
    EXPECT_EQ(e[1].dump(), "");
    // 1e2 stays a double because of its exponent, and prints as 100.0 so that it reads back as a
    // double.
    EXPECT_EQ(v.dump(), "[-1,100.0,-9223372036854775808,7]");
    EXPECT_EQ(e[2].asInt64(), std::numeric_limits<std::int64_t>::min());

    // The last of two members with the same name wins, without an error.
    EXPECT_EQ(JsonValue::parse(R"({"a":1,"a":2})").dump(), R"({"a":2})");
}

TEST(JsonValueParse, NestingIsBoundedSoNothingRecursesWithoutLimit) {
    const int depth = JsonValue::kMaxDepth;
    // Exactly kMaxDepth open brackets must still parse and print; one more, as in tooDeep below,
    // must throw.
    const std::string deepest = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(JsonValue::parse(deepest).dump(), deepest);

    const std::string tooDeep = std::string(depth + 1, '[') + std::string(depth + 1, ']');
    EXPECT_THROW(JsonValue::parse(tooDeep), VORAJsonException);

    // A hostile text must fail cleanly, not overflow the stack.
    const std::string hostile(200000, '[');
    try {
        // The brackets are balanced, so the text is well formed and depth is the one reason to
        // reject it. The message check below confirms that it was.
        JsonValue::parse(hostile + std::string(200000, ']'));
        FAIL();
    } catch (const VORAJsonException& e) {
        EXPECT_NE(std::string(e.what()).find("nesting deeper than 256 levels"), std::string::npos);
    }
    // A second "{" where a member name must stand is a syntax error too, so this checks the
    // exception type and not the message.
    EXPECT_THROW(JsonValue::parse(std::string(200000, '{')), VORAJsonException);
}

TEST(JsonValueDump, FloatWidenedToDoublePrintsAllItsDigits) {
    JsonValue v = JsonValue::makeArray();
    v.pushBack(JsonValue(static_cast<double>(4.99f)));
    // The product is rounded to float before it is widened, so the digits expected are those of
    // that float and not of 14.97.
    v.pushBack(JsonValue(static_cast<double>(3.0f * 4.99f)));
    EXPECT_EQ(v.dump(), "[4.989999771118164,14.969999313354492]");
}

TEST(JsonValueDump, InvalidUtf8IsNlohmannsTypeError) {
    JsonValue v = JsonValue::makeObject();
    v["k"] = JsonValue(std::string("\xFF"));
    // Parse errors arrive as VORAJsonException, but a string that is not UTF-8 is found out when
    // printing and throws nlohmann's own type. A caller that catches the former alone misses this
    // one.
    EXPECT_THROW(v.dump(), nlohmann::json::type_error);
    v["k"] = JsonValue("caf\xC3\xA9 \"q\"\n");
    EXPECT_EQ(v.dump(), "{\"k\":\"caf\xC3\xA9 \\\"q\\\"\\n\"}");
}

// Plain text, integers and doubles are printed without nlohmann's serializer;
// the result must still be exactly what it prints.
TEST(JsonValueDump, EveryScalarPrintsAsNlohmannPrintsIt) {
    // The explicit length 5 keeps the NUL and the "!" after it; built from the bare literal the
    // string would end at "nul".
    std::vector<std::string> texts = {"", "plain text", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x80\xA8",
                                      "tab\there", std::string("nul\0!", 5)};
    for (int byte = 0; byte < 0x80; ++byte) texts.push_back(std::string(1, static_cast<char>(byte)) + "x");
    // Each byte at each place of texts longer than a word, which are checked
    // several bytes at a time.
    for (int byte = 0; byte < 0x80; ++byte) {
        // 17 places make two runs of eight bytes and one byte left over, so a byte to be escaped
        // is tried in full runs and in the remainder.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(17, 'a');
            text[at] = static_cast<char>(byte);
            texts.push_back(text);
        }
    }
    // Moves a two-byte character through the text. At 7 its bytes are numbers 7 and 8, on both
    // sides of an eight-byte boundary.
    for (std::size_t at = 0; at < 16; ++at) texts.push_back(std::string(at, 'b') + "\xC3\xA9" + std::string(16 - at, 'c'));
    for (const std::string& text : texts) {
        // Traced with non-ASCII characters escaped, so a failing text stays readable in the log.
        SCOPED_TRACE(nlohmann::json(text).dump(-1, ' ', true));
        EXPECT_EQ(JsonValue(text).dumpElement(), nlohmann::json(text).dump());
        // The output starts with "[" to show that appendQuoted adds to what is there and does not
        // replace it.
        std::string quoted = "[";
        JsonValue::appendQuoted(quoted, text);
        EXPECT_EQ(quoted, "[" + nlohmann::json(text).dump());
        // appendEscaped writes no quotes of its own: the opening one is put in here and the
        // closing one is added in the comparison.
        std::string escaped = "[\"";
        JsonValue::appendEscaped(escaped, text);
        EXPECT_EQ(escaped + "\"", "[" + nlohmann::json(text).dump());
    }
    for (const std::int64_t number : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                                      std::int64_t{7}, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(JsonValue(number).dumpElement(), nlohmann::json(number).dump());
    }
    // Takes in both zeros, the smallest subnormal and the largest finite double. JSON has no NaN
    // or infinity, and nlohmann prints null for them.
    for (const double number : {0.0, -0.0, 0.1, 100.0, 312.5, 1e300, -1.5e-7, 5e-324, 1.7976931348623157e308,
                                static_cast<double>(4.99f), std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(JsonValue(number).dumpElement(), nlohmann::json(number).dump());
    }
    EXPECT_EQ(JsonValue().dumpElement(), "null");
    EXPECT_EQ(JsonValue(false).dumpElement(), "false");

    std::string out = "kept";
    // 0xC3 opens a two-byte character whose second byte is missing here.
    EXPECT_THROW(JsonValue::appendQuoted(out, "\xC3"), nlohmann::json::type_error);
    EXPECT_THROW(JsonValue(std::string("\xFF")).dumpElement(), nlohmann::json::type_error);
}

TEST(JsonValueParse, ElementsOfAnyKindReadBackWhatDumpElementPrinted) {
    // The texts are already compact, with names in order, so reading and printing must give back
    // the same characters.
    for (const char* text : {"null", "true", "-12", "1.5", R"("a\"b")", R"({"a":[1,{}]})", "[]"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(JsonValue::parseElement(text).dumpElement(), text);
    }
    EXPECT_THROW(JsonValue::parseElement(""), VORAJsonException);
    EXPECT_THROW(JsonValue::parseElement("[1] 2"), VORAJsonException);
}

// Members read as text must give what building and printing them gives,
// however the text was laid out.
// A large document with many text members (a backup file of thousands of
// entries): each member's text holds about its own size, not room for the
// whole input, which a restore of 10,000 entries multiplied into tens of
// gigabytes of address space (and of commit on Windows).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(JsonValueParse, ManyTextMembersOfALargeDocumentHoldOnlyTheirOwnText) {
    constexpr int kEntries = 2000;
    std::string text = R"({"events":[)";
    for (int i = 0; i < kEntries; ++i) {
        if (i > 0) text += ',';
        text += R"({"customAttributes":{"level":)" + std::to_string(i) + R"(,"name":"entry"}})";
    }
    text += "]}";
    // Taken after the input is built, so the input's own buffer does not count towards the
    // difference.
    const std::size_t before = ::mallinfo2().uordblks;
    const JsonValue parsed = JsonValue::parse(text, {"customAttributes"});
    const std::size_t held = ::mallinfo2().uordblks - before;
    ASSERT_EQ(parsed.at("events").elements().size(), static_cast<std::size_t>(kEntries));
    // The input is about 100 KB, so the limit is about 2 MB. If each of the 2000 text members held
    // room for the whole input, the total would be near 200 MB.
    EXPECT_LT(held, 20 * text.size()) << held << " bytes held for a text of " << text.size();
}
#endif

TEST(JsonValueParse, TextMembersHoldTheCompactTextOfTheirValue) {
    const std::vector<std::string> asText = {"t", "u"};
    const std::vector<std::string> values = {
        "null", "  true ", "-0", "1e2", "18446744073709551615", R"("x\u00e9\n")",
        R"({"b":1,"a":2})",                        // out of order
        R"({"a":1,"a":[2]})",                      // repeated name: the last wins
        R"({ "a" : [ 1 , { "t" : 2 , "s" : 3 } ] })",  // a text member inside is part of the text
        R"({"a":{"c":1,"b":{"d":[3,2],"c":null}}})",
        R"([[],{},[{"z":{"y":0,"x":1}}],"\/"])",
        R"({"é":1,"e":2,"f":{"d":1,"c":2}})",
        R"({"b":{"y":1,"x":{"q":1,"p":2,"q":3}},"a":[{"d":1,"c":2},{"f":1,"e":2}],"b":0})",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        // The value is wrapped in an array because parse() turns a bare scalar into Null; as an
        // element it keeps its kind.
        const std::string expected = JsonValue::parse("[" + value + "]").elements()[0].dumpElement();
        // The same value stands under "t" at the top and under "u" inside a list, as the names
        // apply at any depth.
        JsonValue parsed =
            JsonValue::parse(R"({"t":)" + value + R"(,"list":[{"u":)" + value + "}]}", asText);
        ASSERT_EQ(parsed.at("t").type(), JsonType::String);
        EXPECT_EQ(parsed.at("t").asString(), expected);
        EXPECT_EQ(parsed.at("list").elements()[0].at("u").asString(), expected);
    }

    // Other members are built as usual, down to a text member inside them.
    const JsonValue built = JsonValue::parse(R"({"v":{"t":{"b":1,"a":2},"w":[{"u":true}]}})", asText);
    EXPECT_EQ(built.at("v").at("t").asString(), R"({"a":2,"b":1})");
    EXPECT_EQ(built.at("v").at("w").elements()[0].at("u").asString(), "true");

    // Nesting inside a text member still counts towards the limit.
    const int depth = JsonValue::kMaxDepth - 1;
    const std::string inner = std::string(depth, '[') + std::string(depth, ']');
    // The object is one level and the 255 arrays make 256, just at the limit. The extra "[" in the
    // next check makes 257.
    EXPECT_EQ(JsonValue::parse(R"({"t":)" + inner + "}", asText).at("t").asString(), inner);
    EXPECT_THROW(JsonValue::parse(R"({"t":[)" + inner + "]}", asText), VORAJsonException);

    JsonValue text = JsonValue::parse(R"({"t":[1]})", asText).at("t");
    // takeString() and takeElements() move the contents out: the value left behind reads as empty.
    EXPECT_EQ(text.takeString(), "[1]");
    EXPECT_EQ(text.asString(), "");
    JsonValue array = JsonValue::parse("[1,2]");
    EXPECT_EQ(array.takeElements().size(), 2u);
    EXPECT_TRUE(array.elements().empty());
}

// Printed members print as the value built from them would, wherever they
// are printed from, and stay so when the value is copied or moved.
TEST(JsonValueParse, PrintedMembersPrintAsTheirValue) {
    const std::vector<std::string> printed = {"p"};
    const char* values[] = {"null", "\"x\"", "1.5", R"({"b":[2,{"d":1,"c":0}],"a":null})", "[1,\"é\"]"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        // Built the ordinary way, this has its names sorted, while the input for "p" may have them
        // out of order.
        const std::string expected = JsonValue::parseElement(value).dumpElement();
        const JsonValue parsed = JsonValue::parsePrinted(std::string(R"({"p":)") + value + R"(,"q":{"b":1,"a":2}})",
                                                         printed);
        EXPECT_EQ(parsed.at("p").dumpElement(), expected);
        EXPECT_EQ(parsed.at("q").dump(), R"({"a":2,"b":1})");  // other members are built
        EXPECT_EQ(parsed.dump(), R"({"p":)" + expected + R"(,"q":{"a":2,"b":1}})");
        JsonValue copy = parsed.at("p");
        JsonValue moved = std::move(copy);
        std::string out;
        moved.dumpElementTo(out);
        EXPECT_EQ(out, expected);
        // dump() keeps its rule for printed members: the text for an object or array, and nothing
        // for a scalar.
        EXPECT_EQ(moved.dump(), expected[0] == '{' || expected[0] == '[' ? expected : "");
        // Replaced by a value of its own, it prints as that value.
        moved = JsonValue("y");
        EXPECT_EQ(moved.dumpElement(), "\"y\"");
    }
}

TEST(JsonValueAccess, MemberAccessAndKindChanges) {
    JsonValue array = JsonValue::makeArray();
    array.pushBack(JsonValue(1));
    EXPECT_FALSE(array.contains("x"));
    EXPECT_EQ(array.find("x"), nullptr);
    // Indexing by name turns an array into an object, drops its elements and adds the member as
    // null, even with the result unused. find() and contains() change nothing.
    array["x"];
    EXPECT_EQ(array.type(), JsonType::Object);
    EXPECT_EQ(array.dump(), R"({"x":null})");
    EXPECT_TRUE(array.contains("x"));
    EXPECT_EQ(array.find("x"), &array.at("x"));
    EXPECT_EQ(array.find("y"), nullptr);

    JsonValue text("abc");
    EXPECT_FALSE(text.contains("abc"));
    EXPECT_EQ(text.find("abc"), nullptr);
    // Appending to a string likewise makes it an array, and "abc" is lost.
    text.pushBack(JsonValue(true));
    EXPECT_EQ(text.dump(), "[true]");

    // Reading a value as another kind converts nothing: the number 5 gives an empty string and the
    // string "5" gives 0.
    EXPECT_EQ(JsonValue(std::int64_t{5}).asString(), "");
    EXPECT_EQ(JsonValue("5").asInt64(), 0);

    JsonValue object = JsonValue::makeObject();
    try {
        object.at("missing");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }

    JsonValue resettable = JsonValue::parse(R"({"a":[1,2]})");
    resettable.resetTo(JsonType::Object);
    EXPECT_EQ(resettable.dump(), R"({"a":[1,2]})");  // same kind: unchanged
    // A different kind discards the contents and leaves an empty value of the new kind.
    resettable.resetTo(JsonType::Array);
    EXPECT_EQ(resettable.dump(), "[]");
}

TEST(JsonValueSemantics, CopiesAreDeepAndMovesLeaveNull) {
    JsonValue original = JsonValue::parse(R"({"list":[{"n":1}]})");
    JsonValue copy = original;
    copy["list"] = JsonValue("changed");
    EXPECT_EQ(original.dump(), R"({"list":[{"n":1}]})");

    JsonValue moved = std::move(original);
    // A moved-from value is exactly Null, which callers may rely on; for most library types it
    // would be merely unspecified.
    EXPECT_TRUE(original.isNull());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.dump(), R"({"list":[{"n":1}]})");

    JsonValue assigned("x");
    assigned = std::move(moved);
    EXPECT_TRUE(moved.isNull());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.dump(), R"({"list":[{"n":1}]})");

    JsonValue& self = assigned;
    // An assignment that released its old contents before copying would lose the tree here.
    assigned = self;
    EXPECT_EQ(assigned.dump(), R"({"list":[{"n":1}]})");
}

TEST(VORAJsonExceptionTest, CopiesItsMessage) {
    const char text[] = "abcdef";
    // Three characters of a longer text are taken, so the exception must copy them and end the
    // string itself.
    VORAJsonException fromPointer(text, 3);
    VORAJsonException copy = fromPointer;
    EXPECT_STREQ(copy.what(), "abc");
}

}  // namespace
