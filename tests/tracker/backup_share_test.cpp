// Hosts that share one backup folder (two instances of a game, a launcher
// and its game), each its own process: whether they start together, end
// together or come and go in turn, or one is killed, every event reaches the
// receiver exactly once, and a host that ran alone leaves the plain file
// alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "tests/tracker/id_receiver.h"
#include "tools/loopback/loopback_http_server.h"

namespace {

namespace fs = std::filesystem;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);

class BackupShare : public ::testing::Test {
protected:
    // Started; returns once it has read its backup and queued its events.
    std::unique_ptr<ChildProcess> start(const std::string& name, const char* mode, int count) {
        ChildSetup setup;
        setup.arguments = {BACKUP_SHARE_HOST_PATH, folder.path().string(), mode, name, std::to_string(count)};
        setup.environment = {{"http_proxy", "http://127.0.0.1:" + std::to_string(receiver.port())},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt},
                             {"VORA_DEBUG_OUTPUT", "none"}};
        setup.input = tessavine_test::Stream::Pipe;
        setup.output = tessavine_test::Stream::Pipe;
        setup.errors = tessavine_test::Stream::Inherit;
        auto host = std::make_unique<ChildProcess>(setup);
        for (int i = 0; i < count; ++i) queued.insert(name + "-" + std::to_string(i));
        return host;
    }
    // The host's next line, without the carriage return Windows' text mode
    // adds.
    static std::optional<std::string> nextLine(ChildProcess& host) {
        std::optional<std::string> line =
            host.readLineFor(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        if (line && !line->empty() && line->back() == '\r') line->pop_back();
        return line;
    }
    static void awaitReady(ChildProcess& host) { EXPECT_EQ(nextLine(host), std::optional<std::string>("ready")); }
    // Unloads them all at once: each is told before any is waited for.
    static void end(const std::vector<ChildProcess*>& hosts) {
        for (ChildProcess* host : hosts) host->writeInput("end\n");
        for (ChildProcess* host : hosts) {
            EXPECT_EQ(nextLine(*host), std::optional<std::string>("ended"));
            EXPECT_EQ(host->wait(), 0);
        }
    }
    // What the folder holds of the backup's files.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path())) names.insert(entry.path().filename().string());
        return names;
    }

    // A last host sends what is left; every event queued by any host must
    // have arrived exactly once, and nothing is left in the folder.
    void expectEveryEventOnce() {
        auto last = start("last", "send", 0);
        awaitReady(*last);
        const auto deadline = Clock::now() + kPatience;
        while (receiver.arrivals().size() < queued.size() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        end({last.get()});
        const auto arrivals = receiver.arrivals();
        for (const std::string& id : queued) {
            const auto found = arrivals.find(id);
            EXPECT_EQ(found == arrivals.end() ? 0 : found->second, 1) << id;
        }
        EXPECT_EQ(arrivals.size(), queued.size()) << "an event nobody queued arrived";
        EXPECT_EQ(files(), std::set<std::string>()) << "the folder should be empty once everything is sent";
    }

    tessavine_test::TempDir folder;
    tessavine_test::IdReceiver receiver;
    std::set<std::string> queued;
};

// A refusal erases what hosts that have gone left (the plain file), but a
// running host's log is its own: it stays, and that host keeps its events
// until it learns of the choice.
TEST_F(BackupShare, ARefusalErasesWhatGoneHostsLeftAndLeavesARunningHostsLog) {
    auto live = start("live", "hold", 3);
    awaitReady(*live);
    auto gone = start("gone", "hold", 4);
    awaitReady(*gone);
    end({gone.get()});
    const std::set<std::string> withLiveLog = files();
    ASSERT_EQ(withLiveLog.size(), 2u);
    ASSERT_EQ(withLiveLog.count("TessavineSendEventBackup"), 1u);

    auto deny = start("deny", "deny", 0);
    EXPECT_EQ(nextLine(*deny), std::optional<std::string>("erased 4"));
    awaitReady(*deny);
    end({deny.get()});
    std::set<std::string> liveLog = withLiveLog;
    liveLog.erase("TessavineSendEventBackup");
    EXPECT_EQ(files(), liveLog) << "the plain file is erased, the running host's log stays";

    end({live.get()});
    const std::string saved = tessavine_test::readFile(folder.path() / "TessavineSendEventBackup");
    EXPECT_EQ(saved.find("gone-"), std::string::npos) << saved;
    for (int i = 0; i < 3; ++i) EXPECT_NE(saved.find("live-" + std::to_string(i)), std::string::npos) << saved;
    for (int i = 0; i < 4; ++i) queued.erase("gone-" + std::to_string(i));
    expectEveryEventOnce();
}

TEST_F(BackupShare, ALoneHostLeavesThePlainFileAlone) {
    auto a = start("a", "hold", 5);
    awaitReady(*a);
    end({a.get()});
    EXPECT_EQ(files(), std::set<std::string>{"TessavineSendEventBackup"});
    const std::string saved = tessavine_test::readFile(folder.path() / "TessavineSendEventBackup");
    EXPECT_EQ(saved.find("generation"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("deferred"), std::string::npos) << saved;
    expectEveryEventOnce();
}

TEST_F(BackupShare, HostsStartingTogetherRestoreEachSavedEventOnce) {
    auto seed = start("saved", "hold", 20);
    awaitReady(*seed);
    end({seed.get()});
    auto a = start("a", "send", 5);
    auto b = start("b", "send", 5);
    awaitReady(*a);
    awaitReady(*b);
    end({a.get(), b.get()});
    expectEveryEventOnce();
}

TEST_F(BackupShare, HostsEndingTogetherLoseNothing) {
    auto a = start("a", "hold", 10);
    auto b = start("b", "hold", 10);
    awaitReady(*a);
    awaitReady(*b);
    end({a.get(), b.get()});
    expectEveryEventOnce();
}

TEST_F(BackupShare, HostsComingAndGoingInTurnKeepEachOthersEvents) {
    auto a = start("a", "hold", 10);
    awaitReady(*a);
    auto b = start("b", "hold", 10);
    awaitReady(*b);
    // While they run, each keeps its events in a log of its own.
    const auto logs = [this] {
        std::size_t n = 0;
        for (const std::string& name : files()) n += name.size() == sizeof("TessavineSendEventBackup.") - 1 + 16;
        return n;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (logs() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logs(), 2u) << ::testing::PrintToString(files());
    end({a.get()});
    auto c = start("c", "hold", 10);
    awaitReady(*c);
    end({b.get()});
    end({c.get()});
    // The last to go merged everything back into the one file.
    EXPECT_EQ(files(), std::set<std::string>{"TessavineSendEventBackup"});
    expectEveryEventOnce();
}

// A kill -9 loses nothing queued a moment before it: the log has it.
TEST_F(BackupShare, AKilledHostLosesNothingQueuedSecondsBefore) {
    auto a = start("a", "hold", 10);
    auto b = start("b", "hold", 10);
    awaitReady(*a);
    awaitReady(*b);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    a->kill();
    b->kill();
    expectEveryEventOnce();
}

}  // namespace
