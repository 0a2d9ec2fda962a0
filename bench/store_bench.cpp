// What the backup store costs the host: the longest host call while the store
// holds 100,000 events and writes and flushes its log again and again, "InitTracker" with a 4 MB backup on
// the host's thread, and the longest call of a game loop (60 frames a
// second, 1 to 5 events a frame) while the endpoint refuses every connection
// and the store saves every second. Absolute bounds, in nanoseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bench/event_texts.h"
#include "bench/figure_table.h"
#include "bench/sample_stats.h"
#include "bench/tracker_context.h"
#include "core/json_value.h"
#include "platform/bundle_path_override.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"
#include "tools/loopback/refusing_port.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"
#include "tracker/tessavine_send_event_handler.h"
#include "tracker/tessavine_tracker.h"
#include "vora/plugin_interface.h"

namespace tessavine_bench {
namespace {

using Clock = std::chrono::steady_clock;
using VORA::Core::JsonValue;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineSendEventHandler;

const std::map<std::string, std::string> kHoldEverything = {{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}};

// A handler that holds everything, its backup in `folder`, the file read.
std::unique_ptr<TessavineSendEventHandler> holdingHandler(const std::shared_ptr<SharedContext>& context,
                                                          const std::filesystem::path& folder) {
    TessavineSendEventHandler::Environment environment;
    environment.backupFolder = folder;
    auto handler = std::make_unique<TessavineSendEventHandler>(context, kHoldEverything, environment);
    handler->start();
    handler->waitForBackupRestore();
    return handler;
}

void queueTypical(TessavineSendEventHandler& handler, unsigned i) {
    const JsonValue body = JsonValue::parse(sendEventCommand(i)).at("body");
    handler.queueEvent(body.at("eventName").asString(), body.at("customAttributes"),
                       body.at("moduleSpecificAttributes"));
}

// The host queues events while another thread queues bursts and has the
// store write them and flush its log to the device, again and again, with
// 100,000 events held: the longest queueEvent is the figure.
void store_host_call_during_save(benchmark::State& state) {
    tessavine_test::TempDir folder;
    const auto context = benchContext();
    const auto held = holdingHandler(context, folder.path());
    TessavineSendEventHandler& handler = *held;
    for (unsigned i = 0; i < 100000; ++i) queueTypical(handler, i);
    handler.flushBackup();

    std::atomic<bool> saving{true};
    std::atomic<unsigned> saves{0};
    std::thread saver([&] {
        unsigned j = 0;
        while (saving) {
            for (int k = 0; k < 100; ++k) queueTypical(handler, j++);
            handler.flushBackup();
            ++saves;
        }
    });
    double longest = 0;
    for (auto _ : state) {
        const auto end = Clock::now() + std::chrono::seconds(3);
        unsigned i = 0;
        while (Clock::now() < end) {
            const double ns = timeNs([&] { queueTypical(handler, i++); });
            longest = std::max(longest, ns);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.SetIterationTime(3);
    }
    saving = false;
    saver.join();
    state.counters["saves"] = saves.load();
    if (saves.load() < 2) {
        state.SkipWithError("the store saved less than twice");
        return;
    }
    reportAbsolute(state, longest);
}
BENCHMARK(store_host_call_during_save)->Iterations(1)->UseManualTime();

// "InitTracker" makes the handler and starts it on the host's thread; the
// 4 MB file is read by the worker meanwhile.
void store_init_with_backup(benchmark::State& state) {
    tessavine_test::TempDir folder;
    const auto context = benchContext();
    TessavineSendEventHandler::Environment environment;
    environment.backupFolder = folder.path();
    {
        const auto handler = holdingHandler(context, folder.path());
        for (unsigned i = 0; i < 13000; ++i) queueTypical(*handler, i);
    }
    const auto size = std::filesystem::file_size(folder.path() / "TessavineSendEventBackup");
    Samples ours;
    for (auto _ : state) {
        for (int i = 0; i < 7; ++i) {
            std::unique_ptr<TessavineSendEventHandler> handler;
            ours.add(timeNs([&] {
                handler = std::make_unique<TessavineSendEventHandler>(context, kHoldEverything, environment);
                handler->start();
            }));
            handler->waitForBackupRestore();
        }
        state.SetIterationTime(ours.sum() / 1e9);
    }
    state.counters["file_bytes"] = static_cast<double>(size);
    reportAbsolute(state, ours.median());
}
BENCHMARK(store_init_with_backup)->Iterations(1)->UseManualTime();

// A game's frame loop through the plug-in's entry function, the endpoint
// refusing every connection (so every event is kept, and the store saves
// every second): the longest call.
void store_game_loop(benchmark::State& state) {
    tessavine_test::TempDir folder;
    tessavine_loopback::RefusingPort refusing;
    VORA::Platform::FileSystem::overrideBundlePath(folder.path());
    tessavine_test::setEnvironment("http_proxy", "http://127.0.0.1:" + std::to_string(refusing.port()));
    tessavine_test::setEnvironment("no_proxy", std::nullopt);
    VORA::Tracker::TessavineTracker::destroyInstance();
    const auto send = [](const std::string& text) { TriggerVoraThirdPartyTrackerEventCallbackFunc(text.c_str()); };
    send(R"({"event":"InitTracker","body":{"did":"bench-device","config":{"appId":"bench","zoneType":1}}})");

    std::mt19937 random(7);
    double longest = 0;
    unsigned frames = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto frame = std::chrono::microseconds(16667);
        unsigned i = 0;
        for (; frames < 60 * 5; ++frames) {
            const unsigned events = 1 + random() % 5;
            for (unsigned e = 0; e < events; ++e) {
                const std::string command = sendEventCommand(i++);
                longest = std::max(longest, timeNs([&] { send(command); }));
            }
            std::this_thread::sleep_until(start + frame * (frames + 1));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    VORA::Tracker::TessavineTracker::destroyInstance();
    VORA::Platform::FileSystem::overrideBundlePath(std::nullopt);
    tessavine_test::setEnvironment("http_proxy", std::nullopt);
    state.counters["frames"] = frames;
    reportAbsolute(state, longest);
}
BENCHMARK(store_game_loop)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tessavine_bench
