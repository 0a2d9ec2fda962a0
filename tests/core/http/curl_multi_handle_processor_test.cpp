// The multi processor's limit, failure paths and shutdown. Transfers go over
// real sockets; only the multi handle is wrapped, to count and to fail calls.
#include "core/http/curl_multi_handle_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/curl_download_context.h"
#include "core/http/http_client_exception.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tests/core/http/future_failure.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/refusing_port.h"
#include "vora/core/logger.h"

namespace {

using namespace VORA::Core;
using namespace std::chrono_literals;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_test::LogCapture;

// Each test hands a processor requests for a loopback server or a refusing port and reads the
// outcome from the future that addRequest returns. The processor takes ownership of its multi
// handle, so test and wrapper meet in a shared Probe: the test puts result codes into it, the
// wrapper consults them on each call and writes its counts back. The Probe outlives the processor,
// which lets a test check the counts after destruction. Servers are declared before the processor,
// so they are still up while it shuts down.
constexpr char kShuttingDown[] = "[CURLMultiHandleProcessor] processor is shutting down";

// Forwards to a real multi handle, counting the transfers inside it and
// failing the calls a test asks to fail.
class CountingMultiHandle : public ICURLMultiHandle {
public:
    // The counters and codes are atomic because a test changes and reads them while the processor
    // may be inside a call on another thread. The hook is a plain std::function without that
    // protection.
    struct Probe {
        std::atomic<int> inside{0};
        std::atomic<int> mostInside{0};
        std::atomic<int> addResult{0};      // non-zero: addHandle fails with it
        std::atomic<int> performResult{0};  // non-zero: perform fails with it
        std::atomic<int> waitResult{0};
        std::atomic<int> wakeupResult{0};
        std::function<void()> onWakeup;     // set before the processor starts
    };

    explicit CountingMultiHandle(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

    // An injected code returns before the real handle is touched, so a refused transfer is neither
    // counted nor in need of removal.
    int addHandle(CURL* easy) override {
        if (const int rc = probe_->addResult.load()) return rc;
        const int rc = real_.addHandle(easy);
        if (rc == 0) {
            const int now = ++probe_->inside;
            int most = probe_->mostInside.load();
            // Raises the maximum without losing a higher value stored meanwhile. A failed exchange
            // reloads `most`: with now = 5 and most = 3 it stores 5, but if another thread has
            // just stored 6, `most` becomes 6 and the loop ends.
            while (now > most && !probe_->mostInside.compare_exchange_weak(most, now)) {
            }
        }
        return rc;
    }
    // Counts down only when libcurl accepted the removal, so `inside` returns to 0 only if every
    // counted transfer was really taken out.
    int removeHandle(CURL* easy) override {
        const int rc = real_.removeHandle(easy);
        if (rc == 0) --probe_->inside;
        return rc;
    }
    int perform(int* running) override {
        // With an injected code no transfer advances and `running` is left unwritten.
        if (const int rc = probe_->performResult.load()) return rc;
        return real_.perform(running);
    }
    int wait(int timeoutMs, int* numfds) override {
        if (const int rc = probe_->waitResult.load()) return rc;
        return real_.wait(timeoutMs, numfds);
    }
    int wakeup() override {
        // The hook runs on the calling thread, ahead of both the injected failure and the real
        // wake-up, so it fires even when the wake-up is made to fail.
        if (probe_->onWakeup) probe_->onWakeup();
        if (const int rc = probe_->wakeupResult.load()) return rc;
        return real_.wakeup();
    }
    CURLMsg* infoRead(int* left) override { return real_.infoRead(left); }
    int timeout(long* timeoutMs) override { return real_.timeout(timeoutMs); }

private:
    CURLMultiHandleImpl real_;
    std::shared_ptr<Probe> probe_;
};

// The listener is an empty weak_ptr, so nobody receives the body; the tests look only at the
// status or the exception.
std::shared_ptr<CURLRequestContext> downloadOf(const std::string& url) {
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL(url));
    return std::make_shared<CURLHTTPDownloadContext>(request, std::weak_ptr<IHTTPDownloadListener>());
}

// The delay is captured by value because the handler is used long after this function has
// returned.
LoopbackHttpServer::Handler delayed(std::chrono::milliseconds delay) {
    return [delay](const LoopbackRequest& request) {
        LoopbackResponse response;
        response.delay = delay;
        response.body = request.target;
        return response;
    };
}

// Failure paths log their reason; the switch is on while a test runs.
class ProcessorTest : public testing::Test {
protected:
    void SetUp() override { Logger::LogSetting::setUseVoraCoreLog(true); }
    // Switches the log off outright instead of restoring an earlier setting.
    void TearDown() override { Logger::LogSetting::setUseVoraCoreLog(false); }

