// A second "InitTracker" while the first handler still holds, sends or saves
// events: nothing may be lost, nothing sent twice, and the call must not wait
// for the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/file_text.h"
#include "tests/support/wait_until.h"
#include "tests/support/wait_until.h"
#include "tests/tracker/tracker_session.h"
#include "tools/loopback/loopback_socket.h"
#include "tools/loopback/unanswered_port.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_send_event_handler.h"
#include "tracker/tessavine_tracker.h"

namespace {

using namespace std::chrono_literals;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_test::Names;
using VORA::Tracker::TessavineTracker;

constexpr char kHoldAll[] = R"(,"win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL")";
constexpr char kSignIn[] = R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})";

Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Each name the server received more than once, with its count.
std::map<std::string, int> repeated(const Names& names) {
    std::map<std::string, int> counts;
    for (const auto& name : names) ++counts[name];
    for (auto it = counts.begin(); it != counts.end();) it = it->second > 1 ? std::next(it) : counts.erase(it);
    return counts;
}

class Reinit : public tessavine_test::TrackerSession {};

TEST_F(Reinit, HeldEventsOfEveryHandlerSurviveThreeInits) {
    for (int i = 1; i <= 3; ++i) {
        command(tessavine_test::initCommand(kHoldAll));
        events({"a" + std::to_string(i), "b" + std::to_string(i)});
    }
    command(kSignIn);
    EXPECT_EQ(waitFor(7, 10s), (Names{"a1", "b1", "a2", "b2", "a3", "b3", "tessavine.user.signin"}));
    TessavineTracker::destroyInstance();
    EXPECT_EQ(server.requestCount(), 7u);
}

// The file written by a flush holds events the old handler is still sending:
// the new handler must not send them a second time.
class ReinitWhileDraining : public tessavine_test::TrackerSession {
protected:
    ReinitWhileDraining()
        : TrackerSession([](const LoopbackRequest&) {
              LoopbackResponse response;
              response.delay = 20ms;
              return response;
          }) {}
};

TEST_F(ReinitWhileDraining, EachEventIsSentOnce) {
    command(tessavine_test::initCommand());
    Names sent;
    for (int i = 0; i < 30; ++i) sent.push_back("e" + std::to_string(i));
    events(sent);
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    TessavineTracker::instance().handler()->flushBackup();
    command(tessavine_test::initCommand());

    waitFor(sent.size(), 10s);
    std::this_thread::sleep_for(300ms);  // long enough for a second copy to show
    const Names names = delivered();
    EXPECT_TRUE(repeated(names).empty()) << ::testing::PrintToString(repeated(names));
    EXPECT_EQ(sorted(names), sorted(sent));
}

// An endpoint that answers every event at once except "stuck", which it
// leaves unanswered until the server stops.
class ReinitWithAStalledSend : public tessavine_test::TrackerSession {
protected:
    ReinitWithAStalledSend()
        : TrackerSession([](const LoopbackRequest& request) {
              LoopbackResponse response;
              if (tessavine_test::categoryOf(request) == "stuck") response.delay = 60s;
              return response;
          }) {}
};

TEST_F(ReinitWithAStalledSend, ReturnsAtOnceAndTheNewHandlerSendsWhatTheOldOneHeld) {
    command(tessavine_test::initCommand());
    events({"stuck", "next1", "next2"});
    ASSERT_TRUE(server.waitForRequests(1, 10s));

    auto reinit = std::async(std::launch::async, [] { command(tessavine_test::initCommand()); });
    EXPECT_EQ(reinit.wait_for(5s), std::future_status::ready) << "InitTracker waited for the network";
    EXPECT_EQ(waitFor(3, 5s), (Names{"stuck", "next1", "next2"}));
    reinit.get();
}

TEST_F(Reinit, ConcurrentInitsNeitherReadAPartialFileNorLoseEvents) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> hosts;
    Names sent;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) sent.push_back(std::to_string(t) + ":" + std::to_string(i));
        hosts.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                command(tessavine_test::initCommand(kHoldAll));
                command(tessavine_test::eventCommand(std::to_string(t) + ":" + std::to_string(i)));
            }
        });
    }
    for (auto& host : hosts) host.join();
    command(kSignIn);
    sent.push_back("tessavine.user.signin");

    waitFor(sent.size(), 10s);
    TessavineTracker::destroyInstance();
    EXPECT_EQ(sorted(delivered()), sorted(sent));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("backup file"), std::string::npos) << line;
    }
}

