// A server (or a proxy or portal answering in its place) may send a reason
// phrase as long as libcurl accepts a header line: about 100 KB. Reading the
// status text of such an answer must not take stack in proportion to it; the
// callers run on a thread with a small stack, as a game's threads may have.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/http/http_client.h"
#include "core/http/http_download_listener.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tools/loopback/loopback_http_server.h"

namespace {

using namespace VORA::Core;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

constexpr std::size_t kSmallStack = 256 * 1024;
// With "HTTP/1.1 200 " and the line end, just below libcurl's limit for one
// header line (100 KiB).
constexpr std::size_t kReasonLength = 100 * 1000;

// Runs `work` on a new thread with a stack of `stackSize` bytes and waits.
void runOnThreadWithStack(std::size_t stackSize, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, stackSize), 0);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    const int created = ::pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work));
    ::pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

std::shared_ptr<IHTTPRequest> makeRequest(const std::string& url) {
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL(url));
    return request;
}

class IgnoringListener : public IHTTPDownloadListener {
public:
    void onHeader(const HTTPHeader&) override {}
    void onData(const char*, std::size_t, std::size_t) override {}
    int onProgress(double, double, double, double) override { return 0; }
};

struct Way {
    const char* name;
    // The status the client reports for a request to `url`.
    std::function<HTTPStatus(const std::string& url)> statusOf;
};

class LongReasonPhrase : public testing::TestWithParam<Way> {};

TEST_P(LongReasonPhrase, ComesBackWhole) {
    std::string reason(kReasonLength, 'r');
    reason.replace(0, 6, "Long: ");
    reason.back() = '.';
    LoopbackHttpServer server([&reason](const LoopbackRequest&) {
        LoopbackResponse response;
        response.reason = reason;
        response.body = "body";
        return response;
    });
    HTTPStatus status;
    runOnThreadWithStack(kSmallStack, [&] { status = GetParam().statusOf(server.url("/long")); });
    EXPECT_EQ(status.getCode(), 200);
    EXPECT_EQ(status.getMessage().size(), reason.size());
    EXPECT_TRUE(status.getMessage() == reason) << "the reason phrase came back altered";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LongReasonPhrase,
    testing::Values(
        Way{"request",
            [](const std::string& url) {
                return HTTPClient::getInstance()->request(makeRequest(url))->getHTTPStatus();
            }},
        Way{"requestAsync",
            [](const std::string& url) {
                return HTTPClient::getInstance()->requestAsync(makeRequest(url)).get()->getHTTPStatus();
            }},
        Way{"download",
            [](const std::string& url) {
                const auto listener = std::make_shared<IgnoringListener>();
                return HTTPClient::getInstance()->download(makeRequest(url), listener);
            }}),
    [](const testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
