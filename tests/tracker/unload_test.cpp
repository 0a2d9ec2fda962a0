// The end of the tracker: unloading with sends stuck on an endpoint that
// does not answer, and the exit-time save that joins nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/file_text.h"
#include "tests/support/wait_until.h"
#include "tests/tracker/tracker_session.h"
#include "tools/loopback/unanswered_port.h"
#include "tracker/tessavine_tracker.h"

namespace {

using namespace std::chrono_literals;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_test::Names;
using VORA::Tracker::TessavineTracker;

class Unload : public tessavine_test::TrackerSession {};

// Both the replaced handler and the current one are connecting to an endpoint
// that never answers when the tracker ends: neither send reached the server,
// so both events are kept in the file.
TEST_F(Unload, SendsStuckInConnectingAreKeptEvenOfAReplacedHandler) {
    tessavine_loopback::UnansweredPort unanswered;
    tessavine_test::routeThroughProxy(unanswered.port());
    command(tessavine_test::initCommand());
    events({"stuck"});
    ASSERT_TRUE(waitForSendOf("stuck"));  // the worker is connecting
    command(tessavine_test::initCommand());
    events({"later"});
    std::this_thread::sleep_for(100ms);

    TessavineTracker::destroyInstance();
    Names saved = tessavine_test::eventNamesIn(backupFile());
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (Names{"later", "stuck"}));
}

// An endpoint that takes every request and never answers.
class ExitSave : public tessavine_test::TrackerSession {
protected:
    ExitSave()
        : TrackerSession([](const LoopbackRequest&) {
              LoopbackResponse response;
              response.delay = 60s;
              return response;
          }) {}
};

// What is queued reaches the log on its own, whatever the worker does: the
// end of the process has little or nothing left to write. (The write at the
// end itself runs only once every other thread has ended: the exit test
// drives it.)
TEST_F(ExitSave, WhatIsQueuedIsOnDiskWithoutWaitingForTheWorker) {
    command(tessavine_test::initCommand());
    events({"stuck", "queued1", "queued2"});
    ASSERT_TRUE(server.waitForRequests(1, 10s));  // the worker waits for an answer

    // The one in flight was never answered: it is kept too.
    const Names all{"stuck", "queued1", "queued2"};
    EXPECT_TRUE(tessavine_test::waitUntil([&] { return tessavine_test::eventNamesLoggedIn(folder.path()) == all; },
                                          10s))
        << ::testing::PrintToString(tessavine_test::eventNamesLoggedIn(folder.path()));
}

}  // namespace
