// The synchronous request path against a real server on loopback.
#include "core/http/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/refusing_port.h"

namespace {

using namespace VORA::Core;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_loopback::RefusingPort;

// Sets only the URL and the method. Tests that need headers, a body or timeouts add them through
// the returned pointer before the request is sent.
std::shared_ptr<IHTTPRequest> makeRequest(const std::string& url,
                                          HTTPMethod method = HTTPMethod::GET) {
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL(url)).setMethod(method);
    return request;
}

struct StatusCase {
    int code;
    std::string reason;
    std::string body;
};

class RequestStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RequestStatus, ComesBackWithItsReasonPhraseAndBody) {
    const StatusCase c = GetParam();
    // The handler captures its own copy of the case, so what it answers does not depend on the
    // lifetime of a local in the test.
    LoopbackHttpServer server([c](const LoopbackRequest&) {
        LoopbackResponse response;
        response.status = c.code;
        response.reason = c.reason;
        response.body = c.body;
        return response;
    });
    // A 404 or 500 is returned like a 200, not thrown. HTTPClientException is expected only where
    // no HTTP answer arrives, as in the failure tests further down.
    const auto response = HTTPClient::getInstance()->request(makeRequest(server.url("/x")));
    EXPECT_EQ(response->getHTTPStatus().getCode(), c.code);
    EXPECT_EQ(response->getHTTPStatus().getMessage(), c.reason);
    EXPECT_EQ(response->getBody(), c.body);
    EXPECT_EQ(response->getHTTPVersion(), HTTPVersion::HTTP_1_1);
}

// The 204 case also covers an answer with an empty body.
INSTANTIATE_TEST_SUITE_P(Codes, RequestStatus,
                         testing::Values(StatusCase{200, "OK", "hello"},
                                         StatusCase{204, "No Content", ""},
                                         StatusCase{404, "Not Found", "missing"},
                                         StatusCase{500, "Internal Server Error", "x"}));

TEST(HTTPClientRequest, ParsesTheResponseHeaderFields) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        LoopbackResponse response;
        response.headers = {{"X-Plain", "value"}, {"X-Repeated", "one"}, {"X-Repeated", "two"}};
        // These lines vary what follows the colon. At most one space is dropped there, so two
        // spaces leave " b", and nothing after the colon still yields a field with an empty value.
        response.rawHeaderLines = {"X-NoSpace:a", "X-TwoSpaces:  b", "X-Empty:"};
        response.body = "12345";
        return response;
    });
    const auto response = HTTPClient::getInstance()->request(makeRequest(server.url()));
    const HTTPHeader header = response->getHeader();
    EXPECT_EQ(header.get("X-Plain"), "value");
    // A repeated name keeps the value of its last line, so "one" is replaced and not joined with
    // "two".
    EXPECT_EQ(header.get("X-Repeated"), "two");
    EXPECT_EQ(header.get("X-NoSpace"), "a");
    EXPECT_EQ(header.get("X-TwoSpaces"), " b");
    EXPECT_TRUE(header.contains("X-Empty"));
    EXPECT_EQ(header.get("X-Empty"), "");
    // The handler sets no length; the five bytes of "12345" give it.
    EXPECT_EQ(header.get("Content-Length"), "5");
    EXPECT_FALSE(header.contains("x-plain"));  // names are case-sensitive
}

