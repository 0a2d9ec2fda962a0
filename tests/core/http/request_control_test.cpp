// A synchronous request another thread cuts short, and what the control
// tells afterwards about whether the server can have received it.
#include "core/http/request_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "core/http/http_client.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tests/support/wait_until.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/unanswered_port.h"

namespace {

using namespace std::chrono_literals;
using namespace VORA::Core;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_loopback::LoopbackHttpServer;

std::shared_ptr<IHTTPRequest> post(const std::string& url) {
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL(url)).setMethod(HTTPMethod::POST).setBody("{}");
    return request;
}

// The message of the exception a request throws; empty when it returns.
std::string failureOf(const std::shared_ptr<IHTTPRequest>& request, RequestControl& control) {
    try {
        HTTPClient::getInstance()->request(request, control);
    } catch (const HTTPClientException& e) {
        return e.what();
    }
    return {};
}

TEST(RequestControl, AnsweredRequestsReachTheServer) {
    LoopbackHttpServer server;
    RequestControl control;
    EXPECT_EQ(HTTPClient::getInstance()->request(post(server.url("/")), control)->getHTTPStatus().getCode(), 200);
    EXPECT_TRUE(control.reachedServer());
}

TEST(RequestControl, CancelEndsTheRequestInProgressAndEveryLaterOneBeforeItConnects) {
    struct Case {
        const char* name;
        bool connects;  // false: the connection attempt itself hangs
    };
    for (const Case c : {Case{"waiting for the answer", true}, Case{"connecting", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer silent([](const LoopbackRequest&) {
            LoopbackResponse response;
            response.delay = 60s;
            return response;
        });
        tessavine_loopback::UnansweredPort unanswered;
        const std::string url =
            c.connects ? silent.url("/") : "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/";
        RequestControl control;
        std::thread canceller([&] {
            if (c.connects) {
                silent.waitForRequests(1, tessavine_test::patience(10s));
            } else {
                std::this_thread::sleep_for(200ms);
            }
            control.cancel();
        });
        EXPECT_EQ(failureOf(post(url), control), "Network Error! CURL Code: 42");
        canceller.join();
        // Sent and then cut short, the server may still act on it.
        EXPECT_EQ(control.reachedServer(), c.connects);

        EXPECT_EQ(failureOf(post(silent.url("/")), control), "Network Error! CURL Code: 42");
        EXPECT_FALSE(control.reachedServer());
        EXPECT_EQ(silent.requestCount(), c.connects ? 1u : 0u);
    }
}

// The requests of one control share its easy handle: each must go out as it
// was asked for, with nothing left over from the one before, and each answer
// must be its own.
TEST(RequestControl, EachRequestOnOneControlIsSentAndAnsweredAsItsOwn) {
    LoopbackHttpServer server([](const LoopbackRequest& request) {
        LoopbackResponse response;
        response.keepAlive = true;
        response.headers = {{"X-Answer", request.target}};
        response.body = "body of " + request.target;
        return response;
    });
    struct Case {
        const char* target;
        HTTPMethod method;
        const char* header;  // X-Trace, or null for none
        const char* body;
        const char* word;  // the method word the server sees
    };
    const Case cases[] = {
        {"/one", HTTPMethod::POST, "t-1", "first body", "POST"},
        {"/two?x=1", HTTPMethod::HEAD, nullptr, "", "HEAD"},
        {"/three", HTTPMethod::NONE, nullptr, "", "GET"},
        {"/four", HTTPMethod::PUT, "t-4", "4", "PUT"},
        {"/five", HTTPMethod::POST, nullptr, "", "POST"},
        // Asking for the same as the one before but for the body: only the
        // body changes.
        {"/same", HTTPMethod::POST, "t-6", "sixth", "POST"},
        {"/same", HTTPMethod::POST, "t-6", "a longer seventh body", "POST"},
        {"/same", HTTPMethod::POST, "t-6", "8", "POST"},
        {"/same", HTTPMethod::POST, nullptr, "9", "POST"},
        {"/same", HTTPMethod::POST, nullptr, "", "POST"},
        {"/same", HTTPMethod::HEAD, nullptr, "", "HEAD"},
        {"/same", HTTPMethod::NONE, nullptr, "", "GET"},
    };
    RequestControl control;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto request = std::make_shared<HTTPRequest>();
        request->setURL(URL(server.url(c.target))).setMethod(c.method).setBody(c.body);
        if (c.header != nullptr) request->setHeader("X-Trace", c.header);
        const auto response = HTTPClient::getInstance()->request(request, control);
        EXPECT_EQ(response->getHTTPStatus().getCode(), 200);
        EXPECT_EQ(response->getHeader().get("X-Answer"), c.target);
        EXPECT_EQ(response->getBody(), c.method == HTTPMethod::HEAD ? "" : "body of " + std::string(c.target));

        const LoopbackRequest received = server.requests().back();
        EXPECT_EQ(received.method, c.word);
        EXPECT_EQ(received.target, c.target);
        EXPECT_EQ(received.body, c.body);
        EXPECT_EQ(received.hasHeader("x-trace"), c.header != nullptr);
        EXPECT_EQ(received.header("x-trace"), c.header != nullptr ? c.header : "");
    }
    EXPECT_EQ(server.requestCount(), std::size(cases));
}

}  // namespace
