// Delivery: how fast the worker empties a queue of 5,000 events into the
// loopback server, against a plain loop of libcurl POSTs of the very bodies
// the worker sent.
//
// - To an endpoint that closes every connection ("Connection: close"), the
//   baseline posts each body on a fresh easy handle, as a client that cannot
//   reuse anything must.
// - To an endpoint that keeps connections alive, the baseline reuses one
//   easy handle, and so one connection: the limit for sending one at a time.
//   The connections opened per 1,000 events are a figure of their own.
//
// Rounds alternate (ours, baseline, baseline, ours, ours, baseline) and the
// median round of each side counts.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/delaying_proxy.h"
#include "bench/event_texts.h"
#include "bench/figure_table.h"
#include "bench/plugin_session.h"
#include "bench/sample_stats.h"

namespace tessavine_bench {
namespace {

constexpr unsigned kEvents = 5000;
constexpr std::chrono::seconds kDeliveryTimeout{120};
constexpr char kEndpoint[] = "http://test.tessavine.test/attribution/tessavine";

std::size_t keep(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// POSTs bodies with libcurl and nothing else: each on a fresh easy handle,
// or all on one that is reused.
class PlainPoster {
public:
    explicit PlainPoster(bool reuseHandle) : reuse_(reuseHandle) {}
    ~PlainPoster() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
    }
    PlainPoster(const PlainPoster&) = delete;
    PlainPoster& operator=(const PlainPoster&) = delete;

    // True for a 200 answer.
    bool post(const std::string& body) {
        if (handle_ == nullptr) {
            handle_ = curl_easy_init();
            if (handle_ == nullptr) return false;
            curl_easy_setopt(handle_, CURLOPT_URL, kEndpoint);
            curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &keep);
            curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer_);
        }
        answer_.clear();
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        long code = 0;
        const bool ok = curl_easy_perform(handle_) == CURLE_OK &&
                        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
        if (!reuse_) {
            curl_easy_cleanup(handle_);
            handle_ = nullptr;
        }
        return ok;
    }

private:
    const bool reuse_;
    CURL* handle_ = nullptr;
    std::string answer_;
};

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void measureDelivery(benchmark::State& state, bool keepAlive) {
    PluginSession session(LeanHttpServer::Options{keepAlive, 0});
    LeanHttpServer& server = session.server();
    if (!session.startTracker()) {
        state.SkipWithError("warm-up events were not delivered");
        return;
    }
    std::vector<std::string> commands;
    for (unsigned i = 0; i < kEvents; ++i) commands.push_back(sendEventCommand(i));
    std::vector<std::string> bodies;

    // Events per second from the first call until the server has seen the
    // last exchange finished.
    auto oursRound = [&]() -> double {
        const std::uint64_t target = server.finished() + kEvents;
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& command : commands) session.command(command);
        if (!server.waitFinished(target, kDeliveryTimeout)) return 0;
        return kEvents / seconds(std::chrono::steady_clock::now() - start);
    };
    auto baselineRound = [&]() -> double {
        PlainPoster poster(keepAlive);
        const std::uint64_t target = server.finished() + bodies.size();
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& body : bodies) {
            if (!poster.post(body)) return 0;
        }
        if (!server.waitFinished(target, kDeliveryTimeout)) return 0;
        return static_cast<double>(bodies.size()) / seconds(std::chrono::steady_clock::now() - start);
    };

    Samples ours;
    Samples baseline;
    for (auto _ : state) {
        server.setRecordBodies(true);
        ours.add(oursRound());
        server.setRecordBodies(false);
        bodies = server.takeBodies();
        if (bodies.size() != kEvents) {
            state.SkipWithError("the worker did not deliver every event");
            return;
        }
        for (int i = 0; i < 2; ++i) baseline.add(baselineRound());
        for (int i = 0; i < 2; ++i) ours.add(oursRound());
        baseline.add(baselineRound());
        if (ours.percentile(0) <= 0 || baseline.percentile(0) <= 0) {
            state.SkipWithError("a round failed to deliver");
            return;
        }
        state.SetIterationTime(kEvents / ours.median());
    }
    state.counters["bytes_per_body"] = static_cast<double>(bodies.front().size());
    reportRatio(state, ours.median(), baseline.median());
}

void delivery_throughput(benchmark::State& state) { measureDelivery(state, false); }
BENCHMARK(delivery_throughput)->Iterations(1)->UseManualTime();

void delivery_keep_alive(benchmark::State& state) { measureDelivery(state, true); }
BENCHMARK(delivery_keep_alive)->Iterations(1)->UseManualTime();