TEST(HTTPClientRequest, SendsMethodHeadersAndBodyByteForByte) {
    LoopbackHttpServer server;
    // Holds a NUL, a byte above 0x7F and a line break, which text handling along the way could cut
    // or alter. The array has 18 bytes plus its terminator, hence the minus one in the next line.
    // Building the string from the pointer alone would stop at the NUL, after 13 bytes.
    static const char kBody[] = "{\"appid\":\"a\",\0\xff\r\n}";
    const std::string body(kBody, sizeof kBody - 1);
    auto request = makeRequest(server.url("/attribution/tessavine?k=a b"), HTTPMethod::POST);
    request->setHeader("X-Trace", "t-1").setBody(body);
    const auto response = HTTPClient::getInstance()->request(request);
    EXPECT_EQ(response->getHTTPStatus().getCode(), 200);
    // Compares pointers: the response refers to the very request object that was sent, not to an
    // equal copy.
    EXPECT_EQ(response->getRequest(), request);

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    // The space in the query given above must be escaped as %20 on the wire, since a raw space
    // would end the target in the request line.
    EXPECT_EQ(received[0].target, "/attribution/tessavine?k=a%20b");
    EXPECT_EQ(received[0].body, body);
    // The recorded request finds X-Trace under a lower-case name, unlike the response header,
    // whose names are case-sensitive.
    EXPECT_EQ(received[0].header("x-trace"), "t-1");
    EXPECT_EQ(received[0].header("content-length"), std::to_string(body.size()));
    // No content type of our own: only what libcurl puts on form data.
    EXPECT_EQ(received[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(received[0].hasHeader("user-agent"));
}

TEST(HTTPClientRequest, SendsTheMethodWordOfEveryMethod) {
    LoopbackHttpServer server;
    // NONE goes out as GET. HEAD is left to the next test because its answer carries no body.
    const std::vector<std::pair<HTTPMethod, std::string>> cases = {
        {HTTPMethod::NONE, "GET"},     {HTTPMethod::PUT, "PUT"},
        {HTTPMethod::DELETE, "DELETE"}, {HTTPMethod::OPTIONS, "OPTIONS"},
        {HTTPMethod::PATCH, "PATCH"},  {HTTPMethod::POST, "POST"}};
    for (const auto& [method, word] : cases) {
        // Each call returns before the next one starts, so the server records the requests in the
        // order of the cases and the loop below can compare them by index.
        HTTPClient::getInstance()->request(makeRequest(server.url(), method));
    }
    const auto received = server.requests();
    // Must stop the test on a mismatch, because the loop indexes received up to the number of
    // cases.
    ASSERT_EQ(received.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(received[i].method, cases[i].second);
        // An empty body is not sent, even for POST.
        EXPECT_EQ(received[i].body, "");
        // The form content type seen in the POST test above comes with a body; with nothing to
        // send it is absent even for POST.
        EXPECT_FALSE(received[i].hasHeader("content-type"));
    }
}

TEST(HTTPClientRequest, HeadAsksForNoBody) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        LoopbackResponse response;
        response.body = "not sent for HEAD";
        return response;
    });
    const auto response =
        HTTPClient::getInstance()->request(makeRequest(server.url(), HTTPMethod::HEAD));
    EXPECT_EQ(response->getHTTPStatus().getCode(), 200);
    EXPECT_EQ(response->getBody(), "");
    // The header still announces the 17 bytes of "not sent for HEAD", so the client must not wait
    // for them.
    EXPECT_EQ(response->getHeader().get("Content-Length"), "17");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

// A limited request keeps the first bytes of a long body and reads the rest
// without keeping it, so the connection stays fit for the next request; the
// plain request keeps every byte.
TEST(HTTPClientRequest, ABodyLimitKeepsTheFirstBytesAndReadsTheRest) {
    std::string body(1 << 20, '\0');
    // A repeating alphabet makes most misplaced slices visible: the last byte kept, at index
    // 65535, is 'p', and the first one dropped is 'q'.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    // The body is captured by reference to avoid another copy of a mebibyte; it is declared before
    // the server and so outlives it.
    LoopbackHttpServer server([&body](const LoopbackRequest&) {
        LoopbackResponse response;
        response.body = body;
        response.keepAlive = true;
        return response;
    });
    RequestControl control;
    for (int i = 0; i < 2; ++i) {
        const auto response = HTTPClient::getInstance()->request(makeRequest(server.url("/big")), control, 65536);
        EXPECT_EQ(response->getHTTPStatus().getCode(), 200);
        EXPECT_EQ(response->getBody(), body.substr(0, 65536));
    }
    // Both limited requests used one connection. Had the client stopped reading at 65536 bytes,
    // the unread rest would have stood in the way of the second answer and forced a new
    // connection.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(HTTPClient::getInstance()->request(makeRequest(server.url("/big")), control)->getBody(), body);
}

