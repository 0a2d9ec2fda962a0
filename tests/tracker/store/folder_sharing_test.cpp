// Processes sharing a folder: a running process's log is never adopted, and
// the log of one that was killed is adopted by exactly one process, so no
// event is restored twice. The other processes are event_store_peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_detection.h"
#include "tests/tracker/store/store_test_support.h"
#include "tracker/store/event_store.h"

namespace {

namespace fs = std::filesystem;
using namespace tessavine_test::store;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using tessavine_test::Stream;

std::chrono::milliseconds patience() {
    return tessavine_test::runningUnderWine() ? std::chrono::seconds(120) : std::chrono::seconds(60);
}

// A peer on `folder`, started with `keep` kept; ready once constructed.
class Peer {
public:
    Peer(const fs::path& folder, const Names& keep) : process_(setup(folder, keep)) {}

    // Reads up to "ready": what it restored, and its log.
    bool waitReady() {
        for (;;) {
            std::optional<std::string> line = process_.readLineFor(patience());
            if (!line) return false;
            if (!line->empty() && line->back() == '\r') line->pop_back();
            if (line->rfind("restored ", 0) == 0) {
                restored.push_back(line->substr(9));
            } else if (line->rfind("ready ", 0) == 0) {
                logPath = fs::u8path(line->substr(6));
                return true;
            }
        }
    }
    void kill() { process_.kill(); }
    void askToClose() { process_.writeInput("close\n"); }
    bool closed() {
        const std::optional<std::string> line = process_.readLineFor(patience());
        return line && line->rfind("closed", 0) == 0 && process_.wait(patience()) == 0;
    }

    Names restored;
    fs::path logPath;

private:
    static ChildSetup setup(const fs::path& folder, const Names& keep) {
        ChildSetup setup;
        setup.arguments = {EVENT_STORE_PEER_PATH, folder.u8string()};
        setup.arguments.insert(setup.arguments.end(), keep.begin(), keep.end());
        setup.input = Stream::Pipe;
        setup.output = Stream::Pipe;
        setup.errors = Stream::Inherit;
        return setup;
    }

    ChildProcess process_;
};

std::map<std::string, int> counted(const std::vector<Names>& lists) {
    std::map<std::string, int> counts;
    for (const Names& names : lists) {
        for (const std::string& name : names) ++counts[name];
    }
    return counts;
}

TEST(FolderSharing, ARunningProcessesLogIsLeftAloneAndAKilledOnesIsAdoptedExactlyOnce) {
    tessavine_test::TempDir dir;
    Peer first(dir.path(), {"p1", "p2", "p3"});
    ASSERT_TRUE(first.waitReady());
    ASSERT_TRUE(fs::exists(first.logPath));

    // This process opens the folder while the peer runs: the peer's events
    // are not its to restore.
    {
        OpenStore open(dir.path());
        EXPECT_EQ(open.sink.names(), Names{});
        keep(*open.store, "mine");
    }
    EXPECT_TRUE(fs::exists(first.logPath));

    // Once it is killed, two processes start at once: each event comes back
    // in exactly one of them, as does what this process folded at its close.
    first.kill();
    Peer second(dir.path(), {});
    Peer third(dir.path(), {});
    ASSERT_TRUE(second.waitReady());
    ASSERT_TRUE(third.waitReady());
    const std::map<std::string, int> expected = {{"mine", 1}, {"p1", 1}, {"p2", 1}, {"p3", 1}};
    EXPECT_EQ(counted({second.restored, third.restored}), expected);
    EXPECT_FALSE(fs::exists(first.logPath));

    // Both close at once: one folds into the plain file the other left (or
    // waits for it), and a later start finds every event once.
    second.askToClose();
    third.askToClose();
    ASSERT_TRUE(second.closed());
    ASSERT_TRUE(third.closed());
    EXPECT_EQ(namesIn(dir.path()), Names{"TessavineSendEventBackup"});
    EXPECT_EQ(counted({restoredByANewStore(dir.path())}), expected);
}

// A process killed right after a removal reached its log does not bring
// that event back.
TEST(FolderSharing, WhatAKilledProcessRemovedDoesNotComeBack) {
    tessavine_test::TempDir dir;
    {
        Peer peer(dir.path(), {"kept"});
        ASSERT_TRUE(peer.waitReady());
        peer.kill();
    }
    // The killed log, replayed here, then the remove written at once.
    OpenStore open(dir.path());
    ASSERT_EQ(open.sink.names(), Names{"kept"});
    open.store->remove(open.sink.events()[0]->storeId);
    const fs::path own = open.store->logPath();
    // The removal is on disk before anything else happens: a copy of the
    // log taken now (as a kill would leave it) holds nothing.
    tessavine_test::TempDir copy;
    fs::copy_file(own, copy.path() / own.filename());
    EXPECT_EQ(restoredByANewStore(copy.path()), Names{});
}

}  // namespace
