// Every request of the process goes through one libcurl share (name lookups,
// TLS sessions): threads that request at once from a server keeping its
// connections alive must each get their own answer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http_client.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tools/loopback/loopback_http_server.h"

namespace {

using namespace VORA::Core;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

TEST(SharedConnections, ThreadsRequestingAtOnceEachGetTheirOwnAnswer) {
    LoopbackHttpServer echo([](const LoopbackRequest& request) {
        LoopbackResponse response;
        response.body = request.body;
        response.keepAlive = true;
        return response;
    });
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string body = std::to_string(t) + ":" + std::to_string(i);
                auto request = std::make_shared<HTTPRequest>();
                request->setURL(URL(echo.url("/"))).setMethod(HTTPMethod::POST).setBody(body);
                const auto response = HTTPClient::getInstance()->request(request);
                if (response->getHTTPStatus().getCode() != 200 || response->getBody() != body) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(echo.requestCount(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
