// The figures that need a process of their own: a bare host process loads a
// private copy of the loopback plug-in, measures itself and reports. Memory
// is the host's resident set (/proc/self/statm), disk the bytes it handed to
// write calls (/proc/self/io), wake-ups the context switches of its threads
// but the main one (/proc/self/task/*/status).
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
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/figure_table.h"
#include "bench/plugin_session.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"
#include "tools/loopback/refusing_port.h"

namespace tessavine_bench {
namespace {

using Findings = std::map<std::string, double>;

// Runs the host with `arguments` (the mode first) on a copy of the loopback
// plug-in in `folder` (made unless there), its requests routed to
// `proxyPort`, behind `wrapper` (a program that runs the host, say a tracer):
// its name=value lines, or nothing when it failed.
std::optional<Findings> runPluginHostIn(const std::filesystem::path& folder, std::uint16_t proxyPort,
                                        const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& wrapper = {}) {
    routeThroughProxy(proxyPort);
    const std::filesystem::path built = tessavine_test::builtPluginPath(tessavine_test::PluginVariant::Loopback);
    const std::filesystem::path plugin = folder / built.filename();
    if (!std::filesystem::exists(plugin)) std::filesystem::copy_file(built, plugin);

    tessavine_test::ChildSetup setup;
    setup.arguments = wrapper;
    setup.arguments.push_back(TESSAVINE_BENCH_PLUGIN_HOST);
    setup.arguments.push_back(arguments.front());
    setup.arguments.push_back(plugin.string());
    setup.arguments.insert(setup.arguments.end(), arguments.begin() + 1, arguments.end());
    setup.output = tessavine_test::Stream::Pipe;
    setup.errors = tessavine_test::Stream::Inherit;
    std::string text;
    int status = -1;
    try {
        tessavine_test::ChildProcess host(setup);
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
        if (equals != std::string::npos) findings[line.substr(0, equals)] = std::stod(line.substr(equals + 1));
    }
    return findings;
}

// Runs the host in the given mode in a folder of its own, against a lean
// server that answers every request.
std::optional<Findings> runPluginHost(const std::string& mode) {
    tessavine_test::TempDir folder;
    LeanHttpServer server;
    auto findings = runPluginHostIn(folder.path(), server.port(), {mode});
    if (findings) (*findings)["requests"] = static_cast<double>(server.finished());
    return findings;
}

// The plain file the store folded its events into: its size and its events.
struct PlainFile {
    double bytes = 0;
    double events = 0;
};

std::optional<PlainFile> plainFileIn(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "TessavineSendEventBackup";
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    const auto file = nlohmann::json::parse(tessavine_test::readFile(path), nullptr, false);
    if (file.is_discarded() || !file.contains("events") || !file["events"].is_array()) return std::nullopt;
    return PlainFile{static_cast<double>(size), static_cast<double>(file["events"].size())};
}

// One outage run, 10^6 calls against a refused endpoint, serves the figures
// of the host call, the memory and the disk: the host reports its own, the
// unload's plain file says what was kept.
const std::optional<Findings>& outageRun() {
    static const std::optional<Findings> findings = [] () -> std::optional<Findings> {
        constexpr unsigned kEvents = 1000000;
        tessavine_test::TempDir folder;
        tessavine_loopback::RefusingPort refused;
        auto found = runPluginHostIn(folder.path(), refused.port(), {"outage", std::to_string(kEvents)});
        const auto kept = plainFileIn(folder.path());
        if (!found || !kept || kept->events < 1) return std::nullopt;
        (*found)["kept_bytes"] = kept->bytes;
        (*found)["kept_events"] = kept->events;
        return found;
    }();
    return findings;
}

// The findings of a run several rows share, made by the first of them; null
// (the row skipped, saying `failure`) when the run failed.
const Findings* sharedRun(benchmark::State& state, const std::optional<Findings>& (*run)(), const char* failure) {
    for (auto _ : state) benchmark::DoNotOptimize(run());
    const std::optional<Findings>& findings = run();
    if (!findings) {
        state.SkipWithError(failure);
        return nullptr;
    }
    return &*findings;
}

constexpr char kOutageFailed[] = "the plug-in host failed or left no plain file";
constexpr char kRestoreFailed[] = "the plug-in host failed to fill or restore the backup";

void host_call_burst_refused(benchmark::State& state) {
    const Findings* found = sharedRun(state, outageRun, kOutageFailed);
    if (found == nullptr) return;
    const Findings& f = *found;
    state.counters["events"] = f.at("events");
    state.counters["calls_over_1ms"] = f.at("calls_over_1ms");
    state.counters["burst_ns"] = f.at("burst_ns");
    reportAbsolute(state, f.at("longest_call_ns"));
}
BENCHMARK(host_call_burst_refused)->Iterations(1);

// RSS growth over the burst against the bytes of the entries kept.
void outage_memory(benchmark::State& state) {
    const Findings* found = sharedRun(state, outageRun, kOutageFailed);
    if (found == nullptr) return;
    const Findings& f = *found;
    state.counters["kept_events"] = f.at("kept_events");
    state.counters["resident_after"] = f.at("resident_after");
    // The allocator's live bytes: what the resident set holds beyond them is
    // the allocator's free room.
    state.counters["heap_after"] = f.at("heap_after");
    reportRatio(state, f.at("resident_after") - f.at("resident_before"), f.at("kept_bytes"));
}
BENCHMARK(outage_memory)->Iterations(1);

// The bytes handed to write calls over the burst (the endpoint is refused:
// nothing goes to a socket), per event, against an entry's size.
void outage_disk_writes(benchmark::State& state) {
    const Findings* found = sharedRun(state, outageRun, kOutageFailed);
    if (found == nullptr) return;
    const Findings& f = *found;
    state.counters["write_bytes_per_event"] = f.at("write_bytes") / f.at("events");
    reportRatio(state, f.at("wchar") / f.at("events"), f.at("kept_bytes") / f.at("kept_events"));
}
BENCHMARK(outage_disk_writes)->Iterations(1);

// A plain file of about 63 MB, written by the plug-in itself, restored by a
// host that keeps calling "SendEvent" meanwhile.
const std::optional<Findings>& restoreRun() {
    static const std::optional<Findings> findings = [] () -> std::optional<Findings> {
        constexpr double kFileBytes = 63e6;
        tessavine_loopback::RefusingPort refused;
        double entryBytes = 0;
        {
            tessavine_test::TempDir sample;
            constexpr unsigned kSample = 1000;
            if (!runPluginHostIn(sample.path(), refused.port(), {"fill", std::to_string(kSample)})) return std::nullopt;
            const auto file = plainFileIn(sample.path());
            if (!file) return std::nullopt;
            entryBytes = file->bytes / file->events;
        }
        tessavine_test::TempDir folder;
        const auto events = static_cast<unsigned>(kFileBytes / entryBytes);
        if (!runPluginHostIn(folder.path(), refused.port(), {"fill", std::to_string(events)})) return std::nullopt;
        return runPluginHostIn(folder.path(), refused.port(), {"restore"});
    }();
    return findings;
}

void restore_host_call(benchmark::State& state) {
    const Findings* found = sharedRun(state, restoreRun, kRestoreFailed);
    if (found == nullptr) return;
    const Findings& f = *found;
    state.counters["file_bytes"] = f.at("file_bytes");
    state.counters["taken_in_ns"] = f.at("taken_in_ns");
    state.counters["init_ns"] = f.at("init_ns");
    state.counters["calls"] = f.at("calls");
    reportAbsolute(state, f.at("longest_call_ns"));
}
BENCHMARK(restore_host_call)->Iterations(1);

// The whole process's resident memory once the file is in, against its size.
void restore_memory(benchmark::State& state) {
    const Findings* found = sharedRun(state, restoreRun, kRestoreFailed);
    if (found == nullptr) return;
    const Findings& f = *found;
    state.counters["resident_before"] = f.at("resident_before");
    state.counters["heap_after"] = f.at("heap_after");
    reportRatio(state, f.at("resident_after"), f.at("file_bytes"));
}
BENCHMARK(restore_memory)->Iterations(1);

// The host thread queues 1,000 events the gate holds under strace: the
// futex calls it makes meanwhile.
void host_thread_futex_held(benchmark::State& state) {
    double futexCalls = -1;
    for (auto _ : state) {
        tessavine_test::TempDir folder;
        tessavine_loopback::RefusingPort refused;
        const std::filesystem::path trace = folder.path() / "trace";
        const auto findings = runPluginHostIn(folder.path(), refused.port(), {"held"},
                                              {"strace", "-ff", "-o", trace.string(), "-e", "trace=futex,getppid"});
        if (!findings || findings->count("host_tid") == 0) {
            state.SkipWithError("the plug-in host failed under strace (is strace installed?)");
            return;
        }
        const auto tid = static_cast<long>(findings->at("host_tid"));
        std::istringstream lines(tessavine_test::readFile(trace.string() + "." + std::to_string(tid)));
        int marks = 0;
        futexCalls = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("getppid(", 0) == 0) ++marks;
            else if (marks == 1 && line.find("futex(") != std::string::npos) ++futexCalls;
        }
        if (marks != 2) {
            state.SkipWithError("the host thread's trace lacks its two marks");
            return;
        }
    }
    reportAbsolute(state, futexCalls);
}
BENCHMARK(host_thread_futex_held)->Iterations(1);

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

void idle_wakeups(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(idleRun());
    const auto& findings = idleRun();
    if (!findings || findings->count("idle_wakeups_per_s") == 0 || findings->at("requests") < 1) {
        state.SkipWithError("the plug-in host failed or delivered nothing");
        return;
    }
    state.counters["threads"] = findings->at("idle_threads");
    state.counters["switches"] = findings->at("idle_switches");
    reportAbsolute(state, findings->at("idle_wakeups_per_s"));
}
BENCHMARK(idle_wakeups)->Iterations(1);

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