// Every request must carry the device UUID of the "did" it carries, however
// "InitTracker" and the worker's sends interleave.
TEST_F(Reinit, NoDocumentMixesTheDidOfOneInitWithTheUuidOfAnother) {
    command(tessavine_test::initCommand("", "did-start"));
    std::atomic<bool> initsDone{false};
    std::atomic<int> eventsSent{0};
    std::thread host([&] {
        // Each request costs the test server a thread until it stops: a
        // thousand events over the inits are enough to catch a torn context.
        for (int i = 0; !initsDone && i < 1000; ++i) {
            command(tessavine_test::eventCommand("e" + std::to_string(i)));
            ++eventsSent;
            std::this_thread::sleep_for(300us);
        }
    });
    for (int i = 0; i < 300; ++i) command(tessavine_test::initCommand("", "did-" + std::to_string(i)));
    initsDone = true;
    host.join();
    waitFor(static_cast<std::size_t>(eventsSent.load()), 10s);
    TessavineTracker::destroyInstance();

    int torn = 0;
    const auto requests = server.requests();
    for (const auto& request : requests) {
        const auto device = nlohmann::json::parse(request.body)["body_data"]["device"];
        const std::string did = device["alias"]["did"];
        if (device["deviceUUID"] != VORA::Tracker::deriveDeviceUUID(did)) ++torn;
    }
    EXPECT_EQ(torn, 0) << "of " << requests.size() << " documents";
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(eventsSent.load()));
    EXPECT_GT(requests.size(), 0u);
}

// The threads of this process now, or -1 where the system does not tell.
int threadCount() {
#if defined(__linux__)
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
#else
    return -1;
#endif
}

// Every connection is taken by the kernel and nothing ever answers: each
// request goes out and then waits for its whole time-out.
class ReinitAgainstASilentEndpoint : public tessavine_test::TrackerSession {
protected:
    void SetUp() override {
        TrackerSession::SetUp();
        tessavine_test::routeThroughProxy(silent.port());
    }
    tessavine_loopback::LoopbackListener silent{0, 1024};
};

// A replaced handler's send is cut short, so its worker ends at once and the
// re-inits of a host that retries "InitTracker" leave no threads behind.
TEST_F(ReinitAgainstASilentEndpoint, ManyReinitsLeaveFewThreads) {
    if (threadCount() < 0) GTEST_SKIP() << "no thread count on this system";
    const auto sendsStarted = [&] {
        const std::string text = log.text();
        std::size_t count = 0;
        for (std::size_t at = text.find("<<request>>"); at != std::string::npos;
             at = text.find("<<request>>", at + 1)) {
            ++count;
        }
        return count;
    };
    for (int i = 0; i < 200; ++i) {
        const std::size_t before = sendsStarted();
        command(tessavine_test::initCommand());
        command(tessavine_test::eventCommand("e" + std::to_string(i)));
        // The new worker's first send may be the event the replaced one was
        // cut short on, kept for it, rather than this one: any send counts.
        ASSERT_TRUE(tessavine_test::waitUntil([&] { return sendsStarted() > before; }, std::chrono::seconds(20)))
            << "the worker starts a send";
    }
    EXPECT_LE(threadCount(), 40);
}

// A replaced handler cut short while it is still connecting: the server
// never saw the event, so the new handler has it at once, and it is saved.
TEST_F(Reinit, ASendCutShortBeforeItReachedTheServerIsKeptByTheNewHandler) {
    const tessavine_loopback::UnansweredPort unanswered;
    tessavine_test::routeThroughProxy(unanswered.port());
    command(tessavine_test::initCommand());
    command(tessavine_test::eventCommand("connecting"));
    std::this_thread::sleep_for(100ms);  // the worker is connecting now
    command(tessavine_test::initCommand());
    const auto keptLines = [&] {
        const Names lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("[Analytics][Tessavine] kept for retry in ", 0) == 0;
        });
    };
    for (int i = 0; i < 100 && keptLines() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(keptLines(), 1) << "the event is not kept within a second";
    TessavineTracker::destroyInstance();
    EXPECT_NE(tessavine_test::readFile(backupFile()).find(R"("eventName":"connecting")"), std::string::npos)
        << ::testing::PrintToString(log.lines());
}

}  // namespace

namespace {

// The store is the folder's, not a handler's: a host that initialises again
// and again still gets everything it queued onto disk, in one log, long
// before it ends.
TEST_F(Reinit, RepeatedInitsDoNotKeepTheBackupFromBeingWritten) {
    Names queued;
    for (int round = 0; round < 15; ++round) {
        command(tessavine_test::initCommand(kHoldAll));
        queued.push_back("r" + std::to_string(round));
        events({queued.back()});
    }
    EXPECT_TRUE(tessavine_test::waitUntil(
        [&] { return tessavine_test::eventNamesLoggedIn(folder.path()) == queued; }, 20s))
        << ::testing::PrintToString(tessavine_test::eventNamesLoggedIn(folder.path()));
}

}  // namespace
