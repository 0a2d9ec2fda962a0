// Crash consistency of the store: host processes (backup_crash_host) queue
// events at a random pace and post them to a loopback receiver that answers
// each after 50 ms; each host is killed with SIGKILL at a random moment, and
// the next ones restore what it left. At the end a last host sends whatever
// is left and unloads. Then, for every event a host reported queued:
//
// - it arrived, unless it was queued just before its host's kill (an
//   addition reaches the log off the host's thread, within moments);
// - it arrived once, unless each other arrival was answered just before the
//   kill of the host that sent it, or read after it (the removal is written
//   right after the answer has been read);
// - and the folder is empty once the last host has gone.
//
// Each host posts to a receiver of its own, so that every arrival is known by
// its sender: a request a host wrote just before its kill can be read by the
// receiver only after it, and by the clock alone would pass for one sent by
// whichever host was killed next, or by the last host if none was.
//
// "Just before" is measured in moments: the losses and repeats are printed
// by their age at the kill, and the test fails for one older than a second,
// which even a loaded machine does not excuse (the flush to the device holds
// up no write, so neither waits for a slow device). The number of kills is
// TESSAVINE_CRASH_KILLS (default 60), the random seed TESSAVINE_CRASH_SEED
// (default: a fresh one, printed); scripts/crash-test runs a long form.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tracker/id_receiver.h"
#include "tools/loopback/loopback_http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;

constexpr auto kAnswerDelay = std::chrono::milliseconds(50);
constexpr auto kPatience = std::chrono::seconds(60);

unsigned long numberFromEnvironment(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

std::vector<std::string> wholeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Losses or repeats by their age at the kill.
struct ByAge {
    static constexpr std::chrono::milliseconds kBounds[] = {std::chrono::milliseconds(50),
                                                            std::chrono::milliseconds(200),
                                                            std::chrono::milliseconds(1000)};
    // Under 50 ms, 50-200 ms, 200 ms-1 s, older. A record reaches the OS
    // within moments of what it tells (a loaded machine can stretch those to
    // some hundred milliseconds), so what is older than a second fails.
    unsigned long counts[4] = {0, 0, 0, 0};
    std::vector<std::string> examples;  // older than a second
    Clock::duration oldest = Clock::duration::zero();

    void add(Clock::duration age, const std::string& id) {
        oldest = std::max(oldest, age);
        std::size_t bucket = 0;
        while (bucket < 3 && age >= kBounds[bucket]) ++bucket;
        ++counts[bucket];
        if (bucket == 3 && examples.size() < 5) examples.push_back(id);
    }
    std::string shown() const {
        return std::to_string(counts[0]) + " under 50 ms, " + std::to_string(counts[1]) + " 50-200 ms, " +
               std::to_string(counts[2]) + " 200 ms-1 s, " + std::to_string(counts[3]) + " older (the oldest: " +
               (oldest == Clock::duration::max()
                    ? std::string("never killed")
                    : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(oldest).count()) + " ms") +
               ")";
    }
};

