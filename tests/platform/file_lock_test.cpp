// Lock files shared by processes: exclusion between processes and between
// opens of one process, the end of a lock with its holder however it ends,
// refusal of what is not a regular file, and removal while others wait.
// The other process is file_lock_peer.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/platform/holder_end.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_detection.h"

namespace {

namespace fs = std::filesystem;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using tessavine_test::Stream;
using tessavine_test::TempDir;
using VORA::Platform::LockFile;

// Under Wine each process start and each wait for another process is slow.
std::chrono::milliseconds patience() {
    return tessavine_test::runningUnderWine() ? std::chrono::seconds(60) : std::chrono::seconds(20);
}
// Long enough for a peer to get from its answer into the wait it announced.
std::chrono::milliseconds settling() {
    return tessavine_test::runningUnderWine() ? std::chrono::milliseconds(600) : std::chrono::milliseconds(150);
}

std::string utf8(const fs::path& path) { return path.u8string(); }

// file_lock_peer on `path`, ready once constructed.
class Peer {
public:
    explicit Peer(const fs::path& path) : process_(setup(path)) { expectLine("ready"); }

    // Sends one command and returns its answer.
    std::string ask(const std::string& command) {
        send(command);
        return next();
    }
    void send(const std::string& command) { process_.writeInput(command + "\n"); }
    std::string next() {
        const std::optional<std::string> line = nextWithin(patience());
        return line ? *line : std::string("(no answer)");
    }
    // The next answer if one comes within `timeout`.
    std::optional<std::string> nextWithin(std::chrono::milliseconds timeout) {
        std::optional<std::string> line = process_.readLineFor(timeout);
        if (line && !line->empty() && line->back() == '\r') line->pop_back();
        return line;
    }
    void expectLine(const std::string& expected) { ASSERT_EQ(next(), expected); }

    ChildProcess& process() { return process_; }

private:
    static ChildSetup setup(const fs::path& path) {
        ChildSetup setup;
        setup.arguments = {FILE_LOCK_PEER_PATH, utf8(path)};
        setup.input = Stream::Pipe;
        setup.output = Stream::Pipe;
        setup.errors = Stream::Inherit;
        return setup;
    }

