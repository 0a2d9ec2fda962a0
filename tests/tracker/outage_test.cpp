// Events the server certainly did not take (it could not be reached) are
// kept and delivered once it is back; with "win:RetryUnsent" "OFF" they are
// gone, as they always were.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/file_text.h"
#include "tests/tracker/tracker_session.h"
#include "tools/loopback/refusing_port.h"
#include "tools/loopback/unanswered_port.h"
#include "tracker/tessavine_tracker.h"

namespace {

using namespace std::chrono_literals;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_test::Names;
using tessavine_loopback::RefusingPort;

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
        back = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Handler(), port);
    }
    // True once the log holds `count` lines equal to `text`. Counted by the
    // pieces the logger hands over, one per line.
    bool waitForLog(const std::string& text, std::size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t seen = 0;
            for (const auto& piece : log.pieces()) seen += piece == text + "\n" ? 1 : 0;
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
    std::unique_ptr<LoopbackHttpServer> back;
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

// The document logged before the first attempt of each send, in order.
Names loggedDocuments(const tessavine_test::LogCapture& log) {
    Names documents;
    for (const auto& piece : log.pieces()) {
        if (piece.rfind(R"({"appid":)", 0) == 0) documents.push_back(piece.substr(0, piece.size() - 2));
    }
    return documents;
}

TEST_F(Outage, APurchaseTheServerCouldNotTakeIsSavedWithItsDataAndSentByTheNextStart) {
    command(tessavine_test::initCommand());
    command(tessavine_test::revenueCommand("order-1"));
    const Names lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "[Analytics][Tessavine] fail send. exception");
    EXPECT_EQ(lines[lines.size() - 2].rfind("[Analytics][Tessavine] curl code 7: ", 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back().rfind("[Analytics][Tessavine] kept for retry in ", 0), 0u) << lines.back();
    VORA::Tracker::TessavineTracker::destroyInstance();

    const auto saved = nlohmann::json::parse(tessavine_test::readFile(backupFile()));
    ASSERT_EQ(saved["events"].size(), 1u) << saved.dump();
    EXPECT_EQ(saved["events"][0]["eventName"], "tessavine.ecommerce.order.completed");
    EXPECT_EQ(saved["events"][0]["revenue"].dump(),
              R"({"currency":"EUR","itemCount":3,"pid":"gem","price":4.989999771118164,"refId":"order-1",)"
              R"("title":"Gems"})");

    up();
    command(tessavine_test::initCommand());
    ASSERT_TRUE(back->waitForRequests(1, 10s));
    VORA::Tracker::TessavineTracker::destroyInstance();
    // Built again from the saved data: the very document of the first attempt.
    const Names documents = loggedDocuments(log);
    ASSERT_EQ(back->requestCount(), 1u);
    EXPECT_EQ(back->requests()[0].body, documents.front());
    EXPECT_FALSE(std::filesystem::exists(backupFile()));
}

TEST_F(Outage, WithRetryUnsentOffWhatTheServerCouldNotTakeIsGone) {
    command(tessavine_test::initCommand(R"(,"win:RetryUnsent":"OFF")"));
    events({"a", "b"});
    command(tessavine_test::revenueCommand("order-1"));
    ASSERT_TRUE(waitForLog("[Analytics][Tessavine] fail send. exception", 3));
    up();
    std::this_thread::sleep_for(1500ms);  // past the first wait a kept event would have
    VORA::Tracker::TessavineTracker::destroyInstance();

    EXPECT_EQ(back->requestCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(backupFile()));
    for (const auto& piece : log.pieces()) EXPECT_EQ(piece.find("kept for retry"), std::string::npos) << piece;
}

// With "win:PurchaseOnWorker" "ON" a purchase to an endpoint that never
// accepts returns to the host at once (it would hold it for the connect
// time-out otherwise), and the unload that cuts its send short saves it.
TEST_F(Outage, WithPurchaseOnWorkerAPurchaseNeverHoldsTheHostAndIsSavedAtUnload) {
    const tessavine_loopback::UnansweredPort unanswered;
    tessavine_test::routeThroughProxy(unanswered.port());
    command(tessavine_test::initCommand(R"(,"win:PurchaseOnWorker":"ON")"));
    log.clear();
    command(tessavine_test::revenueCommand("order-9"));
    // Sent on the host's thread, it would have logged its document there,
    // and returned only once its connect had failed.
    EXPECT_TRUE(log.linesOf(std::this_thread::get_id()).empty()) << "the purchase held the host's thread";
    ASSERT_TRUE(waitForSendOf("tessavine.ecommerce.order.completed"));  // the worker is connecting now
    VORA::Tracker::TessavineTracker::destroyInstance();

    const auto saved = nlohmann::json::parse(tessavine_test::readFile(backupFile()));
    ASSERT_EQ(saved["events"].size(), 1u) << saved.dump();
    EXPECT_EQ(saved["events"][0]["revenue"]["refId"], "order-9");
}

}  // namespace