class BackupCrash : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> host(unsigned long run, const char* mode) {
        auto& receiver = receivers[run];
        receiver = std::make_unique<tessavine_test::IdReceiver>(kAnswerDelay);
        ChildSetup setup;
        setup.arguments = {BACKUP_CRASH_HOST_PATH, folder.path().string(), std::to_string(run),
                           std::to_string(random()), mode};
        setup.environment = {{"http_proxy", "http://127.0.0.1:" + std::to_string(receiver->port())},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt},
                             {"VORA_DEBUG_OUTPUT", "none"}};
        setup.output = tessavine_test::Stream::Pipe;
        setup.errors = tessavine_test::Stream::Inherit;  // sanitizer reports reach the log
        return std::make_unique<ChildProcess>(setup);
    }

    void noteQueued(const std::string& line) {
        std::istringstream words(line);
        std::string word, id;
        long long nanoseconds = 0;
        words >> word >> id >> nanoseconds;
        ASSERT_EQ(word, "q") << line;
        queuedAt[id] = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
    }

    // Kills the host once it has queued something and then run a while more.
    void killLater(ChildProcess& child, unsigned long run) {
        const auto first = child.readLineFor(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        ASSERT_TRUE(first) << "run " << run << " queued nothing";
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
        const Clock::time_point killedAt = Clock::now();
        child.kill();
        kills[run] = killedAt;
        noteQueued(*first);
        for (const std::string& line : wholeLines(child.readAll())) noteQueued(line);
        const std::string prefix = std::to_string(run) + "-";
        for (auto it = queuedAt.lower_bound(prefix); it != queuedAt.end() && it->first.rfind(prefix, 0) == 0; ++it) {
            killAt[it->first] = killedAt;
        }
    }

    // A last host sends what is left; then every event is checked.
    void drainAndCheck() {
        auto last = host(999999, "drain");
        auto line = last->readLineFor(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        if (line && !line->empty() && line->back() == '\r') line->pop_back();  // Windows' text mode
        EXPECT_EQ(line.value_or(""), "drained");
        EXPECT_EQ(last->wait(), 0);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << "left in the folder: " << ::testing::PrintToString(left);

        // Each id's arrivals, with the run that sent each.
        std::map<std::string, std::vector<std::pair<Clock::time_point, unsigned long>>> received;
        for (const auto& [run, receiver] : receivers) {
            for (const auto& [id, times] : receiver->received()) {
                for (const Clock::time_point time : times) received[id].emplace_back(time, run);
            }
        }
        ByAge lost;      // by the age of the event at its host's kill
        ByAge repeated;  // by the age of the answer at the kill of the host that sent it
        for (const auto& [id, queued] : queuedAt) {
            const auto arrivals = received.find(id);
            if (arrivals == received.end()) {
                lost.add(killAt[id] - queued, id);
                continue;
            }
            // How long each sender lived on after its answer (the last host
            // is never killed); one read after the kill had none. The send
            // whose answer was seen longest is the delivery, any other a
            // repeat: two of those were sent again with the answer in hand.
            std::vector<Clock::duration> ages;
            for (const auto& [arrived, sender] : arrivals->second) {
                const auto kill = kills.find(sender);
                const Clock::time_point answered = arrived + kAnswerDelay;
                ages.push_back(kill == kills.end() ? Clock::duration::max()
                                                   : kill->second - std::min(answered, kill->second));
            }
            std::sort(ages.begin(), ages.end());
            ages.pop_back();
            for (const Clock::duration age : ages) repeated.add(age, id);
        }
        for (const auto& [id, times] : received) {
            EXPECT_TRUE(queuedAt.count(id)) << "an event nobody queued arrived: " << id;
        }
        std::cout << queuedAt.size() << " events queued over " << kills.size() << " kills, answers after "
                  << kAnswerDelay.count() << " ms\n  lost, by age at the kill: " << lost.shown()
                  << "\n  sent again, by the age of the answer at the kill: " << repeated.shown() << std::endl;
        EXPECT_EQ(lost.counts[3], 0u) << ::testing::PrintToString(lost.examples);
        EXPECT_EQ(repeated.counts[3], 0u) << ::testing::PrintToString(repeated.examples);
    }

    void SetUp() override {
        const unsigned long seed = numberFromEnvironment("TESSAVINE_CRASH_SEED", std::random_device()());
        std::cout << "TESSAVINE_CRASH_SEED=" << seed << std::endl;
        random.seed(static_cast<std::mt19937::result_type>(seed));
    }

    tessavine_test::TempDir folder;
    // Each host's, by its run; made before the host, gone after it.
    std::map<unsigned long, std::unique_ptr<tessavine_test::IdReceiver>> receivers;
    std::mt19937 random;
    std::map<std::string, Clock::time_point> queuedAt;
    std::map<std::string, Clock::time_point> killAt;
    std::map<unsigned long, Clock::time_point> kills;  // by run
};

TEST_F(BackupCrash, AKilledHostNeitherLosesNorRepeatsWhatItHadSeenThrough) {
    const unsigned long runs = numberFromEnvironment("TESSAVINE_CRASH_KILLS", 60);
    for (unsigned long run = 0; run < runs && !HasFatalFailure(); ++run) {
        auto child = host(run, "send");
        killLater(*child, run);
    }
    drainAndCheck();
}

// Two to four hosts share the folder at a time; each adopts what the killed
// ones left.
TEST_F(BackupCrash, HostsSharingAFolderSendEveryEventOnceThroughKillsAndRestarts) {
    const unsigned long rounds = numberFromEnvironment("TESSAVINE_CRASH_KILLS", 60) / 3;
    unsigned long run = 0;
    for (unsigned long round = 0; round < rounds && !HasFatalFailure(); ++round) {
        std::vector<std::pair<unsigned long, std::unique_ptr<ChildProcess>>> hosts;
        const unsigned count = 2 + random() % 3;
        for (unsigned i = 0; i < count; ++i) {
            hosts.emplace_back(run, host(run, "send"));
            ++run;
        }
        // Killed one after another, in a random order.
        std::shuffle(hosts.begin(), hosts.end(), random);
        for (auto& [number, child] : hosts) killLater(*child, number);
    }
    drainAndCheck();
}

}  // namespace
