// Which sends the worker keeps for another attempt: those the server
// certainly did not take (it was never reached, or it answered 429 or 503)
// and those it failed on (500, 502, 504), each against a real loopback
// endpoint, through the real sender and its log lines. With
// "win:RetryUnsent" "OFF" every one of them is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tools/loopback/hang_up_port.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/refusing_port.h"
#include "tools/loopback/unanswered_port.h"
#include "tracker/attribution_sender.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_send_event_handler.h"
#include "vora/core/logger.h"

namespace {

using namespace std::chrono_literals;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_loopback::LoopbackHttpServer;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineSendEventHandler;

// The endpoint of one case, alive for the case.
enum class Kind { Refused, Unresolvable, HangUp, Unanswered, Answering };

// One row of the table below. The last two members have default values, so a row that ends at
// `kept` sends no "Retry-After" and expects the first back-off step.
struct Case {
    const char* name;
    Kind kind;
    int status;  // Answering: what the server answers, after `delay`
    std::chrono::milliseconds delay;
    const char* outcomeLine;
    int curlCode;  // libcurl's failure, logged after the outcome line; 0: none
    bool kept;  // with "RetryUnsent" "ON"
    const char* retryAfter = nullptr;  // the answer's "Retry-After", if any
    // The wait the kept line gives, as a pattern: the first back-off step
    // unless the answer asked for another.
    const char* keptWait = R"((0\.[89]|1\.[012]))";
};

// Builds the one endpoint its case names and owns it; the pointers of the other kinds stay null.
// It must outlive the handler that sends to its URL.
class Endpoint {
public:
    explicit Endpoint(const Case& c) {
        const std::string path = "/attribution/tessavine";
        switch (c.kind) {
            case Kind::Refused:
                refusing_ = std::make_unique<tessavine_loopback::RefusingPort>();
                url_ = refusing_->url(path);
                break;
            // The top-level domain "invalid" is reserved and never resolves, so the send fails at
            // the lookup (curl code 6).
            case Kind::Unresolvable: url_ = "http://attribution.tessavine.invalid" + path; break;
            case Kind::HangUp:
                hangUp_ = std::make_unique<tessavine_loopback::HangUpPort>();
                // The https scheme makes the client begin a TLS handshake, the step at which this
                // row expects libcurl to fail with code 35.
                url_ = "https://127.0.0.1:" + std::to_string(hangUp_->port()) + path;
                break;
            case Kind::Unanswered:
                unanswered_ = std::make_unique<tessavine_loopback::UnansweredPort>();
                url_ = "http://127.0.0.1:" + std::to_string(unanswered_->port()) + path;
                break;
            case Kind::Answering:
                // Captures the case by copy, so the answers do not depend on the caller's
                // reference while the server runs.
                server_ = std::make_unique<LoopbackHttpServer>([c](const LoopbackRequest&) {
                    LoopbackResponse response;
                    response.status = c.status;
                    response.reason = "Status";
                    response.delay = c.delay;
                    if (c.retryAfter != nullptr) response.headers.emplace_back("Retry-After", c.retryAfter);
                    return response;
                });
                url_ = server_->url(path);
                break;
        }
    }
    const std::string& url() const { return url_; }

private:
    std::string url_;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::unique_ptr<tessavine_loopback::RefusingPort> refusing_;
    std::unique_ptr<tessavine_loopback::HangUpPort> hangUp_;
    std::unique_ptr<tessavine_loopback::UnansweredPort> unanswered_;
};

// The test compares whole lines, so a row also fixes which failure is logged: this one for a
// failed lookup, connection or handshake, the plain one below for a time-out or an unwanted
// status.
constexpr char kException[] = "[Analytics][Tessavine] fail send. exception";
constexpr char kFailed[] = "[Analytics][Tessavine] fail send.";
// Two rows share curl code 28 but differ in `kept`: a time-out while connecting means the server
// never got the request, while one after connecting leaves open whether it did, and a resend could
// count the event twice. "Retry-After" sets the wait for 429 and 503: 3600 is capped to 300.0 s.
// The 500 row asking for 10 s still expects the first back-off step, as do a past date and an
// unreadable value.
const Case kCases[] = {
    {"refused", Kind::Refused, 0, 0ms, kException, 7, true},
    {"unresolvable", Kind::Unresolvable, 0, 0ms, kException, 6, true},
    {"TLS handshake fails", Kind::HangUp, 0, 0ms, kException, 35, true},
    {"connect times out", Kind::Unanswered, 0, 0ms, kFailed, 28, true},
    {"429", Kind::Answering, 429, 0ms, kFailed, 0, true},
    {"503", Kind::Answering, 503, 0ms, kFailed, 0, true},
    {"500", Kind::Answering, 500, 0ms, kFailed, 0, true},
    {"502", Kind::Answering, 502, 0ms, kFailed, 0, true},
    {"504", Kind::Answering, 504, 0ms, kFailed, 0, true},
    {"501", Kind::Answering, 501, 0ms, kFailed, 0, false},
    {"429 asking for 10 s", Kind::Answering, 429, 0ms, kFailed, 0, true, "10", "10\\.0"},
    {"503 asking for 7 s", Kind::Answering, 503, 0ms, kFailed, 0, true, "7", "7\\.0"},
    {"429 asking for an hour", Kind::Answering, 429, 0ms, kFailed, 0, true, "3600", "300\\.0"},
    {"429 asking for a past date", Kind::Answering, 429, 0ms, kFailed, 0, true, "Sun, 06 Nov 1994 08:49:37 GMT"},
    {"429 asking for nonsense", Kind::Answering, 429, 0ms, kFailed, 0, true, "soon"},
    {"500 asking for 10 s", Kind::Answering, 500, 0ms, kFailed, 0, true, "10"},
    {"404", Kind::Answering, 404, 0ms, kFailed, 0, false},
    {"204", Kind::Answering, 204, 0ms, kFailed, 0, false},
    {"times out after connecting", Kind::Answering, 200, 20s, kFailed, 28, false},
    {"200", Kind::Answering, 200, 0ms, "[Analytics][Tessavine] send success.", 0, false},
};

std::regex keptLine(const Case& c) {
    return std::regex(std::string(R"(\[Analytics\]\[Tessavine\] kept for retry in )") + c.keptWait + " s");
}

// The parameter says whether "RetryUnsent" is on. Set-up does not read it, so the fixture also
// serves the TEST_F below, which has no parameter.
class RetryRule : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // libcurl takes its proxy from this variable; left set, it would send the plain http
        // requests to the proxy instead of the case's endpoint.
        tessavine_test::setEnvironment("http_proxy", std::nullopt);
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true);
    }
    // The switch is static, so it is turned off again for the tests that follow in the same
    // process.
    void TearDown() override { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false); }
};

