// The live page of the receiver: one small page on 127.0.0.1 that lists the
// arrivals as they come, pushed to it as server-sent events. Everything it
// loads comes from this server; it answers only requests addressed to
// 127.0.0.1 or localhost, so no other site can read it through a name that
// resolves to this machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "tools/loopback/loopback_http_server.h"
#include "tools/receiver/live_feed.h"

namespace tessavine_receiver {

class LivePage {
public:
    // Listens on 127.0.0.1:port (0: a free port). Throws std::system_error.
    LivePage(LiveFeed& feed, std::uint16_t port);
    // Ends every page's stream, then the server.
    ~LivePage();
    LivePage(const LivePage&) = delete;
    LivePage& operator=(const LivePage&) = delete;

    std::uint16_t port() const { return port_; }

private:
    tessavine_loopback::LoopbackResponse handle(const tessavine_loopback::LoopbackRequest& request);

    LiveFeed& feed_;
    std::atomic<std::uint16_t> port_{0};
    std::unique_ptr<tessavine_loopback::LoopbackHttpServer> server_;
};

}  // namespace tessavine_receiver
