// The attribution receiver under load, in a process of its own: a flood of
// short connections each posting one document as the plug-in makes it, then
// pages that open the event stream and never read it. Its resident memory,
// threads and memory maps are sampled from /proc while it works. Linux only.
//
//   tessavine_receiver_load [REQUESTS]    (default 200000)
//
// Exit status 1 when the flood takes the receiver past 50 MB or it stops
// answering.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/raw_http.h"

namespace {

namespace fs = std::filesystem;

// Compared with the peak of the flood phase alone; the phase with stalled pages is printed but not
// judged.
constexpr double kFloodLimitMb = 50;
constexpr int kFloodThreads = 4;
constexpr int kStalledPages = 300;

// The adjacent raw literals join into one JSON text without line breaks, so a comma or brace at
// the end of a piece belongs to the document.
const char kDocument[] =
    R"({"appid":"com.example.skyforge","body_data":{"app":{"packageName":"com.example.skyforge","version":"1.4.0"},)"
    R"("device":{"alias":{"analyticsId":"analytics-7","appId":"com.example.skyforge","did":"abc","serverId":"eu-west-1",)"
    R"("voraCountry":"DE"},"deviceUUID":"9e27225e-9ed5-3302-8135-e2919391b88c","osName":"Windows",)"
    R"("osVersion":"6.1.0.18","platform":"steam"},"eventData":{"goal":{"category":"level_up",)"
    R"("customAttributes":{"level":2},"questId":"q-17"}},"user":{"externalUserID":"player-42"}}})";

// The fields stay zero when /proc has nothing for the process, so a failed reading cannot raise a
// peak taken with std::max.
struct Sample {
    double rssMb = 0;
    long threads = 0;
    long maps = 0;
};

Sample sample(long pid) {
    Sample out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives this value in kB: "VmRSS: 20480 kB" is read from behind the
        // six-character label and becomes 20. Calling rfind with position 0 tests only the start
        // of the line.
        if (line.rfind("VmRSS:", 0) == 0) out.rssMb = std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("Threads:", 0) == 0) out.threads = std::atol(line.c_str() + 8);
    }
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // The maps file has one line per mapping, so its line count is the number of mappings.
    for (std::string line; std::getline(maps, line);) ++out.maps;
    return out;
}

