// Downloads through the client: the body streams to a listener on the
// processor's worker, only a status comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/http_client.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tests/core/http/future_failure.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/refusing_port.h"

namespace {

using namespace VORA::Core;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

std::shared_ptr<IHTTPRequest> makeRequest(const std::string& url) {
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL(url));
    return request;
}

// A type of its own lets failureText tell the listener's exception from a client error; any other
// type would yield "(no exception)".
struct ListenerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Selects the callback that throws. Each callback records its call first, so the counters include
// the one that failed.
enum class Throw { Never, OnHeader, OnData, OnProgress };

// Records what the transfer hands it; calls come on the worker thread and are
// read after the transfer, so one lock suffices.
class RecordingListener : public IHTTPDownloadListener {
public:
    // A progressResult other than 0 asks the transfer to abort.
    explicit RecordingListener(Throw when = Throw::Never, int progressResult = 0)
        : when_(when), progressResult_(progressResult) {}

    void onHeader(const HTTPHeader& header) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++headerCalls;
        // True only if no data had come when the latest header call was made.
        headerBeforeData = dataCalls == 0;
        this->header = header;
        if (when_ == Throw::OnHeader) throw ListenerFailure("from onHeader");
    }
    void onData(const char* data, std::size_t size, std::size_t nmemb) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++dataCalls;
        // The piece has size * nmemb bytes, as in libcurl's write callback, and is appended by
        // length because it may hold NULs and need not end with one.
        body.append(data, size * nmemb);
        if (when_ == Throw::OnData) throw ListenerFailure("from onData");
    }
    int onProgress(double, double, double, double) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++progressCalls;
        if (when_ == Throw::OnProgress) throw ListenerFailure("from onProgress");
        return progressResult_;
    }

    // Public, as are the records below, so that a test can hold the lock while it reads them.
    std::mutex mutex_;
    int headerCalls = 0;
    int dataCalls = 0;
    int progressCalls = 0;
    bool headerBeforeData = false;
    HTTPHeader header;
    std::string body;

private:
    Throw when_;
    int progressResult_;
};

LoopbackHttpServer::Handler answering(int status, std::string reason, std::string body) {
    // Captures by copy, because the handler is called long after the parameters of this function
    // are gone.
    return [=](const LoopbackRequest&) {
        LoopbackResponse response;
        response.status = status;
        response.reason = reason;
        response.headers = {{"X-Kind", "download"}};
        response.body = body;
        return response;
    };
}

// Counts "0,1,2," and so on, so a lost, doubled or swapped piece changes the text. The loop ends
// once 300 KiB (307200 bytes) are reached: the last number is 53051 and the body has 307202 bytes.
std::string bigBody() {
    std::string body;
    for (int i = 0; body.size() < 300 * 1024; ++i) body += std::to_string(i) + ",";
    return body;
}

TEST(HTTPClientDownload, StreamsTheBodyAfterOneHeaderCall) {
    const std::string expected = bigBody();
    LoopbackHttpServer server(answering(200, "OK", expected));
    const auto listener = std::make_shared<RecordingListener>();
    const HTTPStatus status = HTTPClient::getInstance()->download(makeRequest(server.url()), listener);
    EXPECT_EQ(status.getCode(), 200);
    EXPECT_EQ(status.getMessage(), "OK");
    std::lock_guard<std::mutex> lock(listener->mutex_);
    EXPECT_EQ(listener->headerCalls, 1);
    EXPECT_TRUE(listener->headerBeforeData);
    EXPECT_EQ(listener->header.get("X-Kind"), "download");
    // The body is far longer than one libcurl write, so more than one call shows that it is
    // streamed and not collected first.
    EXPECT_GT(listener->dataCalls, 1);
    EXPECT_EQ(listener->body, expected);
    EXPECT_GT(listener->progressCalls, 0);
}

TEST(HTTPClientDownload, NoBodyStillGivesOneHeaderCall) {
    LoopbackHttpServer server(answering(204, "No Content", ""));
    const auto listener = std::make_shared<RecordingListener>();
    const HTTPStatus status = HTTPClient::getInstance()->download(makeRequest(server.url()), listener);
    EXPECT_EQ(status.getCode(), 204);
    EXPECT_EQ(status.getMessage(), "No Content");
    std::lock_guard<std::mutex> lock(listener->mutex_);
    // The header call cannot depend on the first piece of data, since here none comes.
    EXPECT_EQ(listener->headerCalls, 1);
    EXPECT_EQ(listener->dataCalls, 0);
    EXPECT_EQ(listener->header.get("X-Kind"), "download");
}

TEST(HTTPClientDownload, ErrorStatusIsAStatusWithTheReasonPhrase) {
    LoopbackHttpServer server(answering(404, "Not Found", "nothing here"));
    const auto listener = std::make_shared<RecordingListener>();
    auto future = HTTPClient::getInstance()->downloadAsync(makeRequest(server.url()), listener);
    // get() returns normally: an HTTP error answer is a finished transfer, and its body still
    // reaches the listener.
    const HTTPStatus status = future.get();
    EXPECT_EQ(status.getCode(), 404);
    EXPECT_EQ(status.getMessage(), "Not Found");
    std::lock_guard<std::mutex> lock(listener->mutex_);
    EXPECT_EQ(listener->body, "nothing here");
}

