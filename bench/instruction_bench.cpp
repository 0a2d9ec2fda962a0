// Instruction figures: valgrind's callgrind counts the instructions of the
// work a figure names in the counted host (counted_host.cpp), and those of
// its baseline the same way. Counts hold from run to run on a shared machine,
// where the wall-clock figures of the same work drift with the load.
//
// - The worker, per delivered event, against a bare libcurl loop posting the
//   very bodies on one kept easy handle to the same keep-alive server. The
//   worker's thread is counted whole (waits, wake-ups, the exchange); two
//   runs of different lengths differ by the events alone, so its start, the
//   warm-up and the stop drop out.
// - The host call of one "SendEvent", gate holding and gate open, against
//   nlohmann-json parsing the same text.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "bench/figure_table.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tessavine_bench {
namespace {

constexpr unsigned kCalls = 300;
constexpr unsigned kEvents = 300;
constexpr char kWorkerMarker[] = "TessavineSendEventHandler::runWorker";

std::optional<std::string> valgrindProgram() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / "valgrind";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "totals:" figure of one callgrind output file.
std::optional<double> totalsOf(const std::string& text) {
    const std::string key = "\ntotals: ";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// What the counted host's mode costs under callgrind: the instructions spent
// in `toggle` (each call of it, on any thread), or with no toggle those of the
// worker's thread. Nothing when valgrind or the host failed.
std::optional<double> countedInstructions(const std::string& mode, unsigned count, const char* toggle,
                                          std::string& error) {
    const std::optional<std::string> valgrind = valgrindProgram();
    if (!valgrind) {
        error = "valgrind is not installed (scripts/bench installs it)";
        return std::nullopt;
    }
    tessavine_test::TempDir folder;
    tessavine_test::ChildSetup setup;
    setup.arguments = {*valgrind, "--tool=callgrind", "--callgrind-out-file=" + (folder.path() / "out").string()};
    if (toggle != nullptr) {
        setup.arguments.push_back("--collect-atstart=no");
        setup.arguments.push_back(std::string("--toggle-collect=") + toggle);
    } else {
        setup.arguments.push_back("--separate-threads=yes");
        setup.arguments.push_back("--compress-strings=no");
    }
    setup.arguments.insert(setup.arguments.end(), {TESSAVINE_BENCH_COUNTED_HOST, mode, std::to_string(count)});
    setup.output = tessavine_test::Stream::Pipe;
    std::string output;
    int status = -1;
    try {
        tessavine_test::ChildProcess host(setup);
        output = host.readAll();
        status = host.wait(std::chrono::minutes(10));
    } catch (const std::exception&) {
    }
    if (status != 0 || output.find("events=" + std::to_string(count)) == std::string::npos) {
        error = "the counted host failed in mode " + mode;
        return std::nullopt;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string text = fileText(entry.path());
        if (toggle == nullptr && text.find(kWorkerMarker) == std::string::npos) continue;
        if (std::optional<double> totals = totalsOf(text)) return totals;
    }
    error = "no callgrind figure for mode " + mode;
    return std::nullopt;
}

struct PerCall {
    std::optional<double> value;
    std::string error;
};

PerCall perCall(const std::string& mode, const char* toggle) {
    PerCall result;
    if (auto total = countedInstructions(mode, kCalls, toggle, result.error)) result.value = *total / kCalls;
    return result;
}

// One parse count serves both host-call figures.
const PerCall& parseCount() {
    static const PerCall count = perCall("parse", "tessavine_counted_parse");
    return count;
}

void measureAgainstParse(benchmark::State& state, const char* mode) {
    PerCall ours;
    for (auto _ : state) ours = perCall(mode, "tessavine_counted_call");
    const PerCall& parse = parseCount();
    if (!ours.value || !parse.value) {
        state.SkipWithError((!ours.value ? ours.error : parse.error).c_str());
        return;
    }
    reportRatio(state, *ours.value, *parse.value);
}

void worker_instructions(benchmark::State& state) {
    std::string error;
    std::optional<double> shorter;
    std::optional<double> longer;
    std::optional<double> bare;
    for (auto _ : state) {
        shorter = countedInstructions("worker", kEvents, nullptr, error);
        if (shorter) longer = countedInstructions("worker", 2 * kEvents, nullptr, error);
        if (longer) bare = countedInstructions("bare", kEvents, "tessavine_counted_post", error);
    }
    if (!bare) {
        state.SkipWithError(error.c_str());
        return;
    }
    reportRatio(state, (*longer - *shorter) / kEvents, *bare / kEvents);
}
BENCHMARK(worker_instructions)->Iterations(1);

void host_call_instructions_held(benchmark::State& state) { measureAgainstParse(state, "call-held"); }
BENCHMARK(host_call_instructions_held)->Iterations(1);

void host_call_instructions_open(benchmark::State& state) { measureAgainstParse(state, "call-open"); }
BENCHMARK(host_call_instructions_open)->Iterations(1);

}  // namespace
}  // namespace tessavine_bench