// Starts the receiver and returns its ports by name. The process is handed to the caller's pointer
// because it must outlive this function. The ports file is awaited for up to 1000 times 10 ms,
// about ten seconds; the caller has to check that the names it needs are in the map.
std::map<std::string, int> startReceiver(std::unique_ptr<tessavine_test::ChildProcess>& receiver, const fs::path& folder) {
    const fs::path ports = folder / "ports";
    tessavine_test::ChildSetup setup;
    setup.arguments = {ATTRIBUTION_RECEIVER_PATH, "--sandbox-port", "0", "--http-ui", "0", "--ports-file", ports.string()};
    receiver = std::make_unique<tessavine_test::ChildProcess>(setup);
    for (int i = 0; i < 1000 && !fs::exists(ports); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::map<std::string, int> found;
    std::istringstream lines(tessavine_test::readFile(ports));
    std::string name;
    int port = 0;
    while (lines >> name >> port) found[name] = port;
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const long requests = argc > 1 ? std::atol(argv[1]) : 200000;
    tessavine_test::TempDir folder;
    std::unique_ptr<tessavine_test::ChildProcess> receiver;
    auto ports = startReceiver(receiver, folder.path());
    if (!ports.count("sandbox") || !ports.count("ui")) {
        std::fprintf(stderr, "receiver_load: the receiver did not start\n");
        return 1;
    }
    const long pid = receiver->pid();
    const std::string head = "POST /attribution/tessavine HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    // Taken before the flood threads exist, as the baseline row of the report and the starting
    // value of the peak.
    const Sample start = sample(pid);
    std::atomic<long> sent{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> flood;
    const auto began = std::chrono::steady_clock::now();
    for (int t = 0; t < kFloodThreads; ++t) {
        flood.emplace_back([&] {
            // Each fetch_add claims one request. With 200000 requests the claims 0 to 199999 send,
            // and each thread stops on a claim beyond them, so the counter ends at 200004 and must
            // not be printed as the number sent.
            while (sent.fetch_add(1) < requests) {
                if (tessavine_test::askFor(ports["sandbox"], head, kDocument) != 200) ++failed;
            }
        });
    }
    Sample peak = start;
    for (;;) {
        // Sleeping and sampling come before the exit test, so even a very short flood yields one
        // sample. Peaks that rise and fall between two samples are not seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Sample now = sample(pid);
        peak.rssMb = std::max(peak.rssMb, now.rssMb);
        peak.threads = std::max(peak.threads, now.threads);
        peak.maps = std::max(peak.maps, now.maps);
        // The last request being claimed does not mean it is answered; the joins below wait for
        // those still in flight.
        if (sent.load() >= requests) break;
    }
    for (std::thread& thread : flood) thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // All flood threads have ended here, so this shows what the receiver keeps once their requests
    // are over.
    const Sample afterFlood = sample(pid);

    // Pages that never read: each is held to one piece of the stream, and
    // dropped once it has not taken one for 10 seconds.
    std::vector<int> pages;
    const std::string open = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ports["ui"]) + "\r\n\r\n";
    for (int i = 0; i < kStalledPages; ++i) {
        const int fd = tessavine_test::connectTo(ports["ui"]);
        // The report prints the size of this list, so it names the pages that really sent their
        // request, which may be fewer than 300.
        if (fd >= 0 && tessavine_test::sendText(fd, open)) pages.push_back(fd);
    }
    Sample stalled = afterFlood;
    // 24 samples half a second apart span 12 seconds, longer than the 10 after which a page is
    // dropped, so the window covers both the build-up and the dropping. Mappings are not followed
    // here, which is why that column stays blank in the report.
    for (int i = 0; i < 24; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Sample now = sample(pid);
        stalled.rssMb = std::max(stalled.rssMb, now.rssMb);
        stalled.threads = std::max(stalled.threads, now.threads);
    }
    // The sockets stay open until the sampling is over; closing them earlier would end the very
    // load being measured.
    for (const int fd : pages) ::close(fd);
    // A fresh post after both phases shows whether the receiver still works, so it has to come
    // before the stop.
    const bool answering = tessavine_test::askFor(ports["sandbox"], head, kDocument) == 200;
    receiver->stop();

    std::printf("attribution-receiver under load (history 10000, live page on)\n");
    std::printf("  %-44s %10s %10s %10s\n", "", "RSS MB", "threads", "maps");
    std::printf("  %-44s %10.1f %10ld %10ld\n", "started", start.rssMb, start.threads, start.maps);
    std::printf("  %-44s %10.1f %10ld %10ld\n", ("peak over " + std::to_string(requests) + " requests").c_str(),
                peak.rssMb, peak.threads, peak.maps);
    std::printf("  %-44s %10.1f %10ld %10ld\n", "after them", afterFlood.rssMb, afterFlood.threads, afterFlood.maps);
    std::printf("  %-44s %10.1f %10ld %10s\n",
                ("peak with " + std::to_string(pages.size()) + " pages that never read").c_str(), stalled.rssMb,
                stalled.threads, "");
    std::printf("  %.0f requests a second, %ld not answered 200\n", static_cast<double>(requests) / seconds,
                failed.load());
    // All three must hold: a peak of exactly 50 MB passes, while a single flood reply other than
    // 200 fails the run, as does the final post. The result becomes the exit status.
    const bool held = peak.rssMb <= kFloodLimitMb && failed.load() == 0 && answering;
    std::printf("  flood within %.0f MB and every request answered: %s\n", kFloodLimitMb, held ? "yes" : "NO");
    return held ? 0 : 1;
}
