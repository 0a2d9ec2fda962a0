// Crash consistency of the backup file: a host process (backup_crash_host)
// queues events, posts some to a loopback receiver and saves, and is killed
// with SIGKILL at a random moment; the next host reads the backup back and,
// now and then, posts what it restored. After every kill:
//
// - the restored events are exactly those of the last completed save (its
//   call had returned), in order, each once; or, when the kill came while a
//   save was under way, exactly those of that save;
// - no restored event had reached the receiver before it was first saved:
//   an event comes back after being posted only when the kill came before
//   the save after the posting had completed (and a later host then posts it
//   again);
// - an event that was never saved reaches the receiver exactly once.
//
// The number of kills is TESSAVINE_CRASH_KILLS (default 100), the random
// seed TESSAVINE_CRASH_SEED (default: a fresh one, printed); scripts/crash-test
// runs a long form.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/loopback/loopback_http_server.h"

namespace {

using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using Ids = std::vector<std::string>;

constexpr auto kStartPatience = std::chrono::seconds(30);
// Kills land up to this long after the host has read its backup: long
// enough for dozens of saves, so kills fall before, during and between them.
constexpr int kMaxKillDelayMs = 25;

unsigned long numberFromEnvironment(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

using Clock = std::chrono::steady_clock;

// The receiver: answers 200 and notes when each event id arrived.
class Receiver {
public:
    Receiver()
        : server_([this](const LoopbackRequest& request) {
              const auto arrived = Clock::now();
              const auto document = nlohmann::json::parse(request.body, nullptr, false);
              const auto id = document.is_object()
                                  ? document.value(nlohmann::json::json_pointer(
                                                       "/body_data/eventData/goal/customAttributes/id"),
                                                   std::string("?"))
                                  : std::string("?");
              std::lock_guard<std::mutex> lock(mutex_);
              received_[id].push_back(arrived);
              return LoopbackResponse{};
          }) {}

    std::uint16_t port() const { return server_.port(); }
    std::map<std::string, std::vector<Clock::time_point>> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Clock::time_point>> received_;
    LoopbackHttpServer server_;  // last: stopped before what its handler uses
};

// One report line of the host: a word, for saves a number (and when it
// began), then ids.
struct Report {
    std::string word;
    unsigned long save = 0;
    Clock::time_point begin;
    Ids ids;
};

Report parse(const std::string& line) {
    Report report;
    std::istringstream words(line);
    words >> report.word;
    if (report.word == "saving" || report.word == "saved") words >> report.save;
    if (report.word == "saving") {
        long long nanoseconds = 0;
        words >> nanoseconds;
        report.begin = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(nanoseconds)));
    }
    for (std::string id; words >> id;) report.ids.push_back(id);
    return report;
}

// The whole lines of text; a last line cut short by the kill is no report.
std::vector<std::string> wholeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string joined(const Ids& ids) {
    std::string text;
    for (const auto& id : ids) text += (text.empty() ? "" : " ") + id;
    return "[" + text + "]";
}

struct Tally {
    unsigned long kills = 0;
    unsigned long releases = 0;          // runs that posted what they restored
    unsigned long beforeRestore = 0;     // killed before the backup had been read
    unsigned long duringSave = 0;        // killed while a save was under way
    unsigned long savingRestored = 0;    // ... and the next host got that save's events
    unsigned long savesCompleted = 0;
    unsigned long eventsRestored = 0;
};

// The events of one save, each with when its line of saves began: the save
// that first wrote it after it was queued; restored and saved again, it
// keeps the time of the save it was restored from.
struct Save {
    Ids ids;
    std::map<std::string, Clock::time_point> firstSaved;
};

// What the backup must hold: the last completed save, and the save under
// way when the host was killed, if any. Before the first save: nothing.
struct Expected {
    Save completed;
    std::optional<Save> underWay;
};

