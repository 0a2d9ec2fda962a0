/*
 * Answers whatever reaches a loopback proxy port with 403 and remembers the tunnels asked for. The
 * handler given to the server fills a count and a host list behind one mutex, and the accessors
 * read them back under the same lock. httpsExplanation turns the two into one sentence for the
 * user, so it belongs after the traffic it is to describe.
 */
#include "tools/host/https_watch.h"

#include <algorithm>
#include <exception>

#include "tools/loopback/loopback_http_server.h"

namespace tessavine_host {

using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

HttpsWatch::HttpsWatch() = default;

// Defined here, where LoopbackHttpServer is complete: the header only declares it, and unique_ptr
// needs the full type to delete it.
HttpsWatch::~HttpsWatch() = default;

bool HttpsWatch::start(std::string& error) {
    const auto handler = [this](const LoopbackRequest& request) {
        LoopbackResponse response;
        response.status = 403;
        response.reason = "Forbidden";
        response.body = "the attribution receiver sees only http:// endpoints\n";
        // Other methods get the same 403 but are neither counted nor listed.
        if (request.method != "CONNECT") return response;
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the list's limit applies: 20 tunnels to 20 hosts give 20 here and 16
        // names.
        ++refused_;
        // Bounded: a host is a short text, and a session names a few.
        if (hosts_.size() < 16 && std::find(hosts_.begin(), hosts_.end(), request.target) == hosts_.end()) {
            hosts_.push_back(request.target.substr(0, 200));
        }
        return response;
    };
    tessavine_loopback::ServerLimits limits;
    limits.readTimeout = std::chrono::seconds(10);
    limits.maxBodyBytes = 1;
    limits.keepRequests = false;
    try {
        // Port 0 lets the system pick a free one, which proxyUrl reads back from the server.
        server_ = std::make_unique<LoopbackHttpServer>(handler, 0, limits);
    } catch (const std::exception& failure) {
        error = std::string("cannot listen for https requests: ") + failure.what();
        return false;
    }
    return true;
}

// Empty until start has succeeded.
std::string HttpsWatch::proxyUrl() const { return server_ ? server_->url("") : std::string(); }

std::size_t HttpsWatch::refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

std::vector<std::string> HttpsWatch::hosts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
}

std::string httpsExplanation(const HttpsWatch& watch) {
    const std::size_t count = watch.refused();
    if (count == 0) return {};
    std::string hosts;
    for (const std::string& host : watch.hosts()) hosts += (hosts.empty() ? "" : ", ") + host;
    return "the plug-in sent " + std::to_string(count) + (count == 1 ? " request" : " requests") +
           " to https endpoints (" + hosts +
           "), which the receiver cannot see: it sees only http:// endpoints. They were refused and never left "
           "this machine. "
           "Check the loopback build instead, whose endpoints are http:// URLs on this machine: configure with "
           "-DTESSAVINE_ENDPOINT_TEST=http://127.0.0.1:28410/attribution/tessavine (and _SANDBOX, _LIVE the "
           "same), or on Windows use the DLL of scripts/package-windows --loopback";
}

}  // namespace tessavine_host
