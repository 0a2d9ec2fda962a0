// The loopback plug-in loaded the way a host loads it, from a folder of its
// own, with its attribution endpoints routed to a lean server on loopback.
// Not the tests' LoopbackHttpServer: its thread per connection and wake-up
// per request would be measured along with the client.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"
#include "tools/loopback/lean_http_server.h"

namespace tessavine_bench {

using tessavine_loopback::LeanHttpServer;

using TriggerFunction = void (*)(const char* commandJson);

// Routes plain-HTTP requests of libcurl through the given loopback port.
void routeThroughProxy(std::uint16_t port);

class PluginSession {
public:
    PluginSession();
    // Unloads the plug-in first (its worker sends what is sendable), then
    // stops the server.
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    // The host's entry point, as the plug-in interface hands it out.
    TriggerFunction trigger() const { return trigger_; }
    // "InitTracker" with these settings, then warm-up events until they are
    // delivered: the HTTP client exists, the code is warm, the worker waits.
    // False when the warm-up events do not arrive.
    bool startTracker(const std::map<std::string, std::string>& settings = {});
    static constexpr unsigned kWarmUpEvents = 20;
    void command(const std::string& text) const { trigger_(text.c_str()); }
    LeanHttpServer& server() { return server_; }

private:
    tessavine_test::TempDir folder_;
    LeanHttpServer server_;
    std::unique_ptr<tessavine_test::PluginLibrary> plugin_;
    TriggerFunction trigger_ = nullptr;
};

}  // namespace tessavine_bench