class BackupCrash : public ::testing::Test {
protected:
    ChildSetup host(unsigned long run, bool release, unsigned long seed) const {
        ChildSetup setup;
        setup.arguments = {BACKUP_CRASH_HOST_PATH, folder.path().string(), std::to_string(run),
                           release ? "release" : "hold", std::to_string(seed)};
        setup.environment = {{"http_proxy", "http://127.0.0.1:" + std::to_string(receiver.port())},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt},
                             {"VORA_DEBUG_OUTPUT", "none"}};
        setup.output = tessavine_test::Stream::Pipe;
        setup.errors = tessavine_test::Stream::Inherit;  // sanitizer reports reach the log
        return setup;
    }

    // Checks a "restored" report against what the backup must hold, then
    // makes it the new expectation.
    void checkRestored(const Report& report, unsigned long run) {
        const bool asCompleted = report.ids == expected.completed.ids;
        const bool asUnderWay = expected.underWay && report.ids == expected.underWay->ids;
        EXPECT_TRUE(asCompleted || asUnderWay)
            << "run " << run << " restored " << joined(report.ids) << "\nlast completed save "
            << joined(expected.completed.ids)
            << (expected.underWay ? "\nsave under way " + joined(expected.underWay->ids) : std::string());
        const Save source = asCompleted ? expected.completed : expected.underWay.value_or(Save());
        if (expected.underWay && asUnderWay && !asCompleted) ++tally.savingRestored;

        const auto received = receiver.received();
        for (const auto& id : report.ids) {
            EXPECT_EQ(id.rfind('k', 0), 0u) << "run " << run << " restored " << id << ", an event never held";
            const auto arrivals = received.find(id);
            const auto saved = source.firstSaved.find(id);
            if (arrivals == received.end() || saved == source.firstSaved.end()) continue;
            for (const Clock::time_point arrived : arrivals->second) {
                EXPECT_GE(arrived, saved->second)
                    << "run " << run << " restored " << id << ", which the receiver had got before it was saved";
            }
        }
        tally.eventsRestored += report.ids.size();
        expected = {source, std::nullopt};
        restoredThisRun = source.firstSaved;
    }

    // Follows the host's reports of one run up to its kill.
    void follow(const std::vector<std::string>& lines, bool restoreRead, unsigned long run) {
        unsigned long lastSave = 0;
        for (const std::string& line : lines) {
            const Report report = parse(line);
            if (report.word == "restored") {
                ASSERT_FALSE(restoreRead) << "run " << run << ": a second restored line";
                restoreRead = true;
                checkRestored(report, run);
            } else if (report.word == "saving") {
                ASSERT_TRUE(restoreRead && !expected.underWay && report.save == lastSave + 1) << line;
                Save save{report.ids, {}};
                for (const auto& id : report.ids) {
                    const auto restored = restoredThisRun.find(id);
                    save.firstSaved[id] = restored != restoredThisRun.end() ? restored->second : report.begin;
                }
                expected.underWay = save;
            } else if (report.word == "saved") {
                ASSERT_TRUE(expected.underWay && report.save == lastSave + 1) << line;
                expected = {*expected.underWay, std::nullopt};
                lastSave = report.save;
                ++tally.savesCompleted;
            } else {
                FAIL() << "run " << run << ": unexpected report " << line;
            }
        }
        if (!restoreRead) ++tally.beforeRestore;
        if (expected.underWay) ++tally.duringSave;
    }

    tessavine_test::TempDir folder;
    Receiver receiver;
    Expected expected;  // no file yet: nothing to restore
    std::map<std::string, Clock::time_point> restoredThisRun;
    Tally tally;
};

TEST_F(BackupCrash, AfterEachKillTheLastCompletedSaveComesBackOnceAndNothingPosted) {
    const unsigned long kills = numberFromEnvironment("TESSAVINE_CRASH_KILLS", 100);
    const unsigned long seed = numberFromEnvironment("TESSAVINE_CRASH_SEED", std::random_device()());
    SCOPED_TRACE("TESSAVINE_CRASH_SEED=" + std::to_string(seed));
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    std::chrono::milliseconds startup(5);  // how long a host takes to read its backup, as seen so far

    // One more host than kills: the last one only reads the backup back.
    for (unsigned long run = 0; run <= kills; ++run) {
        const bool release = random() % 5 == 0;
        tally.releases += release && run < kills;
        ChildProcess child(host(run, release, random()));
        std::string output;
        bool restoreRead = false;
        restoredThisRun.clear();
        const bool last = run == kills;
        if (!last && random() % 8 == 0) {
            // Now and then the kill comes while the host is still starting
            // and reading (and perhaps repairing) the backup.
            output = child.readFor(std::chrono::milliseconds(random() % (startup.count() + 1)));
        } else {
            const auto started = std::chrono::steady_clock::now();
            const std::optional<std::string> line = child.readLineFor(kStartPatience);
            ASSERT_TRUE(line) << "run " << run << ": the host did not report what it restored";
            startup = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            started);
            follow({*line}, false, run);
            if (HasFatalFailure()) return;
            restoreRead = true;
            if (!last) output = child.readFor(std::chrono::milliseconds(random() % (kMaxKillDelayMs + 1)));
        }
        ASSERT_FALSE(child.outputEnded()) << "run " << run << ": the host ended before it was killed";
        child.kill();
        if (last) break;
        ++tally.kills;
        output += child.readAll();
        follow(wholeLines(output), restoreRead, run);
        if (HasFatalFailure()) return;
    }

    unsigned long posted = 0;
    unsigned long postedAgain = 0;
    for (const auto& [id, arrivals] : receiver.received()) {
        ++posted;
        if (id.rfind('s', 0) == 0) {
            EXPECT_EQ(arrivals.size(), 1u) << "the receiver got " << id << ", never saved, " << arrivals.size()
                                           << " times";
        } else {
            EXPECT_EQ(id.rfind('k', 0), 0u) << "the receiver got an event without an id: " << id;
            postedAgain += arrivals.size() - 1;
        }
    }
    // Not vacuous: held events went through saves and restores, others were posted.
    EXPECT_GT(tally.savesCompleted, 0u);
    EXPECT_GT(tally.eventsRestored, 0u);
    EXPECT_GT(posted, 0u);
    std::cout << "crash test (TESSAVINE_CRASH_SEED=" << seed << "): " << tally.kills << " kills ("
              << tally.releases << " in runs posting what they restored), " << tally.beforeRestore
              << " before the backup was read, " << tally.duringSave << " during a save ("
              << tally.savingRestored << " of them restored that save, the rest the one before); "
              << tally.savesCompleted << " saves completed, " << tally.eventsRestored << " events restored, "
              << posted << " events posted, " << postedAgain
              << " posted again (killed after posting, before the next save)" << std::endl;
}

}  // namespace
