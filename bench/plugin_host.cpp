// A bare host process: loads the plug-in with dlopen and nothing else, so
// that its memory, its CPU time and its unload are the plug-in's alone.
// Usage: tessavine_bench_plugin_host memory|idle|outage|restore|held <plug-in path> [events]
// Prints its findings as name=value lines on standard output.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// Context switches, voluntary and not, of every thread but the main one
// (the host's, which only sleeps here), by thread id.
std::map<long, long> otherThreadSwitches() {
    std::map<long, long> switches;
    const long self = static_cast<long>(::getpid());
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return switches;
    while (const dirent* entry = ::readdir(tasks)) {
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid <= 0 || tid == self) continue;
        const std::string path = "/proc/self/task/" + std::string(entry->d_name) + "/status";
        FILE* status = std::fopen(path.c_str(), "r");
        if (status == nullptr) continue;
        long total = 0;
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            long value = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &value) == 1) {
                total += value;
            }
        }
        std::fclose(status);
        switches[tid] = total;
    }
    ::closedir(tasks);
    return switches;
}

// The bytes this process handed to write calls, and those that reached the
// storage layer ("wchar" and "write_bytes" of /proc/self/io).
struct WrittenBytes {
    long long calls = 0;
    long long storage = 0;
};

WrittenBytes writtenBytes() {
    WrittenBytes written;
    if (FILE* io = std::fopen("/proc/self/io", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, io) != nullptr) {
            std::sscanf(line, "wchar: %lld", &written.calls);
            std::sscanf(line, "write_bytes: %lld", &written.storage);
        }
        std::fclose(io);
    }
    return written;
}

// The bytes the allocator hands out now: the live heap, against which the
// resident set shows what fragmentation and idle arenas cost.
long long heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

double sinceNs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

const std::map<std::string, std::string> kHoldEverything = {{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}};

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
// thirty seconds with nothing queued; then unloaded. A thread that ends
// meanwhile is not counted; one that starts counts all its switches.
int measureIdle(void* library, void (*trigger)(const char*), const char* path) {
    constexpr auto kIdle = 30s;
    trigger(tessavine_bench::initTrackerCommand().c_str());
    trigger(sendEventCommand().c_str());
    // The store flushes its log a second after the last change: let it.
    std::this_thread::sleep_for(3s);

    const std::map<long, long> switchesBefore = otherThreadSwitches();
    const double cpuBefore = processCpuNs();
    std::this_thread::sleep_for(kIdle);
    const double cpuAfter = processCpuNs();
    const std::map<long, long> switchesAfter = otherThreadSwitches();
    long switches = 0;
    for (const auto& [tid, count] : switchesAfter) {
        const auto before = switchesBefore.find(tid);
        switches += count - (before != switchesBefore.end() ? before->second : 0);
    }
    const double seconds = std::chrono::duration<double>(kIdle).count();
    std::printf("idle_threads=%zu\nidle_switches=%ld\nidle_wakeups_per_s=%.3f\n", switchesAfter.size(), switches,
                static_cast<double>(switches) / seconds);

    const auto start = std::chrono::steady_clock::now();
    ::dlclose(library);
    const auto end = std::chrono::steady_clock::now();
    void* still = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    std::printf("idle_cpu_ns=%.0f\nunload_ns=%.0f\nunloaded=%d\n", (cpuAfter - cpuBefore) * 10 / seconds,
                std::chrono::duration<double, std::nano>(end - start).count(), still == nullptr ? 1 : 0);
    return 0;
}

// An outage: the endpoint refuses every connection while the host makes a
// burst of `events` calls, each timed. Then, once the store has caught up,
// the resident memory and the bytes written since the start of the burst;
// the unload folds what is kept into the plain file, for the caller to weigh.
int measureOutage(void* library, void (*trigger)(const char*), unsigned events) {
    trigger(tessavine_bench::initTrackerCommand().c_str());
    for (unsigned i = 0; i < 100; ++i) trigger(sendEventCommand(i).c_str());
    std::this_thread::sleep_for(1s);

    const long residentBefore = residentBytes();
    const long long heapBefore = heapInUse();
    const WrittenBytes writtenBefore = writtenBytes();
    double longest = 0;
    unsigned overMs = 0;
    const auto burstStart = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < events; ++i) {
        const std::string command = sendEventCommand(i);
        const auto start = std::chrono::steady_clock::now();
        trigger(command.c_str());
        const double ns = sinceNs(start);
        longest = std::max(longest, ns);
        if (ns > 1e6) ++overMs;
    }
    const double burstNs = sinceNs(burstStart);
    // The writer appends within moments, and may be rewriting its log.
    std::this_thread::sleep_for(3s);
    const long residentAfter = residentBytes();
    const long long heapAfter = heapInUse();
    const WrittenBytes writtenAfter = writtenBytes();
    std::printf("heap_before=%lld\nheap_after=%lld\n", heapBefore, heapAfter);
    std::printf("events=%u\nburst_ns=%.0f\nlongest_call_ns=%.0f\ncalls_over_1ms=%u\n", events, burstNs, longest,
                overMs);
    std::printf("resident_before=%ld\nresident_after=%ld\nwchar=%lld\nwrite_bytes=%lld\n", residentBefore,
                residentAfter, writtenAfter.calls - writtenBefore.calls, writtenAfter.storage - writtenBefore.storage);
    std::fflush(stdout);
    ::dlclose(library);
    return 0;
}

