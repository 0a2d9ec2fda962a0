/*
 * Loads the plug-in into the benchmark's own process and steers its HTTP traffic to a local server
 * that counts finished requests. The proxy variable is set before the library is loaded and
 * removed only after it is unloaded, so it covers the plug-in's whole life. It belongs to the
 * whole process, so two sessions alive at once would share one route.
 */
#include "bench/plugin_session.h"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>

#include "bench/event_texts.h"
#include "vora/plugin_interface.h"

namespace tessavine_bench {

// The exclusion lists are cleared in both spellings because libcurl honours either, and a match
// there would bypass the proxy.
void routeThroughProxy(std::uint16_t port) {
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
}

PluginSession::PluginSession(LeanHttpServer::Options server) : server_(server) {
    routeThroughProxy(server_.port());
    plugin_ = std::make_unique<tessavine_test::PluginLibrary>(folder_.path(),
                                                              tessavine_test::PluginVariant::Loopback);
    auto create = plugin_->function<VoraPluginInterface* (*)()>("createVoraPluginInterface");
    VoraPluginInterface* interface = create != nullptr ? create() : nullptr;
    if (interface == nullptr || interface->triggerEventCallback == nullptr) {
        throw std::runtime_error("the plug-in hands out no entry function");
    }
    trigger_ = interface->triggerEventCallback;
}

bool PluginSession::startTracker(const std::map<std::string, std::string>& settings) {
    // Counting from the present total lets the wait hold on a server that has already finished
    // requests: from 5, it waits for 25.
    const std::uint64_t before = server_.finished();
    command(initTrackerCommand(settings));
    for (unsigned i = 0; i < kWarmUpEvents; ++i) command(sendEventCommand(i));
    return server_.waitFinished(before + kWarmUpEvents, std::chrono::seconds(30));
}

PluginSession::~PluginSession() {
    // Unloading comes before the variable is removed, so requests sent during the unload still
    // find the server.
    plugin_.reset();
    ::unsetenv("http_proxy");
}

}  // namespace tessavine_bench
