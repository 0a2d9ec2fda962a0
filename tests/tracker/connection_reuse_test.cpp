// Consecutive events to an endpoint that keeps connections alive go over one
// connection; one that closes them gets a new connection per event.
#include <gtest/gtest.h>

#include <string>

#include "tests/tracker/tracker_session.h"
#include "tracker/tessavine_tracker.h"

namespace {

using tessavine_test::LoopbackRequest;
using tessavine_test::Names;
using tessavine_loopback::LoopbackResponse;

class ConnectionReuse : public tessavine_test::TrackerSession, public ::testing::WithParamInterface<bool> {
protected:
    ConnectionReuse()
        : TrackerSession([](const LoopbackRequest&) {
              LoopbackResponse response;
              response.keepAlive = GetParam();
              return response;
          }) {}
};

TEST_P(ConnectionReuse, FollowsWhatTheEndpointAllows) {
    const bool keepAlive = GetParam();
    command(tessavine_test::initCommand());
    Names sent;
    for (int i = 0; i < 50; ++i) sent.push_back("e" + std::to_string(i));
    events(sent);
    EXPECT_EQ(waitFor(sent.size()), sent);
    // A purchase, posted on the host's thread, shares the connections too.
    command(tessavine_test::revenueCommand("order-1"));
    VORA::Tracker::TessavineTracker::destroyInstance();

    ASSERT_EQ(server.requestCount(), 51u);
    if (keepAlive) {
        EXPECT_LE(server.connectionCount(), 2u);
    } else {
        EXPECT_EQ(server.connectionCount(), 51u);
    }
}

// Purchases on the host's thread keep their own connection between them, so
// that each does not pay a new connection and TLS handshake.
TEST_P(ConnectionReuse, PurchasesShareOneConnectionBetweenThem) {
    const bool keepAlive = GetParam();
    command(tessavine_test::initCommand());
    for (int i = 0; i < 5; ++i) command(tessavine_test::revenueCommand("order-" + std::to_string(i)));
    ASSERT_EQ(server.requestCount(), 5u);
    EXPECT_EQ(server.connectionCount(), keepAlive ? 1u : 5u);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, ConnectionReuse, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "KeepsConnectionsAlive" : "ClosesConnections";
                         });

}  // namespace
