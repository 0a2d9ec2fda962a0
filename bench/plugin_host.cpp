// A bare host process: loads the plug-in with dlopen and nothing else, so
// that its memory, its CPU time and its unload are the plug-in's alone.
// Usage: tessavine_bench_plugin_host memory|idle <plug-in path>
// Prints its findings as name=value lines on standard output.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/event_texts.h"
#include "vora/plugin_interface.h"

namespace {

using namespace std::chrono_literals;
using tessavine_bench::sendEventCommand;

long residentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

double processCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// 100,000 events held behind a closed gate: the resident memory they add.
int measureMemory(void (*trigger)(const char*)) {
    constexpr unsigned kEvents = 100000;
    trigger(tessavine_bench::initTrackerCommand({{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}})
                .c_str());
    for (unsigned i = 0; i < 100; ++i) trigger(sendEventCommand(i).c_str());
    std::vector<std::string> commands;
    commands.reserve(kEvents);
    for (unsigned i = 0; i < kEvents; ++i) commands.push_back(sendEventCommand(i));
    const long before = residentBytes();
    for (const std::string& command : commands) trigger(command.c_str());
    const long after = residentBytes();
    std::printf("events=%u\nmessage_bytes=%zu\nresident_before=%ld\nresident_after=%ld\n", kEvents,
                commands.front().size(), before, after);
    std::fflush(stdout);
    // Leave without unloading: the final backup write of 100,000 events is
    // not part of this figure.
    ::_exit(0);
}

// Initialised and one event sent (so the HTTP client exists), then idle for
// ten seconds; then unloaded.
int measureIdle(void* library, void (*trigger)(const char*), const char* path) {
    trigger(tessavine_bench::initTrackerCommand().c_str());
    trigger(sendEventCommand().c_str());
    std::this_thread::sleep_for(500ms);

    const double cpuBefore = processCpuNs();
    std::this_thread::sleep_for(10s);
    const double cpuAfter = processCpuNs();

    const auto start = std::chrono::steady_clock::now();
    ::dlclose(library);
    const auto end = std::chrono::steady_clock::now();
    void* still = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    std::printf("idle_cpu_ns=%.0f\nunload_ns=%.0f\nunloaded=%d\n", cpuAfter - cpuBefore,
                std::chrono::duration<double, std::nano>(end - start).count(), still == nullptr ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s memory|idle <plug-in path>\n", argv[0]);
        return 2;
    }
    void* library = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 1;
    }
    auto create = reinterpret_cast<VoraPluginInterface* (*)()>(::dlsym(library, "createVoraPluginInterface"));
    VoraPluginInterface* plugin = create != nullptr ? create() : nullptr;
    if (plugin == nullptr || plugin->triggerEventCallback == nullptr) {
        std::fprintf(stderr, "no plug-in interface\n");
        return 1;
    }
    if (std::strcmp(argv[1], "memory") == 0) return measureMemory(plugin->triggerEventCallback);
    if (std::strcmp(argv[1], "idle") == 0) return measureIdle(library, plugin->triggerEventCallback, argv[2]);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