TEST(HTTPClientRequest, StalledServerGivesStatus408WithWhatArrived) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        LoopbackResponse response;
        response.reason = "OK";
        // Ten bytes are announced but the server stalls after three, so the client knows the body
        // is incomplete and can only leave by timing out.
        response.headers = {{"Content-Length", "10"}, {"X-Partial", "yes"}};
        response.body = "abcdefghij";
        response.stallAfterBodyBytes = 3;
        return response;
    });
    auto request = makeRequest(server.url());
    request->setConnectTimeout(1).setReadTimeout(0);
    std::shared_ptr<IHTTPResponse> response;
    // The response is declared outside the macro so it can be read afterwards, and the assertion
    // is fatal because a throw would leave it null.
    ASSERT_NO_THROW(response = HTTPClient::getInstance()->request(request));
    // Only the code is replaced by 408. The reason phrase, the header fields and the first three
    // bytes stay as the server sent them.
    EXPECT_EQ(response->getHTTPStatus().getCode(), 408);
    EXPECT_EQ(response->getHTTPStatus().getMessage(), "OK");
    EXPECT_EQ(response->getHeader().get("X-Partial"), "yes");
    EXPECT_EQ(response->getBody(), "abc");
}

struct FailureCase {
    std::string name;
    std::string url;  // "" : a refused loopback port
    // libcurl's own number, which the exception text repeats: 7 for a failed connect, 1 for an
    // unsupported scheme, 6 for a name that does not resolve.
    int curlCode;
    HTTPClientErrorType type;
};

class RequestFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RequestFailure, ThrowsWithTheCurlCodeAndType) {
    const FailureCase& c = GetParam();
    // Built for every case, though only an empty url uses it, and kept until the request is over
    // so the port goes on refusing.
    const RefusingPort refusing;
    const auto request = makeRequest(c.url.empty() ? refusing.url() : c.url);
    try {
        HTTPClient::getInstance()->request(request);
        // Without this a request that succeeds would let the test pass, since the checks stand
        // only in the handler below.
        FAIL() << "no exception";
    } catch (const HTTPClientException& e) {
        EXPECT_EQ(std::string(e.what()), "Network Error! CURL Code: " + std::to_string(c.curlCode));
        EXPECT_EQ(e.getErrorType(), c.type);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RequestFailure,
    testing::Values(FailureCase{"RefusedPort", "", 7, HTTPClientErrorType::COULDNT_CONNECT},
                    FailureCase{"UnsupportedScheme", "nosuchscheme://127.0.0.1/", 1,
                                HTTPClientErrorType::UNSUPPORTED_PROTOCOL},
                    FailureCase{"UnresolvableName", "http://no-such-host.invalid/", 6,
                                HTTPClientErrorType::OTHER}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(HTTPClientRequest, ClosedConnectionWithoutAnswerThrows) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        LoopbackResponse response;
        response.closeWithoutAnswer = true;
        return response;
    });
    try {
        HTTPClient::getInstance()->request(makeRequest(server.url()));
        FAIL() << "no exception";
    } catch (const HTTPClientException& e) {
        // 52 is libcurl's code for a server that closed without sending anything. It has no error
        // type of its own and falls under OTHER.
        EXPECT_EQ(std::string(e.what()), "Network Error! CURL Code: 52");
        EXPECT_EQ(e.getErrorType(), HTTPClientErrorType::OTHER);
    }
}

TEST(HTTPClientRequest, AsyncRequestCarriesTheResponseOrTheException) {
    // Echoing the target ties each answer to its request, so two futures that were swapped would
    // show.
    LoopbackHttpServer server([](const LoopbackRequest& request) {
        LoopbackResponse response;
        response.body = request.target;
        return response;
    });
    const auto client = HTTPClient::getInstance();
    auto first = client->requestAsync(makeRequest(server.url("/one")));
    // Started before the first future is waited for, so both requests may be under way at once.
    auto second = client->requestAsync(makeRequest(server.url("/two")));
    EXPECT_EQ(first.get()->getBody(), "/one");
    EXPECT_EQ(second.get()->getBody(), "/two");

    const RefusingPort refusing;
    auto failing = client->requestAsync(makeRequest(refusing.url()));
    EXPECT_THROW(failing.get(), HTTPClientException);
}

TEST(HTTPClientInstance, ConcurrentFirstCallersShareOneClient) {
    std::vector<std::shared_ptr<HTTPClient>> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts and does not grow, so each thread
    // writes its own slot without a lock. The joins below make the writes visible to the
    // comparison.
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = HTTPClient::getInstance(); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& client : seen) EXPECT_EQ(client, seen.front());
}

}  // namespace