// The plug-in's folder holds a plain backup file: "InitTracker" restores it
// while the host keeps calling "SendEvent", each call timed, until the file
// has been taken in (and a second more, for the queue to take the events);
// then the resident memory.
int measureRestore(void (*trigger)(const char*), const char* path) {
    std::string plain = path;
    plain = plain.substr(0, plain.find_last_of('/') + 1) + "TessavineSendEventBackup";
    struct stat file {};
    if (::stat(plain.c_str(), &file) != 0) {
        std::fprintf(stderr, "no backup file at %s\n", plain.c_str());
        return 1;
    }
    const long residentBefore = residentBytes();
    const auto start = std::chrono::steady_clock::now();
    trigger(tessavine_bench::initTrackerCommand(kHoldEverything).c_str());
    const double initNs = sinceNs(start);
    double longest = 0;
    unsigned calls = 0;
    double takenInNs = 0;
    std::chrono::steady_clock::time_point until = start + 60s;
    for (unsigned i = 0; std::chrono::steady_clock::now() < until; ++i) {
        const std::string command = sendEventCommand(i);
        const auto callStart = std::chrono::steady_clock::now();
        trigger(command.c_str());
        longest = std::max(longest, sinceNs(callStart));
        ++calls;
        struct stat still {};
        if (takenInNs == 0 && ::stat(plain.c_str(), &still) != 0) {
            takenInNs = sinceNs(start);
            until = std::chrono::steady_clock::now() + 1s;
        }
        std::this_thread::sleep_for(500us);
    }
    if (takenInNs == 0) {
        std::fprintf(stderr, "the backup file was not taken in within 60 s\n");
        return 1;
    }
    std::printf("file_bytes=%lld\nresident_before=%ld\nresident_after=%ld\nheap_after=%lld\n",
                static_cast<long long>(file.st_size), residentBefore, residentBytes(), heapInUse());
    std::printf("init_ns=%.0f\ntaken_in_ns=%.0f\nlongest_call_ns=%.0f\ncalls=%u\n", initNs, takenInNs, longest, calls);
    std::fflush(stdout);
    ::_exit(0);
}

// Fills the plug-in's folder: `events` held events, folded into the plain
// file at the unload.
int fillBackup(void* library, void (*trigger)(const char*), unsigned events) {
    trigger(tessavine_bench::initTrackerCommand(kHoldEverything).c_str());
    for (unsigned i = 0; i < events; ++i) trigger(sendEventCommand(i).c_str());
    ::dlclose(library);
    return 0;
}

// The host thread queues 1,000 events the gate holds between two getppid
// calls, which mark the stretch in a system-call trace of this thread.
int holdEvents(void (*trigger)(const char*)) {
    trigger(tessavine_bench::initTrackerCommand(kHoldEverything).c_str());
    std::vector<std::string> commands;
    for (unsigned i = 0; i < 1100; ++i) commands.push_back(sendEventCommand(i));
    for (unsigned i = 0; i < 100; ++i) trigger(commands[i].c_str());
    std::this_thread::sleep_for(500ms);
    ::getppid();
    for (unsigned i = 100; i < 1100; ++i) trigger(commands[i].c_str());
    ::getppid();
    std::printf("host_tid=%ld\n", static_cast<long>(::getpid()));
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s memory|idle|outage|restore|fill|held <plug-in path> [events]\n", argv[0]);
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
    const unsigned events = argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1000000;
    if (std::strcmp(argv[1], "outage") == 0) return measureOutage(library, plugin->triggerEventCallback, events);
    if (std::strcmp(argv[1], "restore") == 0) return measureRestore(plugin->triggerEventCallback, argv[2]);
    if (std::strcmp(argv[1], "fill") == 0) return fillBackup(library, plugin->triggerEventCallback, events);
    if (std::strcmp(argv[1], "held") == 0) return holdEvents(plugin->triggerEventCallback);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