TEST_P(RetryRule, OnlyWhatTheServerDidNotTakeOrFailedOnIsKept) {
    const bool retryUnsent = GetParam();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The handler is declared after everything its send function refers to, so each round
        // destroys it first, while the endpoint and the counter still exist.
        const Endpoint endpoint(c);
        tessavine_test::TempDir folder;
        tessavine_test::LogCapture log;
        auto context = std::make_shared<SharedContext>();
        std::atomic<int> attempts{0};
        // The real exchange and its log lines, to this case's endpoint, with
        // time-outs short enough for a test.
        TessavineSendEventHandler::Environment environment;
        environment.backupFolder = folder.path();
        environment.send = [&](std::shared_ptr<const VORA::Tracker::TessavineContext>,
                               const VORA::Tracker::QueuedEvent&, VORA::Core::RequestControl& control) {
            auto request = std::make_shared<VORA::Core::HTTPRequest>();
            request->setURL(VORA::Core::URL(endpoint.url()))
                .setMethod(VORA::Core::HTTPMethod::POST)
                .setBody("{}")
                .setConnectTimeout(1)
                .setReadTimeout(1);
            // The attempt is counted once the exchange has returned, so a count above zero means
            // the outcome is known, though the handler has yet to act on it.
            const auto outcome = VORA::Tracker::exchangeAttributionRequest(request, control);
            ++attempts;
            return outcome;
        };
        const std::map<std::string, std::string> settings = {{"RetryUnsent", retryUnsent ? "on" : "Off"}};
        auto handler = std::make_unique<TessavineSendEventHandler>(context, settings, environment);
        handler->start();
        handler->queueEvent("e", VORA::Core::JsonValue(), VORA::Core::JsonValue());

        const bool kept = retryUnsent && c.kept;
        // The outcome line comes first, then the curl line if libcurl failed, then the kept line.
        // The refused case thus gives 3 lines with the setting on and 2 with it off; a 429 gives 2
        // and 1.
        const std::size_t expectedLines = (kept ? 2u : 1u) + (c.curlCode != 0 ? 1u : 0u);
        // The outcome's lines follow the attempt.
        tessavine_test::waitUntil([&] { return attempts > 0 && log.lines().size() >= expectedLines; });
        // One attempt even for a kept event: its first wait is at least 0.8 s, so the retry is not
        // due when the lines have just appeared.
        ASSERT_EQ(attempts, 1);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), expectedLines) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], c.outcomeLine);
        if (c.curlCode != 0) {
            const std::string prefix = "[Analytics][Tessavine] curl code " + std::to_string(c.curlCode) + ": ";
            EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
            // With the curl line gone, the kept line is at index 1 whether or not libcurl failed.
            lines.erase(lines.begin() + 1);
        }
        if (kept) {
            EXPECT_TRUE(std::regex_match(lines[1], keptLine(c))) << lines[1];
        }
        // A kept event goes back to the ready queue, not to the held ones.
        EXPECT_EQ(handler->queue()->readySize(), kept ? 1u : 0u);
    }
}

