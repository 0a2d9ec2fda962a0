// Every event goes as the account signed in when it was queued, whoever is
// signed in when it is sent, in memory and across an unload; one queued
// while nobody was signed in goes as the account of the moment of sending,
// so events the gate holds until a sign-in carry the account that signed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tracker/tracker_session.h"
#include "tracker/tessavine_tracker.h"

namespace {

using namespace std::chrono_literals;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_test::Names;
using Sent = std::vector<std::pair<std::string, std::string>>;  // category, account

std::string signIn(const std::string& account) {
    return R"({"event":"SuccessSignIn","body":{"data":{"accountId":")" + account + R"("}}})";
}
std::string playerChange(const std::string& account) {
    return R"({"event":"PlayerChange","body":{"data":{"accountId":")" + account + R"("}}})";
}
constexpr char kSignOut[] = R"({"event":"SuccessSignOut"})";

// Answers slowly, so that the session's commands are all in before the
// first send; or 503 while `refusing`, so that everything is kept.
class Accounts : public tessavine_test::TrackerSession {
protected:
    Accounts()
        : TrackerSession([this](const LoopbackRequest&) {
              LoopbackResponse response;
              response.delay = 200ms;
              if (refusing) {
                  response.status = 503;
                  response.reason = "Service Unavailable";
                  response.delay = 0ms;
              }
              return response;
          }) {}

    // The documents from the `from`th on, once there are `count` of them.
    Sent sent(std::size_t count, std::size_t from = 0) const {
        server.waitForRequests(from + count, 20s);
        Sent documents;
        const auto requests = server.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            const LoopbackRequest& request = requests[i];
            const auto document = nlohmann::json::parse(request.body, nullptr, false);
            if (document.is_discarded()) continue;
            documents.emplace_back(tessavine_test::categoryOf(request),
                                   document["body_data"]["user"].value("externalUserID", "<none>"));
        }
        return documents;
    }

    std::atomic<bool> refusing{false};
};

TEST_F(Accounts, EachEventGoesAsTheAccountItWasQueuedUnderWhileTheSessionRuns) {
    command(tessavine_test::initCommand());
    command(signIn("p1"));
    events({"e1", "e2"});
    command(playerChange("p2"));
    events({"e3"});
    command(kSignOut);
    events({"e4"});
    EXPECT_EQ(sent(7), (Sent{{"tessavine.user.signin", "p1"},
                             {"e1", "p1"},
                             {"e2", "p1"},
                             {"tessavine.user.signin", "p2"},
                             {"e3", "p2"},
                             {"tessavine.user.signout", "p2"},
                             {"e4", ""}}));
}

TEST_F(Accounts, EachEventKeepsItsAccountAcrossAnUnload) {
    refusing = true;  // everything is kept, and saved at the unload
    command(tessavine_test::initCommand(R"(,"win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL")"));
    events({"beforeSignIn"});
    command(signIn("a"));
    // Its first send, as "a", before anyone else signs in.
    ASSERT_TRUE(server.waitForRequests(1, 20s));
    events({"a1"});
    command(kSignOut);
    command(signIn("b"));
    events({"b1"});
    VORA::Tracker::TessavineTracker::destroyInstance();

    refusing = false;
    const std::size_t before = server.requests().size();
    command(tessavine_test::initCommand());
    command(signIn("c"));
    const Sent all = sent(6, before);
    // Whoever is signed in now has no say; the event held until the first
    // sign-in went as that account at its first send, and stays so.
    for (const auto& expected : Sent{{"beforeSignIn", "a"},
                                     {"a1", "a"},
                                     {"tessavine.user.signout", "a"},
                                     {"b1", "b"}}) {
        EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end())
            << expected.first << " as " << expected.second << " in " << ::testing::PrintToString(all);
    }
}

}  // namespace
