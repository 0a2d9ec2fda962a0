// The live page of the receiver: one small page on 127.0.0.1 that lists the
// arrivals as they come, pushed to it as server-sent events. Everything it
// loads comes from this server; it answers only requests addressed to
// 127.0.0.1 or localhost, so no other site can read it through a name that
// resolves to this machine, and refuses requests another site's page makes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/loopback/loopback_http_server.h"
#include "tools/receiver/live_feed.h"

namespace tessavine_receiver {

struct LivePageSettings {
    // A page's stream is written this much at a time at most...
    std::size_t chunkBytes = 64 * 1024;
    // ... and a page that has not taken a piece in this time is dropped, so
    // a page that stops reading holds no more than one piece.
    std::chrono::milliseconds slowPageTimeout{10000};
    // For every request to the page, as for the attribution ports.
    std::chrono::milliseconds readTimeout{10000};
};

class LivePage {
public:
    // Listens on 127.0.0.1:port (0: a free port). Throws std::system_error.
    LivePage(LiveFeed& feed, std::uint16_t port, LivePageSettings settings = {});
    // Ends every page's stream, then the server.
    ~LivePage();
    LivePage(const LivePage&) = delete;
    LivePage& operator=(const LivePage&) = delete;

    std::uint16_t port() const { return port_; }

private:
    tessavine_loopback::LoopbackResponse handle(const tessavine_loopback::LoopbackRequest& request);

    LiveFeed& feed_;
    const LivePageSettings settings_;
    // The page with this run's name in it: what a page cleared is kept by
    // name, so that the next run (numbering from 1 again) is not hidden.
    const std::string html_;
    std::atomic<std::uint16_t> port_{0};
    std::unique_ptr<tessavine_loopback::LoopbackHttpServer> server_;
};

}  // namespace tessavine_receiver
