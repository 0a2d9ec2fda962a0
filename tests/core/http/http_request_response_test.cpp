/*
 * Checks the value types of the HTTP layer with no network: what a fresh request holds, how its
 * setters overwrite one another, and how a response is filled. A response is built either from
 * separate arguments or by reading another IHTTPResponse, and each getter is then compared with
 * what went in. Responses hold their request by shared_ptr, so the request checks compare
 * pointers, not contents.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/http/http_request.h"
#include "core/http/url.h"
#include "vora/core/http/http_response.h"

namespace {

using namespace VORA::Core;

TEST(HTTPRequest, StartsAsAGetWithDefaultTimeouts) {
    const auto request = std::make_shared<HTTPRequest>();
    // NONE stands for a method nobody has set; the client sends such a request as a GET, so a
    // plain fetch needs no setMethod call.
    EXPECT_EQ(request->getMethod(), HTTPMethod::NONE);
    EXPECT_EQ(request->getHTTPVersion(), HTTPVersion::HTTP_1_1);
    EXPECT_EQ(request->getConnectTimeout(), 8);
    EXPECT_EQ(request->getReadTimeout(), 8);
    EXPECT_EQ(request->getURL().toString(), "");
    EXPECT_TRUE(request->getHeader().empty());
    EXPECT_EQ(request->getBody(), "");
}

TEST(HTTPRequest, SettersChainAndASecondValueForANameReplacesTheFirst) {
    HTTPRequest request;
    // Every setter hands back the request, so the whole chain changes one object. Giving X-Name
    // twice must leave one entry with the later value, not two entries.
    request.setMethod(HTTPMethod::POST)
        .setHeader("X-Name", "first")
        .setHeader("X-Name", "second")
        .setBody("payload")
        .setConnectTimeout(3);
    EXPECT_EQ(request.getMethod(), HTTPMethod::POST);
    EXPECT_EQ(request.getHeader().size(), 1u);
    EXPECT_EQ(request.getHeader().get("X-Name"), "second");
    EXPECT_EQ(request.getBody(), "payload");
    EXPECT_EQ(request.getConnectTimeout(), 3);
    // The two timeouts are independent: setting the connect timeout to 3 leaves this one at its
    // default of 8.
    EXPECT_EQ(request.getReadTimeout(), 8);

    HTTPHeader replacement;
    replacement.set("A", "1");
    // This overload replaces the whole header set instead of merging into it, so X-Name is gone
    // and only A remains.
    request.setHeader(replacement);
    EXPECT_EQ(request.getHeader(), replacement);
}

TEST(HTTPRequest, SetURLStoresItsOwnReparsedCopy) {
    HTTPRequest request;
    URL url("https://h.test/a?b=1");
    request.setURL(url);
    // Changed after the hand-over, so the checks below fail if the request kept a reference to the
    // caller's URL.
    url.setHost("changed.test");
    EXPECT_EQ(request.getURL().toString(), "https://h.test/a?b=1");
    EXPECT_EQ(request.getURL().getQueryParameter("b"), "1");
}

// Any implementation of the interface can be copied into an HTTPResponse.
class OtherResponse : public IHTTPResponse {
public:
    explicit OtherResponse(std::shared_ptr<IHTTPRequest> request) : request_(std::move(request)) {}
    HTTPStatus getHTTPStatus() const override { return HTTPStatus(404, "Not Found"); }
    std::shared_ptr<IHTTPRequest> getRequest() const override { return request_; }
    HTTPVersion getHTTPVersion() const override { return HTTPVersion::HTTP_1_0; }
    HTTPHeader getHeader() const override {
        HTTPHeader header;
        header.set("Content-Length", "4");
        return header;
    }
    std::string getBody() const override { return "gone"; }

private:
    std::shared_ptr<IHTTPRequest> request_;
};

TEST(HTTPResponse, CopiesAnyResponseThroughItsGetters) {
    const auto request = std::make_shared<HTTPRequest>();
    const OtherResponse other(request);
    // OtherResponse has nothing in common with HTTPResponse but the interface, so its virtual
    // getters are the only source the copy can be filled from.
    const HTTPResponse copy(static_cast<const IHTTPResponse&>(other));
    EXPECT_EQ(copy.getHTTPStatus().getCode(), 404);
    EXPECT_EQ(copy.getHTTPStatus().getMessage(), "Not Found");
    // The same pointer, not an equal request: a copied response shares its request with the
    // source.
    EXPECT_EQ(copy.getRequest(), request);
    EXPECT_EQ(copy.getHTTPVersion(), HTTPVersion::HTTP_1_0);
    EXPECT_EQ(copy.getHeader(), other.getHeader());
    EXPECT_EQ(copy.getBody(), "gone");

    // The source is now an HTTPResponse itself, so this covers the class's own copy constructor.
    const HTTPResponse second(copy);
    EXPECT_EQ(second.getRequest(), request);
    EXPECT_EQ(second.getBody(), "gone");
}

TEST(HTTPResponse, KeepsEveryConstructorArgumentInItsField) {
    const auto request = std::make_shared<HTTPRequest>();
    HTTPHeader header;
    header.set("A", "b");
    const std::shared_ptr<IHTTPResponse> response = std::make_shared<HTTPResponse>(
        HTTPStatus(201, "Created"), request, header, std::string("a\0b", 3), HTTPVersion::HTTP_2);
    EXPECT_EQ(response->getHTTPStatus().getCode(), 201);
    EXPECT_EQ(response->getRequest(), request);
    EXPECT_EQ(response->getHeader(), header);
    // The length of 3 is spelled out because a bare literal would end at the zero byte and give
    // "a"; a body is binary data and must keep what follows a zero.
    EXPECT_EQ(response->getBody(), std::string("a\0b", 3));
    EXPECT_EQ(response->getHTTPVersion(), HTTPVersion::HTTP_2);
}

}  // namespace
