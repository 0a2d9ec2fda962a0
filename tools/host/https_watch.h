// What `vora-host --receiver` gives the plug-in as its https proxy. The
// receiver reads plain http requests only: a plug-in built with https://
// endpoints would post past it, to the real endpoints, and the check would
// find every event missing without a word why. Each tunnel asked for here is
// refused (nothing leaves the machine) and its host kept, so the session can
// say what the plug-in tried to reach and what to build instead.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessavine_loopback {
class LoopbackHttpServer;
}

namespace tessavine_host {

class HttpsWatch {
public:
    HttpsWatch();
    ~HttpsWatch();
    HttpsWatch(const HttpsWatch&) = delete;
    HttpsWatch& operator=(const HttpsWatch&) = delete;

    // Listens on a free loopback port; false, with `error` set, when it cannot.
    bool start(std::string& error);
    // "http://127.0.0.1:PORT"
    std::string proxyUrl() const;
    // How many tunnels were refused, and to which hosts ("host:443"), each
    // named once in the order first seen.
    std::size_t refused() const;
    std::vector<std::string> hosts() const;

private:
    std::unique_ptr<tessavine_loopback::LoopbackHttpServer> server_;
    mutable std::mutex mutex_;
    std::size_t refused_ = 0;
    std::vector<std::string> hosts_;
};

// The line that explains refused tunnels, or empty when there were none.
std::string httpsExplanation(const HttpsWatch& watch);

}  // namespace tessavine_host
