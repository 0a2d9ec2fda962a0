// Backup save and load of 10,000 queued events, through the queue and the
// backup file themselves. Save is judged against the least a durable save of
// the same bytes costs: one write, then flushing the file and its folder to
// the device. Load is judged against nlohmann-json parsing the same file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench/event_texts.h"
#include "bench/figure_table.h"
#include "bench/sample_stats.h"
#include "bench/tracker_context.h"
#include "core/json_value.h"
#include "tests/support/temp_dir.h"
#include "tracker/backup_file.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"

namespace tessavine_bench {
namespace {

using VORA::Core::JsonValue;
using VORA::Tracker::BackupFile;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineAtomicQueue;

// Also the number of events a load must restore for its figure to count.
constexpr unsigned kEvents = 10000;
// Pairs of timings, ours and baseline, taken inside the single benchmark iteration.
constexpr int kSamples = 15;

// 10,000 held events made from the typical "SendEvent" command.
std::shared_ptr<TessavineAtomicQueue> filledQueue(const std::shared_ptr<SharedContext>& context) {
    auto queue = std::make_shared<TessavineAtomicQueue>(context);
    queue->setScope(VORA::Tracker::ALL);
    for (unsigned i = 0; i < kEvents; ++i) {
        const JsonValue body = JsonValue::parse(sendEventCommand(i)).at("body");
        QueuedEvent event;
        event.timestamp = VORA::Tracker::nowMilliseconds();
        event.eventName = body.at("eventName").asString();
        event.customAttributes = body.at("customAttributes").dumpElement();
        event.extraGoalAttributes = body.at("moduleSpecificAttributes").dumpElement();
        queue->push(std::move(event), false, {});
    }
    return queue;
}

// A file that cannot be opened gives an empty text, which backup_save takes as a failed write.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One write call, then the file and its folder flushed to the device.
bool writeDurably(const std::string& path, const std::string& folder, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure and is not continued, so the baseline stays at one write
    // call.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    // close stands on the left so that the descriptor is given back even when `ok` is already
    // false.
    ok = ::close(fd) == 0 && ok;
    // Flushing the file alone does not make its entry in the folder durable, so the folder is
    // opened and flushed as well.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0 && ok;
    ::close(dir);
    return ok;
}

// Saves once untimed and reads the file back: those bytes are what the baseline writes, so both
// sides put down the same content. The timed saves and writes then take turns.
void backup_save(benchmark::State& state) {
    tessavine_test::TempDir folder;
    const auto context = benchContext();
    const auto queue = filledQueue(context);
    BackupFile backup(folder.path());
    backup.load(queue, false, {});  // fixes the path; there is no file yet
    backup.saveFinal(queue);
    const std::string bytes = readAll(backup.path());
    // In the same folder as the backup, so both sides write to the same file system.
    const std::string copy = (folder.path() / "baseline-copy").string();
    if (bytes.empty() || queue->dirty()) {
        state.SkipWithError("the backup file was not written");
        return;
    }

    Samples ours;
    Samples baseline;
    bool written = true;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            auto oursSave = [&] {
                // Set before every timed save, so that a clear flag afterwards shows that this
                // very save went through.
                queue->dirty() = true;
                // The whole file rewritten, as at unload or once the journal
                // has outgrown the file.
                ours.add(timeNs([&] { backup.saveFinal(queue); }));
                written = written && !queue->dirty();
            };
            auto baselineWrite = [&] {
                // The call comes before `&& written`, so the write still runs, and is timed, after
                // an earlier failure.
                baseline.add(timeNs([&] { written = writeDurably(copy, folder.path().string(), bytes) && written; }));
            };
            // Taking turns at going first keeps either side from always profiting from what the
            // other left warm: even samples start with ours, odd ones with the baseline.
            if (i % 2 == 0) {
                oursSave();
                baselineWrite();
            } else {
                baselineWrite();
                oursSave();
            }
        }
        // Nanoseconds to the seconds the library expects: 15 saves of 4 ms sum to 60,000,000 and
        // give 0.06. The baseline's time is left out.
        state.SetIterationTime(ours.sum() / 1e9);
    }
    if (!written) {
        state.SkipWithError("a write failed");
        return;
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    reportRatio(state, ours.median(), baseline.median());
}
// One iteration is enough because the body repeats the work itself; manual time makes the library
// report what SetIterationTime was given.
BENCHMARK(backup_save)->Iterations(1)->UseManualTime();

// Writes the file in an inner scope, so that the queue and the BackupFile that made it are gone
// before the first load; only the path is kept.
void backup_load(benchmark::State& state) {
    tessavine_test::TempDir folder;
    const auto context = benchContext();
    std::string path;
    {
        const auto queue = filledQueue(context);
        BackupFile backup(folder.path());
        backup.load(queue, false, {});
        backup.saveFinal(queue);
        path = backup.path();
    }

    Samples ours;
    Samples baseline;
    bool restored = true;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            auto oursLoad = [&] {
                // Each sample loads into a new, empty queue through a new BackupFile, both built
                // outside the timed call.
                auto queue = std::make_shared<TessavineAtomicQueue>(context);
                queue->setScope(VORA::Tracker::ALL);
                BackupFile backup(folder.path());
                ours.add(timeNs([&] { backup.load(queue, false, {}); }));
                // A load that drops or repeats events would make the time meaningless, so the
                // count must be exactly kEvents each time.
                restored = restored && queue->deferredSize() == kEvents;
            };
            auto baselineParse = [&] {
                // Declared outside the timed call, so that freeing the parsed tree is not
                // measured; reading the file is.
                nlohmann::json parsed;
                baseline.add(timeNs([&] { parsed = nlohmann::json::parse(readAll(path)); }));
            };
            if (i % 2 == 0) {
                oursLoad();
                baselineParse();
            } else {
                baselineParse();
                oursLoad();
            }
        }
        state.SetIterationTime(ours.sum() / 1e9);
    }
    if (!restored) {
        state.SkipWithError("not every event was restored");
        return;
    }
    reportRatio(state, ours.median(), baseline.median());
}
BENCHMARK(backup_load)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tessavine_bench