// Connections the plug-in opens, from its first event on, to deliver events
// to an endpoint that keeps them alive, per 1,000 events.
void delivery_connections(benchmark::State& state) {
    constexpr unsigned kCounted = 1000;
    PluginSession session(LeanHttpServer::Options{true, 0});
    LeanHttpServer& server = session.server();
    if (!session.startTracker()) {
        state.SkipWithError("warm-up events were not delivered");
        return;
    }
    double perThousand = 0;
    for (auto _ : state) {
        const std::uint64_t target = server.finished() + kCounted;
        for (unsigned i = 0; i < kCounted; ++i) session.command(sendEventCommand(i));
        if (!server.waitFinished(target, kDeliveryTimeout)) {
            state.SkipWithError("the worker did not deliver every event");
            return;
        }
        perThousand = static_cast<double>(server.accepted()) * 1000.0 / static_cast<double>(server.finished());
    }
    reportAbsolute(state, perThousand);
}
BENCHMARK(delivery_connections)->Iterations(1);

// Delivery over a link with a round trip, through a proxy that delays every
// byte each way, to an endpoint keeping connections alive: `window` requests
// in flight ("SendWindow") against the most a window of that size can do,
// window / round trip. The lean server speaks HTTP/1.1 only, so a window
// of 8 runs on up to 8 kept-alive connections.
void measureWindow(benchmark::State& state, int window, std::chrono::milliseconds roundTrip) {
    PluginSession session(LeanHttpServer::Options{true, 0});
    LeanHttpServer& server = session.server();
    DelayingProxy proxy(server.port(), std::chrono::duration_cast<std::chrono::microseconds>(roundTrip) / 2);
    routeThroughProxy(proxy.port());
    if (!session.startTracker({{"SendWindow", std::to_string(window)}})) {
        state.SkipWithError("warm-up events were not delivered");
        return;
    }
    const double limit = window / std::chrono::duration<double>(roundTrip).count();
    // About a second and a half of sending per round.
    const auto events = static_cast<unsigned>(std::max(100.0, 1.5 * limit));
    std::vector<std::string> commands;
    for (unsigned i = 0; i < events; ++i) commands.push_back(sendEventCommand(i));

    Samples ours;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const std::uint64_t target = server.finished() + events;
            const auto start = std::chrono::steady_clock::now();
            for (const std::string& command : commands) session.command(command);
            if (!server.waitFinished(target, kDeliveryTimeout)) {
                state.SkipWithError("the worker did not deliver every event");
                return;
            }
            ours.add(events / seconds(std::chrono::steady_clock::now() - start));
        }
        state.SetIterationTime(events / ours.median());
    }
    state.counters["connections"] = static_cast<double>(proxy.connections());
    reportRatio(state, ours.median(), limit);
}

// What a bare libcurl loop, one request at a time on one kept handle, gets
// over the same link: the most one request at a time can do on this
// machine, where every wake-up after a wait costs (a 2 ms round trip shows
// it on a busy one).
void measureBareLoop(benchmark::State& state, std::chrono::milliseconds roundTrip) {
    LeanHttpServer server(LeanHttpServer::Options{true, 0});
    DelayingProxy proxy(server.port(), std::chrono::duration_cast<std::chrono::microseconds>(roundTrip) / 2);
    routeThroughProxy(proxy.port());
    const auto count = static_cast<unsigned>(std::max(100.0, 1.5 / std::chrono::duration<double>(roundTrip).count()));
    double rate = 0;
    for (auto _ : state) {
        PlainPoster poster(true);
        for (int i = 0; i < 5; ++i) poster.post("{}");
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < count; ++i) {
            if (!poster.post("{}")) {
                state.SkipWithError("a post failed");
                return;
            }
        }
        rate = count / seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(count / rate);
    }
    reportAbsolute(state, rate);
}

void delivery_bare_loop_rtt2ms(benchmark::State& state) { measureBareLoop(state, std::chrono::milliseconds(2)); }
BENCHMARK(delivery_bare_loop_rtt2ms)->Iterations(1)->UseManualTime();
void delivery_bare_loop_rtt20ms(benchmark::State& state) { measureBareLoop(state, std::chrono::milliseconds(20)); }
BENCHMARK(delivery_bare_loop_rtt20ms)->Iterations(1)->UseManualTime();

void delivery_window1_rtt2ms(benchmark::State& state) { measureWindow(state, 1, std::chrono::milliseconds(2)); }
BENCHMARK(delivery_window1_rtt2ms)->Iterations(1)->UseManualTime();
void delivery_window8_rtt2ms(benchmark::State& state) { measureWindow(state, 8, std::chrono::milliseconds(2)); }
BENCHMARK(delivery_window8_rtt2ms)->Iterations(1)->UseManualTime();
void delivery_window1_rtt20ms(benchmark::State& state) { measureWindow(state, 1, std::chrono::milliseconds(20)); }
BENCHMARK(delivery_window1_rtt20ms)->Iterations(1)->UseManualTime();
void delivery_window8_rtt20ms(benchmark::State& state) { measureWindow(state, 8, std::chrono::milliseconds(20)); }
BENCHMARK(delivery_window8_rtt20ms)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tessavine_bench
