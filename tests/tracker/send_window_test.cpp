// Several requests in flight ("SendWindow"): how many the server sees at once,
// the events that go alone, the one back-off the window shares, and unloading
// with the window full against an endpoint that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "tests/tracker/tracker_session.h"
#include "tools/loopback/unanswered_port.h"
#include "tracker/send_window.h"
#include "tracker/tessavine_tracker.h"
#include "vora/core/logger.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_test::categoryOf;
using tessavine_test::Names;
using VORA::Tracker::TessavineTracker;

const std::string kSignIn = R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})";
const std::string kSignOut = R"({"event":"SuccessSignOut"})";

Names numbered(const std::string& prefix, int count) {
    Names names;
    for (int i = 1; i <= count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// What the server saw of each request, and how many it held open at once.
// Shared with the server's handler, which may outlive the test's members.
struct Exchanges {
    struct Exchange {
        std::string category;
        int status;
        Clock::time_point arrived;
        Clock::time_point answered;  // when the answer was about to be written
    };
    // Decides the answer of a request; may sleep (the server's own thread).
    using Policy = std::function<LoopbackResponse(const std::string& category, int seen)>;

    explicit Exchanges(Policy policy) : policy(std::move(policy)) {}

    LoopbackResponse answer(const LoopbackRequest& request) {
        const std::string category = categoryOf(request);
        const Clock::time_point arrived = Clock::now();
        int seen = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen = static_cast<int>(std::count_if(list.begin(), list.end(),
                                                  [&](const Exchange& e) { return e.category == category; }));
            mostOpen = std::max(mostOpen, ++open);
        }
        LoopbackResponse response = policy(category, seen);
        response.keepAlive = true;
        std::lock_guard<std::mutex> lock(mutex);
        --open;
        list.push_back({category, response.status, arrived, Clock::now()});
        return response;
    }
    std::vector<Exchange> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    int most() const {
        std::lock_guard<std::mutex> lock(mutex);
        return mostOpen;
    }
    Names categories(int status) const {
        Names names;
        for (const Exchange& e : all()) {
            if (e.status == status) names.push_back(e.category);
        }
        return names;
    }

    const Policy policy;
    mutable std::mutex mutex;
    std::vector<Exchange> list;  // in the order they were answered
    int open = 0;
    int mostOpen = 0;
};

// Every request answered 200 after a short while, so that requests overlap
// whenever the client lets them.
LoopbackResponse slowOk(const std::string&, int) {
    std::this_thread::sleep_for(80ms);
    return LoopbackResponse();
}

class SendWindowSession : public tessavine_test::TrackerSession {
protected:
    explicit SendWindowSession(Exchanges::Policy policy = slowOk)
        : SendWindowSession(std::make_shared<Exchanges>(std::move(policy))) {}

    // True once the server has recorded `count` exchanges: it counts a
    // request before its handler has run.
    bool recorded(std::size_t count) const {
        return tessavine_test::waitUntil([&] { return exchanges->all().size() >= count; }, std::chrono::seconds(20));
    }

    std::shared_ptr<Exchanges> exchanges;

private:
    explicit SendWindowSession(std::shared_ptr<Exchanges> shared)
        : TrackerSession([shared](const LoopbackRequest& request) { return shared->answer(request); }),
          exchanges(std::move(shared)) {}
};

// The setting, read as the other number settings are read.
TEST(SendWindowSetting, IsReadWithinItsRange) {
    struct Case {
        const char* value;  // nullptr: not given
        int window;
        const char* logged;  // nullptr: nothing
    };
    const Case cases[] = {
        {nullptr, 1, nullptr},
        {"1", 1, nullptr},
        {"4", 4, nullptr},
        {" 8", 8, nullptr},
        {"6 requests", 6, nullptr},
        {"9", 8, nullptr},
        {"0", 1, nullptr},
        {"-3", 1, nullptr},
        {"many", 1, "SendWindow parsing error: invalid stoi argument (value: many)"},
        {"99999999999", 1, "SendWindow parsing error: stoi argument out of range (value: 99999999999)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(not given)");
        std::map<std::string, std::string> settings;
        if (c.value != nullptr) settings["SendWindow"] = c.value;
        tessavine_test::LogCapture log;
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true);
        EXPECT_EQ(VORA::Tracker::sendWindowSetting(settings), c.window);
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
        const auto lines = log.lines();
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{c.logged}));
        }
    }
}

struct WindowCase {
    const char* name;
    std::string settings;  // appended to the InitTracker config
    int window;
};

class RequestsInFlight : public SendWindowSession, public ::testing::WithParamInterface<WindowCase> {};

// The server never holds more requests open than the window, reaches the
// window when there is a backlog, and gets no more connections than that.
// By default that is strictly one at a time, in queue order.
TEST_P(RequestsInFlight, NeverMoreThanTheWindow) {
    const WindowCase& c = GetParam();
    command(tessavine_test::initCommand(c.settings));
    const Names sent = numbered("e", 24);
    events(sent);
    ASSERT_TRUE(recorded(sent.size()));
    TessavineTracker::destroyInstance();

    Names arrived = exchanges->categories(200);
    if (c.window == 1) {
        EXPECT_EQ(arrived, sent);
    } else {
        std::sort(arrived.begin(), arrived.end());
        Names expected = sent;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(arrived, expected);
    }
    EXPECT_EQ(exchanges->most(), c.window);
    EXPECT_LE(server.connectionCount(), static_cast<std::size_t>(c.window));
}