    std::shared_ptr<CountingMultiHandle::Probe> probe = std::make_shared<CountingMultiHandle::Probe>();
    // Wrappers made within one test share its probe, so their counts would add up.
    std::unique_ptr<ICURLMultiHandle> counting() {
        return std::make_unique<CountingMultiHandle>(probe);
    }
};

TEST_F(ProcessorTest, RefusesANullMultiHandle) {
    try {
        CURLMultiHandleProcessor processor(nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "multiHandle cannot be null");
    }
}

TEST_F(ProcessorTest, RunsAHundredTransfersNeverMoreThan64AtOnce) {
    // The delay holds early transfers open while others join them. With instant answers, some
    // could finish before 64 were inside and the peak would fall short.
    LoopbackHttpServer server(delayed(200ms));
    {
        CURLMultiHandleProcessor processor(counting());
        std::vector<std::future<HTTPStatus>> futures;
        for (int i = 0; i < 100; ++i) {
            futures.push_back(processor.addRequest(downloadOf(server.url("/" + std::to_string(i)))));
        }
        for (auto& future : futures) EXPECT_EQ(future.get().getCode(), 200);
    }
    // Equality checks both sides: a higher peak breaks the limit, a lower one means the capacity
    // was not used. The other 36 requests had to wait for a place.
    EXPECT_EQ(probe->mostInside.load(), 64);
    // A transfer leaves the multi handle just after its future is fulfilled.
    EXPECT_EQ(probe->inside.load(), 0);
    EXPECT_EQ(server.requestCount(), 100u);
}

TEST_F(ProcessorTest, ReportsA404WithItsReasonPhrase) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        LoopbackResponse response;
        response.status = 404;
        response.reason = "Not Found";
        return response;
    });
    CURLMultiHandleProcessor processor;
    const HTTPStatus status = processor.addRequest(downloadOf(server.url())).get();
    EXPECT_EQ(status.getCode(), 404);
    EXPECT_EQ(status.getMessage(), "Not Found");
}

TEST_F(ProcessorTest, FailedAddFailsThatItemOnly) {
    LoopbackHttpServer server;
    CURLMultiHandleProcessor processor(counting());
    probe->addResult = CURLM_BAD_EASY_HANDLE;
    auto refused = processor.addRequest(downloadOf(server.url()));
    EXPECT_TRUE(tessavine_test::withFailure<HTTPClientException>(refused, [](const auto& e) {
        EXPECT_EQ(std::string(e.what()), "[CURLMultiHandleProcessor] Failed to add handle to curl multi");
        EXPECT_EQ(e.getErrorType(), HTTPClientErrorType::OTHER);
    }));
    // Cleared only after withFailure has waited for the first future; any earlier, the first item
    // might be added successfully.
    probe->addResult = 0;
    EXPECT_EQ(processor.addRequest(downloadOf(server.url())).get().getCode(), 200);
}

TEST_F(ProcessorTest, FailedWakeupIsLoggedAndTheItemStillRuns) {
    LoopbackHttpServer server;
    // The wrapper then never forwards the wake-up, so the item has to be picked up without one.
    probe->wakeupResult = CURLM_INTERNAL_ERROR;
    CURLMultiHandleProcessor processor(counting());
    LogCapture log;
    EXPECT_EQ(processor.addRequest(downloadOf(server.url())).get().getCode(), 200);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("[CURLMultiHandleProcessor] curl_multi_wakeup failed: ") +
                            curl_multi_strerror(CURLM_INTERNAL_ERROR)),
              lines.end());
}

struct MultiFailureCase {
    std::string name;
    bool failPerform;  // else the wait fails
    std::string prefix;
};

class ProcessorMultiFailure : public ProcessorTest,
                              public testing::WithParamInterface<MultiFailureCase> {};

