// Events the server certainly did not take (it could not be reached) are
// kept and delivered once it is back; with "win:RetryUnsent" "OFF" they are
// gone, as they always were.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/tracker/tracker_session.h"
#include "tracker/tessavine_tracker.h"

namespace {

using namespace std::chrono_literals;
using tessavine_test::HttpTestServer;
using tessavine_test::Names;
using tessavine_test::RefusingPort;

constexpr char kHoldAll[] = R"(,"win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL")";
constexpr char kSignIn[] = R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})";

// The endpoint refuses connections until up() starts a server on its port.
class Outage : public tessavine_test::TrackerSession {
protected:
    void SetUp() override {
        TrackerSession::SetUp();
        tessavine_test::routeThroughProxy(down->port());
    }
    void up() {
        const std::uint16_t port = down->port();
        down.reset();
        back = std::make_unique<HttpTestServer>(HttpTestServer::Handler(), port);
    }
    // True once the log holds `count` lines equal to `text`.
    bool waitForLog(const std::string& text, std::size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t seen = 0;
            for (const auto& line : log.lines()) seen += line == text ? 1 : 0;
            if (seen >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    Names deliveredBack() const {
        Names names;
        for (const auto& request : back->requests()) names.push_back(tessavine_test::categoryOf(request));
        return names;
    }

    std::unique_ptr<RefusingPort> down = std::make_unique<RefusingPort>();
    std::unique_ptr<HttpTestServer> back;
};

TEST_F(Outage, EventsReleasedAndQueuedWhileTheEndpointIsDownArriveOnceWhenItIsBack) {
    command(tessavine_test::initCommand(kHoldAll));
    events({"h1", "h2", "h3"});
    command(kSignIn);
    events({"r1"});
    ASSERT_TRUE(waitForLog("[Analytics][Tessavine] fail send. exception"));
    up();

    ASSERT_TRUE(back->waitForRequests(5, 20s)) << ::testing::PrintToString(deliveredBack());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(deliveredBack(), (Names{"h1", "h2", "h3", "tessavine.user.signin", "r1"}));
}

}  // namespace
