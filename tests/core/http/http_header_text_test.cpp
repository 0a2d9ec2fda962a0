/*
 * Checks the pure text and code mappings of the HTTP layer, with no server or transfer involved.
 * Tables of short header texts fix how fields are split and which reason phrase is found. The
 * reason phrase reader is then compared with a regular expression, first on chosen edge cases and
 * then on random texts, so a change to it must keep agreeing with the pattern. The last tests fix
 * the word sent for each method and the path from a libcurl code through an error type to a
 * download status.
 */
#include "core/http/http_header_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/http/http_client_exception.h"
#include "core/http/http_method_word.h"

namespace {

using namespace VORA::Core;

struct HeaderCase {
    std::string name;
    std::string text;
    HTTPHeader::Fields fields;
};

class HeaderTextParse : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTextParse, GivesTheFields) {
    // Compares the whole set of fields, so an unexpected extra field fails as well as a missing
    // one.
    EXPECT_EQ(parseHeaderText(GetParam().text).fields(), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderTextParse,
    testing::Values(
        HeaderCase{"Usual", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:b\r\n\r\n",
                   {{"Content-Length", "5"}, {"X-A", "b"}}},
        HeaderCase{"NoSpace", "Set-Cookie:a\r\n", {{"Set-Cookie", "a"}}},
        HeaderCase{"TwoSpacesKeepOne", "X:  b\r\n", {{"X", " b"}}},
        HeaderCase{"EmptyValue", "X:\r\n", {{"X", ""}}},
        HeaderCase{"BareLineFeed", "X: v\n", {{"X", "v"}}},
        HeaderCase{"ValueWithColon", "Location: http://h:1/\r\n", {{"Location", "http://h:1/"}}},
        HeaderCase{"NameKeptAsItStands", " x-Odd : v\r\n", {{" x-Odd ", "v"}}},
        HeaderCase{"LaterLineWins", "X: 1\r\nX: 2\r\n", {{"X", "2"}}},
        HeaderCase{"UnfinishedLastLineIgnored", "A: 1\r\nB: 2", {{"A", "1"}}},
        HeaderCase{"Empty", "", {}}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(StatusText, IsTheReasonPhraseOfTheFirstStatusLine) {
    EXPECT_EQ(statusTextOf("HTTP/1.1 200 OK\r\nA: b\r\n\r\n"), "OK");
    EXPECT_EQ(statusTextOf("HTTP/1.1 404 Not Found\r\n"), "Not Found");
    EXPECT_EQ(statusTextOf("HTTP/1.0 503 Service Unavailable\n"), "Service Unavailable");
    // An interim answer comes first in the text, so its phrase is the one returned, not the "OK"
    // of the final answer.
    EXPECT_EQ(statusTextOf("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), "Continue");
    EXPECT_EQ(statusTextOf("A: b\r\n"), "");
    EXPECT_EQ(statusTextOf("HTTP/1.1 200\r\n"), "");
    // The version must have a minor digit, so an HTTP/2 status line is not recognised at all.
    EXPECT_EQ(statusTextOf("HTTP/2 200\r\n"), "");
    EXPECT_EQ(statusTextOf(""), "");
}

// The status text was first defined by this pattern's first match; the
// reader must give the same answer for every text, so the pattern itself is
// the reference here (on short texts only: it recurses once per character).
std::string statusTextByPattern(const std::string& headerText) {
    // The dot in the version is not escaped and takes nearly any character, so "HTTP/1x1" matches.
    // \s also takes CR and LF: in "HTTP/1.1 200\nnext line" the line feed serves as the separator
    // and the result is "next line". Static, so the pattern is compiled once for the thousands of
    // calls below.
    static const std::regex pattern(R"((HTTP\/\d.\d\s\d{3}\s)([^\r\n]+))", std::regex::ECMAScript);
    std::smatch match;
    // The search moves on when a status line has no phrase: "HTTP/1.1 200 \r\nHTTP/1.1 404 Later"
    // gives "Later".
    if (!std::regex_search(headerText, match, pattern) || !match[2].matched) return std::string();
    return match[2].str();
}

std::string printable(const std::string& text) {
    std::string shown;
    // Unsigned, so that bytes from 0x80 up are not negative and print as two hex digits. The
    // backslash is escaped too, which keeps a shown "\x0D" distinct from those four characters in
    // the text.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    return shown;
}

TEST(StatusText, EqualsTheFirstMatchOfTheStatusLinePattern) {
    using namespace std::string_literals;
    // Texts with a NUL carry the s suffix so that their length survives; as plain literals they
    // would be cut there. In "\0001" the escape takes three octal digits, which leaves a NUL
    // followed by the digit 1.
    const std::vector<std::string> cases = {
        "HTTP/1.1 200 OK\r\n",
        "HTTP/1.1 200 OK",
        "HTTP/1.0 404 Not Found\n",
        "HTTP/2.0 201 \r\n",
        "HTTP/1.1 200  two spaces\r\n",
        "HTTP/1.1 200\tOK\r\n",
        "HTTP/1.1\t200\tOK\r\n",
        "HTTP/1.1 200\vvertical\r\n",
        "HTTP/1.1 200\fform\r\n",
        "HTTP/1.1 200\nnext line\r\n",
        "HTTP/1.1 200\rafter CR\n",
        "HTTP/1.1\n200 OK\r\n",
        "HTTP/1.1 200 \r\nHTTP/1.1 404 Later\r\n",
        "HTTP/1.1 200\r\nHTTP/1.1 404 Later\r\n",
        "HTTP/1x1 200 any version dot\r\n",
        "HTTP/1 1 200 space as dot\r\n",
        "HTTP/1\t1 200 tab as dot\r\n",
        "HTTP/1\r1 200 CR as dot\r\n",
        "HTTP/1\n1 200 LF as dot\r\n",
        "HTTP/1\0001 200 NUL as dot\r\n"s,
        "HTTP/1.1 200 NUL\0inside\r\n"s,
        "HTTP/1.1 2000 four digits\r\n",
        "HTTP/1.1 20 two digits\r\n",
        "HTTP/1.1 20x odd digit\r\n",
        "HTTP/11.1 200 two-digit major\r\n",
        "HTTP/1.11 200 two-digit minor\r\n",
        "HTTP/2 200\r\n",
        "HTTP/2 200 OK\r\n",
        "http/1.1 200 lower case\r\n",
        "HTTP/1.1 200 \xC3\xA9t\xC3\xA9 \xFF\x80\r\n",
        "HTTP/\xD9\xA1.1 200 non-ASCII digit\r\n",
        "xHTTP/1.1 200 inside a word\r\n",
        "HTTP/HTTP/1.1 200 overlap\r\n",
        "HTTP/1.1 200 OK\r\nHTTP/1.1 500 Second\r\n",
        "X-Note: HTTP/1.1 200 in a header\r\nHTTP/1.1 404 real\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
        "HTTP/1.1 200 ",
        "HTTP/1.1 200",
        "HTTP/1.1 ",
        "HTTP/",
        "",
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(statusTextOf(text), statusTextByPattern(text)) << printable(text);
    }

    // Random texts built from the pieces that matter to the pattern.
    const std::vector<std::string> pieces = {"HTTP/", "HTTP/1.1 ", "HTTP/1.1 200 ", "1", "9", ".", " ", "\t",
                                             "\v", "\f", "\r", "\n", "\r\n", "a", "/", "\xC3", std::string(1, '\0'),
                                             "200", "OK", "P"};
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // mismatch can be reproduced.
    std::mt19937 random(20240611);
    // Both ends of the range are included, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 12);
    int mismatches = 0;
    // Stops after ten mismatches, enough to see a fault without flooding the log.
    for (int round = 0; round < 20000 && mismatches < 10; ++round) {
        std::string text;
        // The number of pieces, 0 to 12, is drawn once per text, so the empty text occurs too.
        for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
        if (statusTextOf(text) != statusTextByPattern(text)) {
            ++mismatches;
            ADD_FAILURE() << printable(text) << ": \"" << printable(statusTextOf(text)) << "\", pattern \""
                          << printable(statusTextByPattern(text)) << "\"";
        }
    }
}

TEST(HTTPMethodWord, NamesEveryMethodAndFallsBackToGet) {
    // The last entry is a value outside the enumeration and, like NONE, must give GET.
    const std::vector<std::pair<HTTPMethod, std::string>> cases = {
        {HTTPMethod::NONE, "GET"},        {HTTPMethod::GET, "GET"},
        {HTTPMethod::HEAD, "HEAD"},       {HTTPMethod::POST, "POST"},
        {HTTPMethod::PUT, "PUT"},         {HTTPMethod::DELETE, "DELETE"},
        {HTTPMethod::CONNECT, "CONNECT"}, {HTTPMethod::OPTIONS, "OPTIONS"},
        {HTTPMethod::TRACE, "TRACE"},     {HTTPMethod::PATCH, "PATCH"},
        {static_cast<HTTPMethod>(42), "GET"}};
    for (const auto& [method, word] : cases) {
        EXPECT_EQ(httpMethodWord(method), word) << static_cast<int>(method);
    }
}

TEST(HTTPClientErrorType, FollowsTheCurlCodeAndGivesTheDownloadStatus) {
    struct Case {
        int curlCode;
        HTTPClientErrorType type;
        int status;
    };
    // Codes 6 and 28 have no type of their own; both become OTHER and so 500. The 999 for code 7
    // and 501 for code 1 are what the blocking download returns.
    const std::vector<Case> cases = {
        {1, HTTPClientErrorType::UNSUPPORTED_PROTOCOL, 501},
        {2, HTTPClientErrorType::FAILED_INIT, 500},
        {3, HTTPClientErrorType::URL_MALFORMAT, 400},
        {7, HTTPClientErrorType::COULDNT_CONNECT, 999},
        {25, HTTPClientErrorType::UPLOAD_FAILED, 500},
        {26, HTTPClientErrorType::READ_ERROR, 500},
        {6, HTTPClientErrorType::OTHER, 500},
        {28, HTTPClientErrorType::OTHER, 500},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorTypeOfCurlCode(c.curlCode), c.type) << c.curlCode;
        // Starts from the expected type, not from the result above, so a wrong entry in one
        // mapping does not show up as an error in the other.
        EXPECT_EQ(statusCodeOfErrorType(c.type), c.status) << c.curlCode;
    }
    EXPECT_EQ(statusCodeOfErrorType(HTTPClientErrorType::NONE), 200);
    // A type outside the enumeration counts as a failure and gives 500, never the 200 of NONE.
    EXPECT_EQ(statusCodeOfErrorType(static_cast<HTTPClientErrorType>(99)), 500);
}

}  // namespace