    ChildProcess process_;
};

// Polls tryLock until it succeeds or the patience runs out: the system lets
// go of a dead process's locks once it has closed its handles, which under
// Wine may trail the end of the process a little.
bool lockedWithin(LockFile& file, std::uint64_t offset, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!file.tryLock(offset)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// --- Exclusion between processes ---------------------------------------------

using HolderEnd = tessavine_test::HolderEnd<Peer>;

class LockFileHolderEndTest : public ::testing::TestWithParam<HolderEnd> {};

TEST_P(LockFileHolderEndTest, ByteHeldByAnotherProcessIsFreeOnceItsHolderLetsGo) {
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    Peer peer(path);
    ASSERT_EQ(peer.ask("open"), "open");
    ASSERT_EQ(peer.ask("lock 0"), "locked");

    LockFile file = LockFile::open(path);
    ASSERT_TRUE(file.isOpen()) << file.error();
    EXPECT_FALSE(file.tryLock(0));
    EXPECT_EQ(file.error(), "") << "a held byte is no failure of the system";

    GetParam().end(peer);
    EXPECT_TRUE(lockedWithin(file, 0, patience())) << file.error();
    // And now the peer is the one kept out (when it is still there to ask).
    if (std::string(GetParam().name) == "unlock") {
        EXPECT_EQ(peer.ask("try 0"), "busy");
    }
}

// Besides the ways every holder goes, a holder that unlocks and stays.
std::vector<HolderEnd> lockHolderEnds() {
    std::vector<HolderEnd> ends = tessavine_test::holderEnds<Peer>(patience());
    ends.insert(ends.begin(), HolderEnd{"unlock", [](Peer& peer) { ASSERT_EQ(peer.ask("unlock 0"), "unlocked"); }});
    return ends;
}

INSTANTIATE_TEST_SUITE_P(Ends, LockFileHolderEndTest, ::testing::ValuesIn(lockHolderEnds()),
                         tessavine_test::HolderEndName());

TEST(LockFileProcesses, OnlyTheHeldBytesAreExcluded) {
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    constexpr std::uint64_t kHigh = std::uint64_t{1} << 32;  // the same low half as byte 0
    Peer peer(path);
    ASSERT_EQ(peer.ask("open"), "open");
    ASSERT_EQ(peer.ask("lock 0"), "locked");
    ASSERT_EQ(peer.ask("lock " + std::to_string(kHigh + 5)), "locked");

    struct Case {
        std::uint64_t offset;
        bool held;
    };
    const Case cases[] = {
        {0, true},
        {1, false},
        {4096, false},
        {5, false},
        {kHigh, false},
        {kHigh + 5, true},
        {kHigh + 6, false},
        {std::uint64_t{1} << 62, false},  // far beyond the end of the file
    };
    LockFile file = LockFile::open(path);
    ASSERT_TRUE(file.isOpen()) << file.error();
    for (const Case& c : cases) {
        EXPECT_EQ(file.tryLock(c.offset), !c.held) << "byte " << c.offset << " " << file.error();
    }
    // What this took now keeps the peer out in turn.
    EXPECT_EQ(peer.ask("try 1"), "busy");
    EXPECT_EQ(peer.ask("try " + std::to_string(kHigh + 6)), "busy");
    EXPECT_EQ(peer.ask("try 2"), "locked");
}

// --- Exclusion within one process --------------------------------------------

TEST(LockFileInProcess, TwoOpensExcludeEachOther) {
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    LockFile first = LockFile::open(path);
    LockFile second = LockFile::open(path);
    ASSERT_TRUE(first.isOpen()) << first.error();
    ASSERT_TRUE(second.isOpen()) << second.error();

    ASSERT_TRUE(first.tryLock(5));
    EXPECT_FALSE(second.tryLock(5));
    EXPECT_TRUE(second.tryLock(6));
    // Closing the other open leaves this one's lock in place.
    second.close();
    LockFile third = LockFile::open(path);
    EXPECT_FALSE(third.tryLock(5));

    // A moved file keeps its locks; the moved-from one holds nothing.
    LockFile moved = std::move(first);
    EXPECT_FALSE(first.isOpen());
    EXPECT_FALSE(third.tryLock(5));
    moved.unlock(5);
    EXPECT_TRUE(third.tryLock(5));
}

struct Release {
    const char* name;
    std::function<void(LockFile&)> release;
};

class LockFileThreadTest : public ::testing::TestWithParam<Release> {};

TEST_P(LockFileThreadTest, WaiterInAnotherThreadGetsTheByteOnlyOnceReleased) {
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    LockFile holder = LockFile::open(path);
    ASSERT_TRUE(holder.isOpen()) << holder.error();
    ASSERT_TRUE(holder.lock(7));

    std::atomic<bool> got{false};
    std::atomic<bool> ok{false};
    std::thread waiter([&] {
        LockFile file = LockFile::open(path);
        ok = file.lock(7);
        got = true;
    });
    std::this_thread::sleep_for(settling());
    EXPECT_FALSE(got.load()) << "the waiter got a byte that is held";
    GetParam().release(holder);
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(ok.load());
}

INSTANTIATE_TEST_SUITE_P(Releases, LockFileThreadTest,
                         ::testing::Values(Release{"unlock", [](LockFile& file) { file.unlock(7); }},
                                           Release{"close", [](LockFile& file) { file.close(); }},
                                           Release{"destroy", [](LockFile& file) { file = LockFile(); }}),
                         [](const ::testing::TestParamInfo<Release>& info) { return std::string(info.param.name); });

// --- What the path may name --------------------------------------------------

TEST(LockFileOpen, CreatesAMissingFileAndKeepsAnExistingOne) {
    TempDir folder;
    const fs::path fresh = folder.path() / "fresh.lock";
    LockFile created = LockFile::open(fresh);
    ASSERT_TRUE(created.isOpen()) << created.error();
    EXPECT_EQ(created.error(), "");
    EXPECT_TRUE(fs::is_regular_file(fresh));
    EXPECT_EQ(fs::file_size(fresh), 0u);

    const fs::path existing = folder.path() / "existing.lock";
    tessavine_test::writeFile(existing, "kept");
    LockFile opened = LockFile::open(existing);
    ASSERT_TRUE(opened.isOpen()) << opened.error();
    EXPECT_EQ(tessavine_test::readFile(existing), "kept");
    // A byte beyond what the file holds can be locked without keeping anyone
    // from the content (Windows refuses other handles the locked bytes).
    ASSERT_TRUE(opened.lock(std::uint64_t{1} << 40));
    EXPECT_EQ(tessavine_test::readFile(existing), "kept");
}

struct Refusal {
    const char* name;
    // Puts the thing at the path; false when this system cannot make it.
    std::function<bool(const fs::path& folder, const fs::path& path)> make;
    const char* reason;  // in the error text, after the path
};

class LockFileRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(LockFileRefusalTest, RefusesWithThePathAndTheReason) {
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    if (!GetParam().make(folder.path(), path)) GTEST_SKIP() << "this system cannot make " << GetParam().name;

    LockFile file = LockFile::open(path);
    EXPECT_FALSE(file.isOpen());
    EXPECT_NE(file.error().find(utf8(path)), std::string::npos) << file.error();
    EXPECT_NE(file.error().find(GetParam().reason), std::string::npos) << file.error();
    // Nothing was made where a link points.
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
    EXPECT_EQ(tessavine_test::readFile(folder.path() / "target"), "");

    LockFile locked = LockFile::openLocked(path, 0);
    EXPECT_FALSE(locked.isOpen());
    EXPECT_EQ(locked.error(), file.error());
}

// A symbolic link, when the system really makes one (Wine makes a plain
// file instead: it is not a link, and the case is skipped).
bool linkTo(const fs::path& target, const fs::path& path) {
    std::error_code error;
    fs::create_symlink(target, path, error);
    return !error && fs::is_symlink(fs::symlink_status(path));
}

INSTANTIATE_TEST_SUITE_P(
    Things, LockFileRefusalTest,
    ::testing::Values(
        Refusal{"dangling_link",
                [](const fs::path& folder, const fs::path& path) { return linkTo(folder / "elsewhere", path); },
                "symbolic link"},
        Refusal{"link_to_a_file",
                [](const fs::path& folder, const fs::path& path) {
                    tessavine_test::writeFile(folder / "target", "");
                    return linkTo(folder / "target", path);
                },
                "symbolic link"},
        Refusal{"folder",
                [](const fs::path&, const fs::path& path) { return fs::create_directory(path); }, "a folder"},
#ifndef _WIN32
        Refusal{"fifo",
                [](const fs::path&, const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
                "a FIFO, not a regular file"},
#endif
        Refusal{"missing_folder",
                [](const fs::path& folder, const fs::path& path) {
                    fs::remove(folder);
                    return !fs::exists(path.parent_path());
                },
                "cannot open: "}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// --- Removal while held ------------------------------------------------------

// Moves the file at `path` aside, still open wherever it is, and puts a new
// file holding "theirs" in its place.
void putAnotherFileAt(const fs::path& path) {
    fs::path aside = path;
    aside += ".aside";
    fs::rename(path, aside);
    tessavine_test::writeFile(path, "theirs");
}

struct Change {
    const char* name;
    // Changes what the path names while `held` is open; false to skip.
    std::function<bool(const fs::path& path, LockFile& held)> apply;
    bool named;  // what stillNamed says afterwards
};

class LockFileNamedTest : public ::testing::TestWithParam<Change> {};

TEST_P(LockFileNamedTest, StillNamedTellsWhetherThePathNamesTheHeldFile) {
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    LockFile held = LockFile::openLocked(path, 0);
    ASSERT_TRUE(held.isOpen()) << held.error();
    if (!GetParam().apply(path, held)) GTEST_SKIP() << "not on this system (see the case)";
    EXPECT_EQ(held.stillNamed(), GetParam().named);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LockFileNamedTest,
    ::testing::Values(
        Change{"untouched", [](const fs::path&, LockFile&) { return true; }, true},
        Change{"replaced",
               [](const fs::path& path, LockFile&) {
                   const fs::path other = path.parent_path() / "other";
                   tessavine_test::writeFile(other, "");
                   std::error_code error;
                   fs::rename(other, path, error);
                   // Wine refuses to replace a file that is open.
                   if (error && tessavine_test::runningUnderWine()) return false;
                   EXPECT_FALSE(error) << error.message();
                   return true;
               },
               false},
        Change{"moved_away",
               [](const fs::path& path, LockFile&) {
                   putAnotherFileAt(path);
                   return true;
               },
               false},
        Change{"made_anew",
               [](const fs::path& path, LockFile& held) {
                   // Wine keeps the name of a removed file while it is open.
                   if (tessavine_test::runningUnderWine()) return false;
                   EXPECT_TRUE(held.removeWhileLocked()) << held.error();
                   LockFile other = LockFile::open(path);
                   return other.isOpen();
               },
               false},
        Change{"removed_by_itself",
               [](const fs::path& path, LockFile& held) {
                   if (tessavine_test::runningUnderWine()) return false;
                   EXPECT_TRUE(held.removeWhileLocked()) << held.error();
                   EXPECT_FALSE(fs::exists(path));
                   return true;
               },
               false}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST(LockFileRemoval, RemovedFileIsGoneOnceClosed) {
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    LockFile held = LockFile::openLocked(path, 0);
    ASSERT_TRUE(held.isOpen()) << held.error();
    ASSERT_TRUE(held.removeWhileLocked()) << held.error();
    held.close();
    EXPECT_FALSE(fs::exists(path));
    // A file another user has put at the path meanwhile is never removed.
    LockFile stale = LockFile::open(path);
    ASSERT_TRUE(stale.isOpen()) << stale.error();
    putAnotherFileAt(path);
    ASSERT_TRUE(stale.lock(0));
    EXPECT_FALSE(stale.removeWhileLocked());
    EXPECT_NE(stale.error().find(utf8(path)), std::string::npos) << stale.error();
    EXPECT_EQ(tessavine_test::readFile(path), "theirs");
}

// The race openLocked exists for: a peer opens the lock file and waits for
// the byte; the holder removes the file and lets go. The peer must end on
// the file the path names, never on the removed one: whoever opens the path
// afterwards is kept out by the peer's lock.
struct Race {
    const char* name;
    // Someone else takes the file made anew before the holder lets go.
    bool newcomerFirst;
};

class LockFileRemovalRaceTest : public ::testing::TestWithParam<Race> {};

TEST_P(LockFileRemovalRaceTest, WaiterInOpenLockedEndsOnTheFileThePathNames) {
    if (GetParam().newcomerFirst && tessavine_test::runningUnderWine()) {
        GTEST_SKIP() << "Wine keeps a removed file's name, and lets it be opened, until its last handle closes: "
                        "no new file exists while the old one is held";
    }
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    Peer peer(path);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LockFile holder = LockFile::openLocked(path, 0);
        ASSERT_TRUE(holder.isOpen()) << holder.error();
        ASSERT_EQ(peer.ask("openlocked 0"), "waiting");
        std::this_thread::sleep_for(settling());  // the peer now waits for the byte of this file
        ASSERT_TRUE(holder.removeWhileLocked()) << holder.error();

        if (GetParam().newcomerFirst) {
            LockFile newcomer = LockFile::open(path);
            ASSERT_TRUE(newcomer.isOpen()) << newcomer.error();
            ASSERT_TRUE(newcomer.tryLock(0)) << "the path should name a new file";
            holder.close();
            EXPECT_EQ(peer.nextWithin(settling()), std::nullopt) << "the peer holds the removed file's byte";
            newcomer.close();
        } else {
            holder.close();
        }
        ASSERT_EQ(peer.next(), "locked");
        EXPECT_EQ(peer.ask("named"), "named");
        LockFile later = LockFile::open(path);
        ASSERT_TRUE(later.isOpen()) << later.error();
        EXPECT_FALSE(later.tryLock(0)) << "two holders on two files";
        // Ready for the next round: the peer lets go, keeping the file open.
        ASSERT_EQ(peer.ask("unlock 0"), "unlocked");
        EXPECT_TRUE(later.tryLock(0));
    }
}

// Many processes that each take the lock, change a shared file and, now and
// then, remove the lock file as its last user would: no change is lost.
TEST(LockFileRemoval, ProcessesThatRemoveTheFileStillExcludeEachOther) {
    TempDir folder;
    const fs::path path = folder.path() / "shared.lock";
    const int rounds = tessavine_test::runningUnderWine() ? 100 : 300;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<Peer>(path));
    for (auto& peer : peers) peer->send("count " + std::to_string(rounds));
    for (auto& peer : peers) EXPECT_EQ(peer->next(), "counted");
    fs::path counter = path;
    counter += ".count";
    EXPECT_EQ(tessavine_test::readFile(counter), std::to_string(4 * rounds));
}

INSTANTIATE_TEST_SUITE_P(Races, LockFileRemovalRaceTest,
                         ::testing::Values(Race{"alone", false}, Race{"newcomer_first", true}),
                         [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.name); });

}  // namespace
