// One post after another on the kept handle of a request control: each goes
// out with its own body to its own URL, with nothing left over from the one
// before, and gives back its own status and header fields.
#include "core/http/kept_post.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/refusing_port.h"

namespace {

using namespace VORA::Core;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

// Answers with the status named in the target ("/503") and echoes the target
// in "X-Answer", keeping the connection open.
LoopbackResponse statusOfTarget(const LoopbackRequest& request) {
    LoopbackResponse response;
    response.keepAlive = true;
    response.status = std::stoi(request.target.substr(1));
    response.reason = "Reason";
    response.headers = {{"X-Answer", request.target}};
    response.body = std::string(100, 'b');  // read and dropped
    return response;
}

TEST(KeptPost, EachPostGoesOutAsItsOwnAndIsAnsweredAsItsOwn) {
    LoopbackHttpServer first(statusOfTarget);
    LoopbackHttpServer second(statusOfTarget);
    struct Case {
        LoopbackHttpServer* server;
        const char* target;
        const char* body;
    };
    // A shorter body after a longer one, an empty one, and the URL changing
    // to another server and back.
    const std::vector<Case> cases = {
        {&first, "/200", "{\"a\":\"a long first body\"}"},
        {&first, "/200", "{}"},
        {&first, "/503", ""},
        {&second, "/404", "{\"b\":1}"},
        {&first, "/200", "{\"c\":2}"},
    };
    RequestControl control;
    KeptPost& post = keptPost(control);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        post.body() = c.body;
        const std::size_t before = c.server->requestCount();
        EXPECT_EQ(post.post(c.server->url(c.target), control), std::stoi(c.target + 1));
        EXPECT_TRUE(control.reachedServer());
        EXPECT_EQ(post.headerValue("x-answer"), c.target);
        EXPECT_TRUE(post.body().empty());
        ASSERT_EQ(c.server->requestCount(), before + 1);
        const LoopbackRequest seen = c.server->requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.header("content-length"), std::to_string(std::string(c.body).size()));
    }
}

TEST(KeptPost, HeaderFieldsAreTheLastAnswersOnly) {
    LoopbackHttpServer server([](const LoopbackRequest& request) {
        LoopbackResponse response;
        response.keepAlive = true;
        response.status = 429;
        if (request.target == "/twice") response.rawHeaderLines = {"retry-after: 5", "Retry-After: 7"};
        return response;
    });
    RequestControl control;
    KeptPost& post = keptPost(control);
    post.body() = "{}";
    EXPECT_EQ(post.post(server.url("/twice"), control), 429);
    EXPECT_EQ(post.headerValue("Retry-After"), "7");
    post.body() = "{}";
    EXPECT_EQ(post.post(server.url("/none"), control), 429);
    EXPECT_EQ(post.headerValue("Retry-After"), "");
}

TEST(KeptPost, AFailedTransferHasNoStatus) {
    tessavine_loopback::RefusingPort refusing;
    RequestControl control;
    KeptPost& post = keptPost(control);
    post.body() = "{}";
    EXPECT_EQ(post.post(refusing.url("/"), control), -1);
    EXPECT_FALSE(control.reachedServer());
    EXPECT_EQ(control.transferCode(), 7);
}

}  // namespace
