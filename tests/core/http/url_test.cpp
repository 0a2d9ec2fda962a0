/*
 * Pins down percent coding and how URL takes text apart, changes it and prints it again. A parsed
 * URL keeps its parts as they were written, without decoding; toString joins them as they are,
 * while toEncodedString percent-encodes each part. Because the plain form escapes nothing,
 * printing and parsing again can give different parts, which matters wherever a URL is copied
 * through IURL.
 */
#include "core/http/url.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/http/percent_coding.h"

namespace {

using VORA::Core::IURL;
using VORA::Core::URL;
using VORA::Core::percentDecode;
using VORA::Core::percentEncode;

TEST(PercentCoding, EncodesEveryByteOutsideTheUnreservedSet) {
    const std::string unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
    EXPECT_EQ(percentEncode(unreserved), unreserved);
    EXPECT_EQ(percentEncode("a b+c/?#%"), "a%20b%2Bc%2F%3F%23%25");
    // The length is given so that the zero byte counts as input. Bytes from 0x80 up must be
    // treated as unsigned to give two hex digits, as 0xff gives %FF.
    EXPECT_EQ(percentEncode(std::string("\0\xff\x80", 3)), "%00%FF%80");
}

TEST(PercentCoding, DecodesEitherCaseAndLeavesPlusAlone) {
    // A '+' stays a '+' and is not read as a space, as form decoding would do; only %20 gives a
    // space here.
    EXPECT_EQ(percentDecode("a%20b%2bc%2B+"), "a b+c++");
    EXPECT_EQ(percentDecode("%00"), std::string("\0", 1));
    EXPECT_EQ(percentDecode("%fF"), "\xff");
    // A '%' too close to the end is copied.
    EXPECT_EQ(percentDecode("x%4"), "x%4");
    EXPECT_EQ(percentDecode("x%"), "x%");
}

TEST(PercentCoding, DecodeUndoesEncodeForEveryByte) {
    std::string all;
    // The counter is an int because a byte-sized one would wrap before reaching 256 and never end
    // the loop.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(percentDecode(percentEncode(all)), all);
}

// One input text and what each getter and both printed forms must give for it.
struct ParseCase {
    std::string text;
    std::string scheme;
    std::string host;
    std::string port;
    std::vector<std::string> segments;
    // Ordered by key, and the first of two equal keys wins: "b=2&a=1&b=3" prints as "a=1&b=2". A
    // pair with an empty key or value is left out.
    std::map<std::string, std::string> parameters;
    // Holds the query text when no parameter could be read from it: "a=&b" is kept here whole and
    // printed back. Once one pair is usable this stays empty, so "a=b=c&=d" loses its "=d".
    std::string rawQuery;
    std::string fragment;
    std::string identity;
    // Existing escapes are not recognised, so the '%' is encoded again: a value written as "%20"
    // comes out as "%2520".
    std::string encoded;
};

class UrlParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, TakesTheTextApartAndPrintsItAgain) {
    const ParseCase& c = GetParam();
    const URL url(c.text);
    EXPECT_EQ(url.getScheme(), c.scheme);
    EXPECT_EQ(url.getHost(), c.host);
    EXPECT_EQ(url.getPort(), c.port);
    EXPECT_EQ(url.getPathSegments(), c.segments);
    EXPECT_EQ(url.getQueryParameters(), c.parameters);
    EXPECT_EQ(url.getRawQuery(), c.rawQuery);
    EXPECT_EQ(url.getFragment(), c.fragment);
    EXPECT_EQ(url.toString(), c.identity);
    EXPECT_EQ(std::string(url), c.identity);
    EXPECT_EQ(url.toEncodedString(), c.encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    testing::Values(
        ParseCase{"x://h/attribution/tessavine", "x", "h", "", {"attribution", "tessavine"}, {}, "",
                  "", "x://h/attribution/tessavine", "x://h/attribution/tessavine"},
        ParseCase{"x://h:8080/a?b=1", "x", "h", "8080", {"a"}, {{"b", "1"}}, "", "",
                  "x://h:8080/a?b=1", "x://h:8080/a?b=1"},
        ParseCase{"x://h?y=/z", "x", "h", "", {}, {{"y", "/z"}}, "", "", "x://h?y=/z",
                  "x://h?y=%2Fz"},
        ParseCase{"h/p", "", "h", "", {"p"}, {}, "", "", "h/p", "h/p"},
        ParseCase{"x://", "", "x", "", {""}, {}, "", "", "x/", "x/"},
        ParseCase{"x://h/", "x", "h", "", {""}, {}, "", "", "x://h/", "x://h/"},
        ParseCase{"x://h/a/", "x", "h", "", {"a"}, {}, "", "", "x://h/a", "x://h/a"},
        ParseCase{"x://h?b=2&a=1&b=3", "x", "h", "", {}, {{"a", "1"}, {"b", "2"}}, "", "",
                  "x://h?a=1&b=2", "x://h?a=1&b=2"},
        ParseCase{"x://h?a=&b", "x", "h", "", {}, {}, "a=&b", "", "x://h?a=&b", "x://h?a=&b"},
        ParseCase{"x://h?a=b=c&=d", "x", "h", "", {}, {{"a", "b=c"}}, "", "", "x://h?a=b=c",
                  "x://h?a=b%3Dc"},
        ParseCase{"x://h/p?q=a b#frag ment", "x", "h", "", {"p"}, {{"q", "a b"}}, "", "frag ment",
                  "x://h/p?q=a b#frag ment", "x://h/p?q=a%20b#frag%20ment"},
        ParseCase{"x://h/p?q=%20", "x", "h", "", {"p"}, {{"q", "%20"}}, "", "", "x://h/p?q=%20",
                  "x://h/p?q=%2520"},
        ParseCase{"x://h/a b/c#f#g", "x", "h", "", {"a b", "c"}, {}, "", "f#g", "x://h/a b/c#f#g",
                  "x://h/a%20b/c#f%23g"},
        ParseCase{"", "", "", "", {}, {}, "", "", "", ""},
        // The '#' ends the query; a '?' after it belongs to the fragment.
        ParseCase{"x://h#f?q=1", "x", "h", "", {}, {}, "", "f?q=1", "x://h#f?q=1",
                  "x://h#f%3Fq%3D1"},
        // A scheme-like key after the '?' makes an empty authority, not a crash.
        ParseCase{"a?k=1&x://=2", "a?k=1&x", "", "", {}, {{"k", "1"}, {"x://", "2"}}, "", "",
                  "a?k=1&x://?k=1&x://=2", "a%3Fk%3D1%26x://?k=1&x%3A%2F%2F=2"}));

TEST(Url, ParameterValueWithASpaceIsEncodedOnlyInTheEncodedForm) {
    URL url("https://example.test/path");
    url.addQueryParameter("name", "a b");
    EXPECT_EQ(url.toString(), "https://example.test/path?name=a b");
    EXPECT_EQ(url.toEncodedString(), "https://example.test/path?name=a%20b");
    EXPECT_EQ(url.getQuery(), "name=a b");
}

TEST(Url, AddingAPresentKeyKeepsTheFirstValue) {
    URL url("x://h?k=first");
    // Adding never overwrites, unlike setHeader on a request, where the later value wins.
    url.addQueryParameter("k", "second");
    url.addQueryParameter("j", "other");
    EXPECT_EQ(url.getQueryParameter("k"), "first");
    // A missing key reads as an empty string, not as an error.
    EXPECT_EQ(url.getQueryParameter("absent"), "");
    EXPECT_EQ(url.toString(), "x://h?j=other&k=first");
}

TEST(Url, SettersAndAddPathBuildAUrl) {
    URL url;
    url.setScheme("https");
    url.setHost("host.test");
    url.setPort("8443");
    url.addPath("attribution");
    url.addPath("tessavine");
    EXPECT_EQ(url.toString(), "https://host.test:8443/attribution/tessavine");
    EXPECT_EQ(url.getPath(), "/attribution/tessavine");
    // With no segments the path is empty rather than "/".
    EXPECT_EQ(URL().getPath(), "");
}

TEST(Url, ComparesTextsExactlyAndUrlsDecoded) {
    const URL spaced("x://h/a b");
    const URL encoded("x://h/a%20b");
    EXPECT_TRUE(spaced == std::string("x://h/a b"));
    EXPECT_TRUE(spaced == std::string_view("x://h/a b"));
    // Comparing with text uses the plain printed form, where "%20" is still three characters and
    // no space.
    EXPECT_FALSE(encoded == std::string("x://h/a b"));
    // The cast selects the comparison between URLs, which treats "%20" and a space as the same.
    EXPECT_TRUE(spaced == static_cast<const IURL&>(encoded));
    EXPECT_FALSE(spaced == static_cast<const IURL&>(URL("x://h/a c")));
}

TEST(Url, CopyThroughTheInterfaceReparsesTheStringForm) {
    URL original("x://h/p");
    // A value with '&' does not survive the round trip through the text.
    original.addQueryParameter("k", "1&j=2");
    const URL copy(static_cast<const IURL&>(original));
    EXPECT_EQ(copy.getQueryParameters(),
              (std::map<std::string, std::string>{{"j", "2"}, {"k", "1"}}));

    URL assigned;
    assigned = original;  // plain assignment copies every field
    EXPECT_EQ(assigned.getQueryParameter("k"), "1&j=2");
}

}  // namespace
