// The store's plain file of 10,000 queued events, through the event store
// itself. Save is the fold at close (the log's events written as the plain
// file), judged against the least a durable write of the same bytes costs:
// one write, then flushing the file and its folder to the device. Load is the
// first restore (the plain file read, its events written to the store's log
// and flushed, the file removed), judged against nlohmann-json parsing the
// same file. Restore time is judged against itself: 40,000 events against
// four times 10,000.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/event_texts.h"
#include "bench/figure_table.h"
#include "bench/sample_stats.h"
#include "bench/tracker_context.h"
#include "core/json_value.h"
#include "tests/support/temp_dir.h"
#include "tracker/store/backup_entry.h"
#include "tracker/store/event_store.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"

namespace tessavine_bench {
namespace {

using VORA::Core::JsonValue;
using VORA::Tracker::EventRef;
using VORA::Tracker::EventStore;
using VORA::Tracker::QueuedEvent;

// Also the number of events a load must restore for its figure to count.
constexpr unsigned kEvents = 10000;
// Pairs of timings, ours and baseline, taken inside the single benchmark iteration.
constexpr int kSamples = 15;

// Counts what the store restores.
struct CountingSink : EventStore::Sink {
    std::mutex mutex;
    std::size_t restored = 0;
    void restore(std::vector<EventRef>&& events) override {
        std::lock_guard<std::mutex> lock(mutex);
        restored += events.size();
    }
};

// Events made from the typical "SendEvent" command.
std::vector<QueuedEvent> typicalEvents(unsigned count = kEvents) {
    std::vector<QueuedEvent> events;
    for (unsigned i = 0; i < count; ++i) {
        const JsonValue body = JsonValue::parse(sendEventCommand(i)).at("body");
        QueuedEvent event;
        event.timestamp = VORA::Tracker::nowMilliseconds();
        event.eventName = body.at("eventName").asString();
        event.customAttributes = body.at("customAttributes").dumpElement();
        event.extraGoalAttributes = body.at("moduleSpecificAttributes").dumpElement();
        event.backupSize = VORA::Tracker::backupEntrySize(event);
        events.push_back(std::move(event));
    }
    return events;
}

// A store of `folder` that has read the folder and keeps `events` in its log.
std::shared_ptr<EventStore> storeKeeping(const std::filesystem::path& folder, CountingSink& sink,
                                         const std::shared_ptr<VORA::Tracker::SharedContext>& context,
                                         const std::vector<QueuedEvent>& events) {
    auto store = EventStore::forFolder(folder);
    store->attach(&sink, context);
    store->waitForFirstRestore();
    for (const QueuedEvent& event : events) {
        QueuedEvent kept = event;
        kept.storeId = store->nextId();
        store->keep(std::make_shared<const QueuedEvent>(std::move(kept)));
    }
    store->flush();
    return store;
}

std::string readAll(const std::filesystem::path& path) {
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

void backup_save(benchmark::State& state) {
    tessavine_test::TempDir folder;
    const auto context = benchContext();
    const std::vector<QueuedEvent> events = typicalEvents();
    const std::filesystem::path plain = folder.path() / EventStore::kFileName;
    const std::string copy = (folder.path() / "baseline-copy").string();

    Samples ours;
    Samples baseline;
    bool written = true;
    std::string bytes;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            auto oursSave = [&] {
                std::filesystem::remove(plain);
                CountingSink sink;
                auto store = storeKeeping(folder.path(), sink, context, events);
                store->detach(&sink);
                // The last holder lets go: the log is folded into the plain file.
                ours.add(timeNs([&] { store.reset(); }));
                bytes = readAll(plain);
                written = written && !bytes.empty();
            };
            auto baselineWrite = [&] {
                baseline.add(timeNs([&] { written = writeDurably(copy, folder.path().string(), bytes) && written; }));
            };
            if (i % 2 == 0) {
                oursSave();
                baselineWrite();
            } else {
                baselineWrite();
                oursSave();
            }
        }
        state.SetIterationTime(ours.sum() / 1e9);
    }
    if (!written) {
        state.SkipWithError("the plain file was not written");
        return;
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    reportRatio(state, ours.median(), baseline.median());
}
BENCHMARK(backup_save)->Iterations(1)->UseManualTime();

void backup_load(benchmark::State& state) {
    tessavine_test::TempDir folder;
    const auto context = benchContext();
    const std::filesystem::path plain = folder.path() / EventStore::kFileName;
    {
        CountingSink sink;
        auto store = storeKeeping(folder.path(), sink, context, typicalEvents());
        store->detach(&sink);
    }

    Samples ours;
    Samples baseline;
    bool restored = true;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            auto oursLoad = [&] {
                CountingSink sink;
                auto store = EventStore::forFolder(folder.path());
                ours.add(timeNs([&] {
                    store->attach(&sink, context);
                    store->waitForFirstRestore();
                }));
                restored = restored && sink.restored == kEvents;
                store->detach(&sink);
                store.reset();  // folded back into the plain file for the next sample
            };
            auto baselineParse = [&] {
                nlohmann::json parsed;
                baseline.add(timeNs([&] { parsed = nlohmann::json::parse(readAll(plain)); }));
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

// The first restore of a plain file of 40,000 events against four times that
// of 10,000: the time grows with the file, no faster. Samples alternate.
void restore_linear(benchmark::State& state) {
    constexpr unsigned kSmall = 10000;
    constexpr unsigned kLarge = 40000;
    constexpr int kLinearSamples = 9;
    const auto context = benchContext();
    tessavine_test::TempDir smallFolder;
    tessavine_test::TempDir largeFolder;
    for (const auto& [folder, count] : {std::pair{smallFolder.path(), kSmall}, std::pair{largeFolder.path(), kLarge}}) {
        CountingSink sink;
        auto store = storeKeeping(folder, sink, context, typicalEvents(count));
        store->detach(&sink);
    }

    Samples small;
    Samples large;
    bool restored = true;
    auto load = [&](const std::filesystem::path& folder, unsigned count, Samples& samples) {
        CountingSink sink;
        auto store = EventStore::forFolder(folder);
        samples.add(timeNs([&] {
            store->attach(&sink, context);
            store->waitForFirstRestore();
        }));
        restored = restored && sink.restored == count;
        store->detach(&sink);
        store.reset();  // folded back into the plain file for the next sample
    };
    for (auto _ : state) {
        for (int i = 0; i < kLinearSamples; ++i) {
            if (i % 2 == 0) {
                load(smallFolder.path(), kSmall, small);
                load(largeFolder.path(), kLarge, large);
            } else {
                load(largeFolder.path(), kLarge, large);
                load(smallFolder.path(), kSmall, small);
            }
        }
        state.SetIterationTime((small.sum() + large.sum()) / 1e9);
    }
    if (!restored) {
        state.SkipWithError("not every event was restored");
        return;
    }
    state.counters["small_ns"] = small.median();
    reportRatio(state, large.median(), 4 * small.median());
}
BENCHMARK(restore_linear)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tessavine_bench
