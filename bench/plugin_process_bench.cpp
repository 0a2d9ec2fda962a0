// The figures that need a process of their own: a bare host process loads a
// private copy of the loopback plug-in, measures itself and reports.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "bench/figure_table.h"
#include "bench/plugin_session.h"
#include "tests/support/child_process.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"

namespace tessavine_bench {
namespace {

using Findings = std::map<std::string, double>;

// Runs the host in the given mode; its name=value lines, or nothing when it
// failed.
std::optional<Findings> runPluginHost(const std::string& mode) {
    tessavine_test::TempDir folder;
    // The server must be listening and the proxy variable set before the child starts, since the
    // child gets its route to this server through the environment.
    LeanHttpServer server;
    routeThroughProxy(server.port());
    const std::filesystem::path built = tessavine_test::builtPluginPath(tessavine_test::PluginVariant::Loopback);
    const std::filesystem::path plugin = folder.path() / built.filename();
    std::filesystem::copy_file(built, plugin);

    tessavine_test::ChildSetup setup;
    setup.arguments = {TESSAVINE_BENCH_PLUGIN_HOST, mode, plugin.string()};
    setup.output = tessavine_test::Stream::Pipe;
    // The host prints its findings on standard output and its complaints on standard error.
    // Leaving the latter on the console shows why a run failed and keeps it out of the parsed
    // text.
    setup.errors = tessavine_test::Stream::Inherit;
    std::string text;
    int status = -1;
    // An exception leaves status at -1, so a host that could not be started or waited for takes
    // the same way out as one with a non-zero exit status.
    try {
        tessavine_test::ChildProcess host(setup);
        // The pipe is read to its end before waiting; a child blocked on a full pipe would never
        // exit.
        text = host.readAll();
        status = host.wait(std::chrono::minutes(5));
    } catch (const std::exception&) {
    }
    ::unsetenv("http_proxy");
    if (status != 0) return std::nullopt;

    Findings findings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        // A line "unloaded=1" becomes the entry "unloaded" with value 1, and lines without an
        // equals sign are skipped. The text after the sign must start with a number, because
        // std::stod throws otherwise.
        if (equals != std::string::npos) findings[line.substr(0, equals)] = std::stod(line.substr(equals + 1));
    }
    // This entry is not printed by the host. It is the server's own count, read after the child
    // has exited, and idle_cpu uses it as proof of delivery.
    findings["requests"] = static_cast<double>(server.finished());
    return findings;
}

// One idle run serves both the idle and the unload figure.
const std::optional<Findings>& idleRun() {
    // The static runs the host on the first call, whichever benchmark makes it. A failed run is
    // kept as well, so both figures then fail without a second try.
    static const std::optional<Findings> findings = runPluginHost("idle");
    return findings;
}

void queued_event_memory(benchmark::State& state) {
    std::optional<Findings> findings;
    for (auto _ : state) findings = runPluginHost("memory");
    if (!findings || findings->count("events") == 0) {
        state.SkipWithError("the plug-in host failed");
        return;
    }
    Findings& f = *findings;
    // Growth of 60,000,000 bytes over 100,000 events would be 600 bytes per event, set against the
    // size of one command text. The host prints its four values in one call, so finding "events"
    // above vouches for the other three.
    const double perEvent = (f["resident_after"] - f["resident_before"]) / f["events"];
    reportRatio(state, perEvent, f["message_bytes"]);
}
BENCHMARK(queued_event_memory)->Iterations(1);

void idle_cpu(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(idleRun());
    const auto& findings = idleRun();
    // Without a delivered request the plug-in would have idled before its first exchange, which is
    // not the state this figure describes.
    if (!findings || findings->count("idle_cpu_ns") == 0 || findings->at("requests") < 1) {
        state.SkipWithError("the plug-in host failed or delivered nothing");
        return;
    }
    reportAbsolute(state, findings->at("idle_cpu_ns"));
}
BENCHMARK(idle_cpu)->Iterations(1);

void unload(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(idleRun());
    const auto& findings = idleRun();
    if (!findings || findings->count("unload_ns") == 0) {
        state.SkipWithError("the plug-in host failed");
        return;
    }
    // The host reports 1 when the library can no longer be found after dlclose. If it stayed
    // loaded, the measured time would not be that of an unload.
    if (findings->at("unloaded") != 1) {
        state.SkipWithError("dlclose left the plug-in loaded");
        return;
    }
    reportAbsolute(state, findings->at("unload_ns"));
}
BENCHMARK(unload)->Iterations(1);

}  // namespace
}  // namespace tessavine_bench
