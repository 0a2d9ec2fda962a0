// The live page's event stream with pages that read and pages that do not:
// a reader gets every arrival in order, a page that stops reading is dropped
// and holds no more than a piece of the feed meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/tools/raw_http.h"
#include "tools/receiver/live_feed.h"
#include "tools/receiver/live_page.h"

namespace {

using nlohmann::json;
using tessavine_receiver::LiveFeed;
using tessavine_receiver::LivePage;
using tessavine_receiver::LivePageSettings;
using tessavine_test::connectTo;
using tessavine_test::receiveUntil;
using tessavine_test::sendText;

constexpr int kArrivals = 10000;

void fill(LiveFeed& feed) {
    for (int i = 0; i < kArrivals; ++i) {
        feed.publish([i](std::uint64_t seq) {
            return json{{"event", "e" + std::to_string(i)}, {"pad", std::string(1000, 'x')}, {"seq", seq}}.dump();
        });
    }
}

std::string eventsRequest(const LivePage& page) {
    return "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port()) + "\r\n\r\n";
}

TEST(LivePageStream, APageThatReadsGetsEveryArrivalInOrder) {
    LiveFeed feed(kArrivals);
    fill(feed);
    LivePageSettings settings;
    settings.chunkBytes = 16 * 1024;
    // This page reads, however slowly a loaded machine lets it: it is never
    // the one dropped.
    settings.slowPageTimeout = std::chrono::minutes(5);
    LivePage page(feed, 0, settings);
    const int fd = connectTo(page.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, eventsRequest(page)));
    const std::string last = "\"event\":\"e" + std::to_string(kArrivals - 1) + "\"";
    const std::string stream = receiveUntil(fd, last);
    ::close(fd);
    std::size_t at = 0;
    for (int seq = 1; seq <= kArrivals; ++seq) {
        at = stream.find("id: " + std::to_string(seq) + "\nevent: arrival\ndata: ", at);
        ASSERT_NE(at, std::string::npos) << "arrival " << seq;
    }
}

TEST(LivePageStream, APageThatStopsReadingIsDropped) {
    LiveFeed feed(kArrivals);
    fill(feed);
    LivePageSettings settings;
    settings.chunkBytes = 16 * 1024;
    settings.slowPageTimeout = std::chrono::milliseconds(300);
    LivePage page(feed, 0, settings);

    const int slow = connectTo(page.port());
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(sendText(slow, eventsRequest(page)));
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // What it gets now is what the buffers held when it was dropped, then the end.
    const std::string held = receiveUntil(slow, "never sent");
    char byte = 0;
    EXPECT_EQ(::recv(slow, &byte, 1, 0), 0) << "the stream has ended";
    ::close(slow);
    EXPECT_LT(held.size(), std::size_t{kArrivals} * 1000 / 2) << "far from the whole feed";
    EXPECT_NE(held.find("id: 1\n"), std::string::npos);
}

}  // namespace