TEST_P(ProcessorMultiFailure, StopsTheProcessorAndFailsEveryItem) {
    const MultiFailureCase& c = GetParam();
    // A stalled server keeps the first transfer running until the failure.
    LoopbackHttpServer server(delayed(10min));
    CURLMultiHandleProcessor processor(counting());
    LogCapture log;
    // The same text is expected in the exception and as a log line.
    const std::string expected = c.prefix + curl_multi_strerror(CURLM_OUT_OF_MEMORY);
    (c.failPerform ? probe->performResult : probe->waitResult) = CURLM_OUT_OF_MEMORY;

    auto first = processor.addRequest(downloadOf(server.url()));
    // Blocks until the item has failed. The checks after it run at once with the processor still
    // alive, so they need the log line written and the transfer removed before the future is
    // failed.
    EXPECT_EQ(tessavine_test::failureText<std::runtime_error>(first), expected);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    EXPECT_EQ(probe->inside.load(), 0);

    // Stopped for good: new work is refused at once.
    auto later = processor.addRequest(downloadOf(server.url()));
    EXPECT_EQ(tessavine_test::failureText<std::runtime_error>(later), kShuttingDown);
}

// The name becomes the end of the test's name, such as ".../Perform", so it must be unique and
// hold only characters GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(
    Calls, ProcessorMultiFailure,
    testing::Values(
        MultiFailureCase{"Perform", true, "[CURLMultiHandleProcessor] curl_multi_perform failed: "},
        MultiFailureCase{"Wait", false, "[CURLMultiHandleProcessor] curl_multi_wait failed: "}),
    [](const testing::TestParamInfo<MultiFailureCase>& info) { return info.param.name; });

TEST_F(ProcessorTest, DestructionFailsActiveAndPendingTransfers) {
    // Never answered while the test runs: the server ends the wait when it stops.
    LoopbackHttpServer server(delayed(10min));
    // Declared outside the block so the futures can be read after the processor is gone.
    std::vector<std::future<HTTPStatus>> futures;
    {
        CURLMultiHandleProcessor processor(counting());
        // More than fit at once, so some are still pending at the end.
        for (int i = 0; i < 70; ++i) futures.push_back(processor.addRequest(downloadOf(server.url())));
        // Waits until 64 requests have reached the server, which leaves 6 of the 70 pending.
        // Without the wait, destruction could begin before any transfer was active.
        ASSERT_TRUE(server.waitForRequests(64, tessavine_test::patience(10s)));
    }
    for (auto& future : futures) EXPECT_EQ(tessavine_test::failureText<std::runtime_error>(future), kShuttingDown);
    EXPECT_EQ(probe->inside.load(), 0);
}

TEST_F(ProcessorTest, AddRequestDuringDestructionIsRefused) {
    LoopbackHttpServer server;
    std::future<HTTPStatus> late;
    CURLMultiHandleProcessor* self = nullptr;
    // The destructor's wake-up call is the first thing after it stops taking work.
    probe->onWakeup = [&] {
        // `self` is null until construction is over, so earlier wake-ups do nothing, and a valid
        // `late` stops a second request.
        if (self != nullptr && !late.valid()) late = self->addRequest(downloadOf(server.url()));
    };
    {
        CURLMultiHandleProcessor processor(counting());
        // Nothing is added after this, so the wake-up that triggers the late request comes from
        // the destructor at the end of the block.
        self = &processor;
    }
    // Fails if the destructor never called wakeup; reading an invalid future below would be
    // undefined.
    ASSERT_TRUE(late.valid());
    EXPECT_EQ(tessavine_test::failureText<std::runtime_error>(late), kShuttingDown);
    EXPECT_EQ(server.requestCount(), 0u);
}

// 7 is libcurl's CURLE_COULDNT_CONNECT. The raw code shows in the text, while the error type
// checks its mapping.
TEST_F(ProcessorTest, RefusedPortFailsWithCode7) {
    const tessavine_loopback::RefusingPort refusing;
    CURLMultiHandleProcessor processor;
    auto future = processor.addRequest(downloadOf(refusing.url()));
    EXPECT_TRUE(tessavine_test::withFailure<HTTPClientException>(future, [](const auto& e) {
        EXPECT_EQ(std::string(e.what()), "[CURLMultiHandleProcessor] Download failed with error code 7");
        EXPECT_EQ(e.getErrorType(), HTTPClientErrorType::COULDNT_CONNECT);
    }));
}

}  // namespace