TEST(HTTPClientDownload, ProgressAbortEndsWithCode42) {
    LoopbackHttpServer server(answering(200, "OK", bigBody()));
    // The listener does not throw; its onProgress returns 1, which libcurl takes as a wish to
    // abort and reports as code 42.
    const auto listener = std::make_shared<RecordingListener>(Throw::Never, 1);
    const HTTPStatus status = HTTPClient::getInstance()->download(makeRequest(server.url()), listener);
    // The server's 200 is not passed on, because the transfer did not finish. The status and its
    // message describe the failure instead.
    EXPECT_EQ(status.getCode(), 500);
    EXPECT_EQ(status.getMessage(), "[CURLMultiHandleProcessor] Download failed with error code 42");
}

struct ThrowCase {
    std::string name;
    Throw when;
    std::string body;
    std::string message;
};

class ThrowingListener : public testing::TestWithParam<ThrowCase> {};

// Each case throws from one callback on the worker, and the future must hand over that same
// exception, not a general transfer error.
TEST_P(ThrowingListener, ItsExceptionIsWhatTheFutureCarries) {
    const ThrowCase& c = GetParam();
    LoopbackHttpServer server(answering(200, "OK", c.body));
    const auto listener = std::make_shared<RecordingListener>(c.when);
    auto future = HTTPClient::getInstance()->downloadAsync(makeRequest(server.url()), listener);
    EXPECT_EQ(tessavine_test::failureText<ListenerFailure>(future), c.message);
    std::lock_guard<std::mutex> lock(listener->mutex_);
    // An upper bound only, because a progress call may throw before the header has been handed
    // over.
    EXPECT_LE(listener->headerCalls, 1);
    // Once a callback has thrown, the transfer stops feeding the listener.
    EXPECT_LE(listener->dataCalls, 1);
    // Here the exception can come only from a data call, so there was at least one, which with the
    // bound above makes exactly one.
    if (c.when == Throw::OnData) {
        EXPECT_EQ(listener->dataCalls, 1);
    }
}

// onHeader is tried with and without a body, so its exception must get through whether or not data
// would have followed.
INSTANTIATE_TEST_SUITE_P(
    Points, ThrowingListener,
    testing::Values(ThrowCase{"OnData", Throw::OnData, bigBody(), "from onData"},
                    ThrowCase{"OnHeaderBeforeData", Throw::OnHeader, "abc", "from onHeader"},
                    ThrowCase{"OnHeaderWithoutBody", Throw::OnHeader, "", "from onHeader"},
                    ThrowCase{"OnProgress", Throw::OnProgress, bigBody(), "from onProgress"}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

TEST(HTTPClientDownload, ListenerThatIsGoneLetsTheTransferFinish) {
    LoopbackHttpServer server(answering(200, "OK", bigBody()));
    std::weak_ptr<IHTTPDownloadListener> gone;
    {
        auto listener = std::make_shared<RecordingListener>();
        // Only a weak reference leaves this block. The listener is destroyed at its end, before
        // the download starts, so the transfer runs with nobody to receive the body.
        gone = listener;
    }
    const HTTPStatus status = HTTPClient::getInstance()->download(makeRequest(server.url()), gone);
    EXPECT_EQ(status.getCode(), 200);
}

TEST(HTTPClientDownload, TransferFailuresBecomeStatuses) {
    const auto listener = std::make_shared<RecordingListener>();
    const auto client = HTTPClient::getInstance();

    const tessavine_loopback::RefusingPort refusing;
    const HTTPStatus refused = client->download(makeRequest(refusing.url()), listener);
    // The blocking download turns a failure into a status: code 7, a failed connect, gives 999,
    // while the message keeps the libcurl code.
    EXPECT_EQ(refused.getCode(), 999);
    EXPECT_EQ(refused.getMessage(), "[CURLMultiHandleProcessor] Download failed with error code 7");

    const HTTPStatus unsupported = client->download(makeRequest("nosuchscheme://h/"), listener);
    EXPECT_EQ(unsupported.getCode(), 501);

    // The asynchronous form throws for the same URL that gave status 501 above, so its callers
    // must expect an exception as well as a status.
    auto future = client->downloadAsync(makeRequest("nosuchscheme://h/"), listener);
    // The helper returns false if the future held no such exception, so the checks inside the
    // lambda cannot be skipped unnoticed.
    EXPECT_TRUE(tessavine_test::withFailure<HTTPClientException>(future, [](const auto& e) {
        EXPECT_EQ(e.getErrorType(), HTTPClientErrorType::UNSUPPORTED_PROTOCOL);
        EXPECT_EQ(std::string(e.what()),
                  "[CURLMultiHandleProcessor] Download failed with error code 1");
    }));
}

TEST(HTTPClientDownload, TimeOutIsAFailureNotA408) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        LoopbackResponse response;
        response.body = "abcdef";
        // With two of six bytes sent, the transfer can end only by the short timeouts set below.
        response.stallAfterBodyBytes = 2;
        return response;
    });
    auto request = makeRequest(server.url());
    request->setConnectTimeout(1).setReadTimeout(0);
    const auto listener = std::make_shared<RecordingListener>();
    const HTTPStatus status = HTTPClient::getInstance()->download(request, listener);
    // The plain request path reports such a stall as 408. A download treats it as any other
    // transfer failure, 500 with libcurl's timeout code 28.
    EXPECT_EQ(status.getCode(), 500);
    EXPECT_EQ(status.getMessage(), "[CURLMultiHandleProcessor] Download failed with error code 28");
    std::lock_guard<std::mutex> lock(listener->mutex_);
    // What was streamed before the timeout stays with the listener; a caller must be ready for a
    // partial body.
    EXPECT_EQ(listener->body, "ab");
}

}  // namespace