// The worker's next try comes no earlier than "Retry-After" says, although
// its own first wait would be about a second.
TEST_F(RetryRule, TheNextTryWaitsAsLongAsTheServerAsked) {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    LoopbackHttpServer server([&](const LoopbackRequest&) {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
        LoopbackResponse response;
        // The arrival is already in the list, so size 1 means the first request; later ones get
        // the default answer. The header is in lower case here because HTTP header names carry no
        // case.
        if (arrivals.size() == 1) {
            response.status = 429;
            response.reason = "Too Many Requests";
            response.headers.emplace_back("retry-after", "3");
        }
        return response;
    });
    tessavine_test::TempDir folder;
    auto context = std::make_shared<SharedContext>();
    TessavineSendEventHandler::Environment environment;
    environment.backupFolder = folder.path();
    environment.send = [&](std::shared_ptr<const VORA::Tracker::TessavineContext>,
                           const VORA::Tracker::QueuedEvent&, VORA::Core::RequestControl& control) {
        auto request = std::make_shared<VORA::Core::HTTPRequest>();
        request->setURL(VORA::Core::URL(server.url("/attribution/tessavine")))
            .setMethod(VORA::Core::HTTPMethod::POST)
            .setBody("{}");
        return VORA::Tracker::exchangeAttributionRequest(request, control);
    };
    TessavineSendEventHandler handler(context, {}, environment);
    handler.start();
    handler.queueEvent("e", VORA::Core::JsonValue(), VORA::Core::JsonValue());
    // On the arrivals themselves: the server counts a request before its
    // handler has run.
    ASSERT_TRUE(tessavine_test::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return arrivals.size() >= 2;
        },
        60s));
    // Declared after the handler and so released before the handler is destroyed; a request still
    // arriving then can take the mutex and be answered.
    std::lock_guard<std::mutex> lock(mutex);
    // The first arrival is noted before its answer leaves, so the gap covers the whole wait. The
    // handler's own first step, at most 1.2 s, would fail here.
    EXPECT_GE(arrivals[1] - arrivals[0], 3s);
}

// Runs the whole table once per setting, with "On" or "Off" in the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(RetryUnsent, RetryRule, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
