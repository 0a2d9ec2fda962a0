// Host-call cost: what the game's thread pays for one "SendEvent" through the
// plug-in's entry function, against nlohmann-json parsing the same text. The
// two are timed call by call, alternately, so drift on a shared machine hits
// both alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/event_texts.h"
#include "bench/figure_table.h"
#include "bench/plugin_session.h"
#include "bench/sample_stats.h"

namespace tessavine_bench {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kWarmUpEvents = PluginSession::kWarmUpEvents;
constexpr std::chrono::seconds kDeliveryTimeout{30};

bool startTracker(PluginSession& session, benchmark::State& state) {
    if (session.startTracker()) return true;
    state.SkipWithError("warm-up events were not delivered");
    return false;
}

struct PairedSamples {
    Samples ours;
    Samples baseline;

    // One call of each, the order alternating from sample to sample.
    void take(const std::string& text, TriggerFunction trigger) {
        auto baselineCall = [&] {
            baseline.add(timeNs([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }));
        };
        auto oursCall = [&] { ours.add(timeNs([&] { trigger(text.c_str()); })); };
        if (ours.size() % 2 == 0) {
            baselineCall();
            oursCall();
        } else {
            oursCall();
            baselineCall();
        }
    }
};

// Each event is delivered, and the worker has gone back to waiting, before
// the next call: the call always meets an idle worker.
void host_call_cost(benchmark::State& state) {
    constexpr int kSamples = 3000;
    PluginSession session;
    if (!startTracker(session, state)) return;
    const std::string text = sendEventCommand();
    PairedSamples samples;
    std::uint64_t expected = kWarmUpEvents;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            samples.take(text, session.trigger());
            if (!session.server().waitFinished(++expected, kDeliveryTimeout)) {
                state.SkipWithError("an event was not delivered");
                return;
            }
            // The exchange is over; let the worker leave the sender and wait.
            std::this_thread::sleep_for(200us);
        }
        state.SetIterationTime(samples.ours.sum() / 1e9);
    }
    state.counters["samples"] = static_cast<double>(samples.ours.size());
    reportRatio(state, samples.ours.median(), samples.baseline.median());
}
BENCHMARK(host_call_cost)->Iterations(1)->UseManualTime();

// A game's pace: a call every millisecond. The worker is never woken for an
// event the gate holds, and one that sent a moment ago looks at the queue on
// its own, so the call costs about what the parse costs and no system call.
void pacedHostCall(benchmark::State& state, bool gateHolds) {
    constexpr int kSamples = 2000;
    PluginSession session;
    if (!startTracker(session, state)) return;
    if (gateHolds) session.command(initTrackerCommand({{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}}));
    const std::string text = sendEventCommand();
    PairedSamples samples;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            samples.take(text, session.trigger());
            std::this_thread::sleep_for(1ms);
        }
        state.SetIterationTime(samples.ours.sum() / 1e9);
    }
    reportRatio(state, samples.ours.median(), samples.baseline.median());
}
void host_call_paced_held(benchmark::State& state) { pacedHostCall(state, true); }
void host_call_paced_open(benchmark::State& state) { pacedHostCall(state, false); }
BENCHMARK(host_call_paced_held)->Iterations(1)->UseManualTime();
BENCHMARK(host_call_paced_open)->Iterations(1)->UseManualTime();

// The worker is inside an exchange with a server that answers after two
// seconds; the calls made meanwhile must not wait for it.
void host_call_cost_slow_server(benchmark::State& state) {
    constexpr int kMaxSamples = 5000;
    constexpr int kMinSamples = 1000;
    constexpr auto kAnswerDelay = 2000ms;
    constexpr auto kSamplingWindow = 1600ms;
    PluginSession session;
    LeanHttpServer& server = session.server();
    if (!startTracker(session, state)) return;
    const std::string text = sendEventCommand();
    PairedSamples samples;
    for (auto _ : state) {
        server.setAnswerDelay(kAnswerDelay);
        session.command(sendEventCommand(1));
        if (!server.waitReceived(kWarmUpEvents + 1, kDeliveryTimeout)) {
            state.SkipWithError("the worker never reached the slow server");
            return;
        }
        const auto stuckSince = std::chrono::steady_clock::now();
        while (samples.ours.size() < kMaxSamples &&
               std::chrono::steady_clock::now() - stuckSince < kSamplingWindow) {
            samples.take(text, session.trigger());
            std::this_thread::sleep_for(100us);
        }
        const bool stillStuck = server.finished() == kWarmUpEvents;
        server.setAnswerDelay(0ms);
        if (!stillStuck || samples.ours.size() < kMinSamples) {
            state.SkipWithError("the sampling did not fit into the server's delay");
            return;
        }
        if (!server.waitFinished(kWarmUpEvents + 1 + samples.ours.size(), kDeliveryTimeout)) {
            state.SkipWithError("the events queued meanwhile were not delivered");
            return;
        }
        state.SetIterationTime(samples.ours.sum() / 1e9);
    }
    state.counters["samples"] = static_cast<double>(samples.ours.size());
    state.counters["ours_median"] = samples.ours.median();
    reportRatio(state, samples.ours.percentile(0.99), samples.baseline.percentile(0.99));
}
BENCHMARK(host_call_cost_slow_server)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tessavine_bench