INSTANTIATE_TEST_SUITE_P(Window, RequestsInFlight,
                         ::testing::Values(WindowCase{"Default", "", 1},
                                           WindowCase{"One", R"(,"win:SendWindow":"1")", 1},
                                           WindowCase{"Four", R"(,"win:SendWindow":"4")", 4},
                                           WindowCase{"Eight", R"(,"win:SendWindow":"8")", 8},
                                           WindowCase{"AboveTheRange", R"(,"win:SendWindow":"12")", 8},
                                           WindowCase{"NotANumber", R"(,"win:SendWindow":"x")", 1}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

class Barriers : public SendWindowSession {};

// A sign-in, a sign-out and a purchase the worker sends each start only once
// everything before them was answered, and nothing after them starts before
// they were answered.
TEST_F(Barriers, GoAlone) {
    command(tessavine_test::initCommand(R"(,"win:SendWindow":"4","win:PurchaseOnWorker":"ON")"));
    events(numbered("a", 5));
    command(kSignIn);
    events(numbered("b", 5));
    command(kSignOut);
    events(numbered("c", 5));
    ASSERT_TRUE(server.waitForRequests(17, tessavine_test::patience(20s)));
    // The purchase goes ahead of what is queued, once what is in flight was
    // answered.
    command(tessavine_test::revenueCommand("order-1"));
    events(numbered("d", 5));
    ASSERT_TRUE(recorded(23));
    TessavineTracker::destroyInstance();

    const auto all = exchanges->all();
    ASSERT_EQ(all.size(), 23u);
    int barriers = 0;
    for (const auto& barrier : all) {
        const bool isBarrier = barrier.category == "tessavine.user.signin" ||
                               barrier.category == "tessavine.user.signout" ||
                               barrier.category == "tessavine.ecommerce.order.completed";
        if (!isBarrier) continue;
        ++barriers;
        for (const auto& other : all) {
            if (&other == &barrier) continue;
            // Every other request was either answered before the barrier
            // arrived, or arrived after the barrier was answered.
            EXPECT_TRUE(other.answered <= barrier.arrived || other.arrived >= barrier.answered)
                << other.category << " overlaps " << barrier.category;
        }
    }
    EXPECT_EQ(barriers, 3);
    // Ordinary events still overlapped one another.
    EXPECT_GT(exchanges->most(), 1);
}

// The first request is refused with "Retry-After: 2"; the three started with
// it are taken, slowly. No request starts while the one back-off waits, not
// even after those three were taken, and every event arrives.
class SharedBackoff : public SendWindowSession {
protected:
    SharedBackoff()
        : SendWindowSession([](const std::string& category, int seen) {
              LoopbackResponse response;
              if (category == "e1" && seen == 0) {
                  response.status = 503;
                  response.reason = "Service Unavailable";
                  response.headers.push_back({"Retry-After", "2"});
                  return response;
              }
              std::this_thread::sleep_for(200ms);
              return response;
          }) {}
};

TEST_F(SharedBackoff, NoRequestStartsWhileItWaits) {
    command(tessavine_test::initCommand(R"(,"win:SendWindow":"4")"));
    const Names sent = numbered("e", 8);
    events(sent);
    // On the answers recorded, which the server counts before they are made.
    ASSERT_TRUE(tessavine_test::waitUntil([&] { return exchanges->categories(200).size() >= sent.size(); }, 20s));
    TessavineTracker::destroyInstance();

    auto all = exchanges->all();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
    const auto refused = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.status == 503; });
    ASSERT_NE(refused, all.end());
    // The window's first four started together, the refused one among them
    // (however late a loaded machine lets each arrive); every later one
    // waits out the back-off.
    ASSERT_LT(refused - all.begin(), 4);
    for (std::size_t i = 4; i < all.size(); ++i) {
        EXPECT_GE(all[i].arrived, refused->answered + 1900ms) << all[i].category << " started during the back-off";
    }
    Names taken = exchanges->categories(200);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, sent);
}

class UnloadWithWindowFull : public SendWindowSession {
protected:
    // Every request is taken in and never answered.
    UnloadWithWindowFull()
        : SendWindowSession([](const std::string&, int) {
              LoopbackResponse response;
              response.delay = 60s;
              return response;
          }) {}
};

// Connecting to an endpoint that never accepts: none of the four in flight
// reached it, so all ten events are saved, in queue order, within the
// unload limit.
TEST_F(UnloadWithWindowFull, KeepsEveryEventThatNeverReachedTheServer) {
    tessavine_loopback::UnansweredPort unanswered;
    tessavine_test::routeThroughProxy(unanswered.port());
    command(tessavine_test::initCommand(R"(,"win:SendWindow":"4")"));
    const Names sent = numbered("e", 10);
    events(sent);
    std::this_thread::sleep_for(200ms);  // four are connecting

    const auto start = Clock::now();
    TessavineTracker::destroyInstance();
    // Cut short: not the 8 s a connect may take (the bound is loose so that a
    // loaded machine cannot fail it).
    EXPECT_LT(Clock::now() - start, 6s);
    EXPECT_EQ(tessavine_test::eventNamesIn(backupFile()), sent);
}

// An endpoint that takes the four in flight and never answers: those four
// may have been taken and are not sent again; the six behind them are saved.
TEST_F(UnloadWithWindowFull, SavesWhatWasNotInFlight) {
    command(tessavine_test::initCommand(R"(,"win:SendWindow":"4")"));
    const Names sent = numbered("e", 10);
    events(sent);
    ASSERT_TRUE(server.waitForRequests(4, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount(), 4u);

    const auto start = Clock::now();
    TessavineTracker::destroyInstance();
    EXPECT_LT(Clock::now() - start, 30s) << "waited for the answers";
    EXPECT_EQ(tessavine_test::eventNamesIn(backupFile()), Names(sent.begin() + 4, sent.end()));
}

}  // namespace
