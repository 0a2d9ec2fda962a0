// The plug-in's lifecycle against an endpoint that fails, through the real
// loopback plug-in loaded as a host loads it:
// - outage: 1,000 events while the endpoint refuses connections, back after
//   5 s: every event must arrive exactly once; the figure is the time from
//   the endpoint's return to the last delivery;
// - unload with 100 ready events while connections to the endpoint are never
//   accepted: how long dlclose takes, and all 100 must be in the backup file;
// - "InitTracker" while the endpoint takes requests and never answers: the
//   slowest of 15 calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/event_texts.h"
#include "bench/figure_table.h"
#include "bench/plugin_session.h"
#include "bench/sample_stats.h"
#include "tests/support/file_text.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"
#include "tools/loopback/lean_http_server.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/refusing_port.h"
#include "tools/loopback/unanswered_port.h"
#include "vora/plugin_interface.h"

namespace tessavine_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The loopback plug-in in a folder of its own, routed to the given port.
class LoadedPlugin {
public:
    explicit LoadedPlugin(std::uint16_t proxyPort) {
        routeThroughProxy(proxyPort);
        library_ = std::make_unique<tessavine_test::PluginLibrary>(folder_.path(),
                                                                   tessavine_test::PluginVariant::Loopback);
        auto create = library_->function<VoraPluginInterface* (*)()>("createVoraPluginInterface");
        VoraPluginInterface* interface = create != nullptr ? create() : nullptr;
        trigger_ = interface != nullptr ? interface->triggerEventCallback : nullptr;
    }
    ~LoadedPlugin() { unload(); }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    bool ready() const { return trigger_ != nullptr; }
    void command(const std::string& text) const { trigger_(text.c_str()); }
    // The time dlclose took; nullopt when the library stayed loaded.
    std::optional<double> unload() {
        if (!library_) return std::nullopt;
        bool unloaded = false;
        const double ns = timeNs([&] { unloaded = library_->unload(); });
        library_.reset();
        return unloaded ? std::optional<double>(ns) : std::nullopt;
    }
    // The number of events in the backup file, or -1 when it cannot be read.
    int backedUpEvents() const {
        const auto file = nlohmann::json::parse(
            tessavine_test::readFile(folder_.path() / "TessavineSendEventBackup"), nullptr, false);
        if (file.is_discarded() || !file.contains("events")) return -1;
        return static_cast<int>(file["events"].size());
    }

private:
    tessavine_test::TempDir folder_;
    std::unique_ptr<tessavine_test::PluginLibrary> library_;
    TriggerFunction trigger_ = nullptr;
};

// The sequence number sendEventCommand put into a delivered body.
std::string sequenceOf(const std::string& body) {
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded()) return "?";
    return document["body_data"]["eventData"]["goal"].dump();
}

void outage_recovery(benchmark::State& state) {
    constexpr unsigned kEvents = 1000;
    double recoveryNs = 0;
    for (auto _ : state) {
        auto down = std::make_unique<tessavine_loopback::RefusingPort>();
        const std::uint16_t port = down->port();
        LoadedPlugin plugin(port);
        if (!plugin.ready()) {
            state.SkipWithError("the plug-in hands out no entry function");
            return;
        }
        plugin.command(initTrackerCommand());
        const auto outageStart = Clock::now();
        for (unsigned i = 0; i < kEvents; ++i) plugin.command(sendEventCommand(i));
        std::this_thread::sleep_until(outageStart + 5s);

        down.reset();
        LeanHttpServer up(LeanHttpServer::Options{true, port});
        up.setRecordBodies(true);
        const auto recovered = Clock::now();
        if (!up.waitFinished(kEvents, 60s)) {
            state.SkipWithError("not every event was delivered after the outage");
            return;
        }
        recoveryNs = std::chrono::duration<double, std::nano>(Clock::now() - recovered).count();
        std::this_thread::sleep_for(500ms);  // a second copy would show by now
        plugin.unload();
        std::set<std::string> distinct;
        const auto bodies = up.takeBodies();
        for (const std::string& body : bodies) distinct.insert(sequenceOf(body));
        if (bodies.size() != kEvents || distinct.size() != kEvents) {
            state.SkipWithError("events were not delivered exactly once");
            return;
        }
    }
    reportAbsolute(state, recoveryNs);
}
BENCHMARK(outage_recovery)->Iterations(1);

void unload_stalled(benchmark::State& state) {
    constexpr int kReady = 100;
    double unloadNs = 0;
    for (auto _ : state) {
        tessavine_loopback::UnansweredPort stalled;
        LoadedPlugin plugin(stalled.port());
        if (!plugin.ready()) {
            state.SkipWithError("the plug-in hands out no entry function");
            return;
        }
        plugin.command(initTrackerCommand());
        for (int i = 0; i < kReady; ++i) plugin.command(sendEventCommand(static_cast<unsigned>(i)));
        std::this_thread::sleep_for(200ms);  // the worker is connecting
        const auto took = plugin.unload();
        if (!took) {
            state.SkipWithError("dlclose left the plug-in loaded");
            return;
        }
        unloadNs = *took;
        if (plugin.backedUpEvents() != kReady) {
            state.SkipWithError("not every ready event is in the backup file");
            return;
        }
    }
    reportAbsolute(state, unloadNs);
}
BENCHMARK(unload_stalled)->Iterations(1);

void reinit_stalled(benchmark::State& state) {
    constexpr int kCalls = 15;
    Samples calls;
    for (auto _ : state) {
        tessavine_loopback::LoopbackHttpServer silent([](const tessavine_loopback::LoopbackRequest&) {
            tessavine_loopback::LoopbackResponse response;
            response.delay = 60s;
            return response;
        });
        LoadedPlugin plugin(silent.port());
        if (!plugin.ready()) {
            state.SkipWithError("the plug-in hands out no entry function");
            return;
        }
        const std::string init = initTrackerCommand();
        plugin.command(init);
        for (unsigned i = 0; i < 100; ++i) plugin.command(sendEventCommand(i));
        if (!silent.waitForRequests(1, 10s)) {
            state.SkipWithError("the worker sent nothing");
            return;
        }
        for (int i = 0; i < kCalls; ++i) {
            calls.add(timeNs([&] { plugin.command(init); }));
            std::this_thread::sleep_for(20ms);  // the new worker is waiting for its answer too
        }
        plugin.unload();
    }
    reportAbsolute(state, calls.percentile(1.0));
}
BENCHMARK(reinit_stalled)->Iterations(1);

}  // namespace
}  // namespace tessavine_bench
