// Delivery throughput: how fast the worker empties a queue of 5,000 events
// into the loopback server, against a plain loop of libcurl POSTs of the very
// bodies the worker sent, each on a fresh easy handle as the design does.
// Rounds alternate (ours, baseline, baseline, ours, ours, baseline) and the
// median round of each side counts.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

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

// One POST on a fresh easy handle; true for a 200 answer.
bool plainPost(const std::string& body) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return false;
    std::string answer;
    curl_easy_setopt(handle, CURLOPT_URL, kEndpoint);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    long code = 0;
    const bool ok = curl_easy_perform(handle) == CURLE_OK &&
                    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    curl_easy_cleanup(handle);
    return ok;
}

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void delivery_throughput(benchmark::State& state) {
    PluginSession session;
    LeanHttpServer& server = session.server();
    if (!session.startTracker()) {
        state.SkipWithError("warm-up events were not delivered");
        return;
    }
    std::vector<std::string> commands;
    for (unsigned i = 0; i < kEvents; ++i) commands.push_back(sendEventCommand(i));
    std::vector<std::string> bodies;

    // Events per second from the first call until the server has seen the
    // last exchange closed.
    auto oursRound = [&]() -> double {
        const std::uint64_t target = server.finished() + kEvents;
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& command : commands) session.command(command);
        if (!server.waitFinished(target, kDeliveryTimeout)) return 0;
        return kEvents / seconds(std::chrono::steady_clock::now() - start);
    };
    auto baselineRound = [&]() -> double {
        const std::uint64_t target = server.finished() + bodies.size();
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& body : bodies) {
            if (!plainPost(body)) return 0;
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
BENCHMARK(delivery_throughput)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tessavine_bench
