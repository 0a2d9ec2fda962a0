#include "core/http/http_header_text.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(statusTextOf("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), "Continue");
    EXPECT_EQ(statusTextOf("A: b\r\n"), "");
    EXPECT_EQ(statusTextOf("HTTP/1.1 200\r\n"), "");
    EXPECT_EQ(statusTextOf("HTTP/2 200\r\n"), "");
    EXPECT_EQ(statusTextOf(""), "");
}

TEST(HTTPMethodWord, NamesEveryMethodAndFallsBackToGet) {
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
        EXPECT_EQ(statusCodeOfErrorType(c.type), c.status) << c.curlCode;
    }
    EXPECT_EQ(statusCodeOfErrorType(HTTPClientErrorType::NONE), 200);
    EXPECT_EQ(statusCodeOfErrorType(static_cast<HTTPClientErrorType>(99)), 500);
}

}  // namespace
