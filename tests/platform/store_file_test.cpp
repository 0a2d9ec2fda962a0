// Store files: what create and openLocked make of each thing at a path, the
// lock against this process's other opens, other processes and other users,
// renames and removal while held, and a write cut short by a full disk.
// The other process is store_file_peer.
#include "platform/store_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/support/run_in_child.h"
#endif

#include "tests/platform/holder_end.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/support/wine_detection.h"

namespace VORA::Platform {

// Results by name in failure messages.
std::ostream& operator<<(std::ostream& out, StoreFile::Result result) {
    switch (result) {
        case StoreFile::Result::Done: return out << "Done";
        case StoreFile::Result::Missing: return out << "Missing";
        case StoreFile::Result::Busy: return out << "Busy";
        case StoreFile::Result::Exists: return out << "Exists";
        case StoreFile::Result::NotRegular: return out << "NotRegular";
        case StoreFile::Result::Refused: return out << "Refused";
    }
    return out << "Result(" << static_cast<int>(result) << ")";
}

}  // namespace VORA::Platform

#ifndef _WIN32
// What runs in the gap between a store file's open and its lock: flock is
// taken here, ahead of the C library's, so that a test can change what the
// path names right there.
namespace {
std::function<void()> beforeNextLock;
}  // namespace

extern "C" int flock(int fd, int operation) {
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
    if (beforeNextLock) std::exchange(beforeNextLock, nullptr)();
    return real(fd, operation);
}
#endif

namespace {

namespace fs = std::filesystem;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using tessavine_test::Stream;
using tessavine_test::TempDir;
using VORA::Platform::StoreFile;
using Result = StoreFile::Result;

// Under Wine each process start and each wait for another process is slow.
std::chrono::milliseconds patience() {
    return tessavine_test::runningUnderWine() ? std::chrono::seconds(60) : std::chrono::seconds(20);
}

Result openLocked(const fs::path& path, StoreFile& file) {
    std::string reason;
    return StoreFile::openLocked(path, file, reason);
}

Result create(const fs::path& path, StoreFile& file) {
    std::string reason;
    return StoreFile::create(path, file, reason);
}

bool append(StoreFile& file, const std::string& bytes) { return file.append(bytes.data(), bytes.size()); }

std::string contentOf(const StoreFile& file) {
    std::string bytes;
    std::string reason;
    EXPECT_EQ(file.readAll(bytes, 1 << 20, reason), Result::Done) << reason;
    return bytes;
}

// A symbolic link, when the system really makes one (Wine makes a plain
// file instead, and the case is skipped).
bool linkTo(const fs::path& target, const fs::path& path) {
    std::error_code error;
    fs::create_symlink(target, path, error);
    return !error && fs::is_symlink(fs::symlink_status(path));
}

#ifndef _WIN32
unsigned modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777u : 0u;
}
#endif

// store_file_peer on `path`, ready once constructed.
class Peer {
public:
    explicit Peer(const fs::path& path) : process_(setup(path)) { EXPECT_EQ(next(), "ready"); }

    std::string ask(const std::string& command) {
        send(command);
        return next();
    }
    void send(const std::string& command) { process_.writeInput(command + "\n"); }
    std::string next() {
        std::optional<std::string> line = process_.readLineFor(patience());
        if (!line) return "(no answer)";
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return *line;
    }
    static std::string answerFor(Result result) { return std::to_string(static_cast<int>(result)); }

    ChildProcess& process() { return process_; }

private:
    static ChildSetup setup(const fs::path& path) {
        ChildSetup setup;
        setup.arguments = {STORE_FILE_PEER_PATH, path.u8string()};
        setup.input = Stream::Pipe;
        setup.output = Stream::Pipe;
        setup.errors = Stream::Inherit;
        return setup;
    }

    ChildProcess process_;
};

// --- What the path names -----------------------------------------------------

struct PathCase {
    const char* name;
    // Puts the thing at `path` (with `holder` to hold a file open); false
    // when this system cannot make it.
    std::function<bool(const fs::path& folder, const fs::path& path, StoreFile& holder)> make;
    Result created;  // what create says
    Result opened;   // what openLocked says
};
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class StoreFilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(StoreFilePathTest, CreateAndOpenLockedTellWhatIsAtThePath) {
    const PathCase& c = GetParam();
    for (const bool creating : {true, false}) {
        SCOPED_TRACE(creating ? "create" : "openLocked");
        TempDir folder;
        const fs::path path = folder.path() / "TessavineSendEventBackup.1";
        StoreFile holder;
        if (!c.make(folder.path(), path, holder)) GTEST_SKIP() << "this system cannot make " << c.name;
        const fs::file_status before = fs::symlink_status(path);

        StoreFile file;
        std::string reason;
        const Result result =
            creating ? StoreFile::create(path, file, reason) : StoreFile::openLocked(path, file, reason);
        EXPECT_EQ(result, creating ? c.created : c.opened) << reason;
        EXPECT_EQ(file.isOpen(), result == Result::Done);
        if (result == Result::Refused || result == Result::NotRegular) {
            EXPECT_NE(reason.find(path.u8string()), std::string::npos) << reason;
        }
        if (result == Result::Done) {
            EXPECT_EQ(file.path(), path);
            EXPECT_EQ(file.size(), fs::file_size(path));
        } else {
            // Whatever was there is left exactly as it was.
            EXPECT_EQ(fs::symlink_status(path).type(), before.type());
        }
        // Nothing made where a link points, and nothing written through one.
        EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
        EXPECT_EQ(tessavine_test::readFile(folder.path() / "target"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Things, StoreFilePathTest,
    ::testing::Values(
        PathCase{"nothing", [](const fs::path&, const fs::path&, StoreFile&) { return true; }, Result::Done,
                 Result::Missing},
        PathCase{"regular_file",
                 [](const fs::path&, const fs::path& path, StoreFile&) {
                     tessavine_test::writeFile(path, "kept");
                     return true;
                 },
                 Result::Exists, Result::Done},
        PathCase{"held_by_another_store_file",
                 [](const fs::path&, const fs::path& path, StoreFile& holder) {
                     return create(path, holder) == Result::Done && append(holder, "theirs");
                 },
                 Result::Exists, Result::Busy},
        PathCase{"folder", [](const fs::path&, const fs::path& path, StoreFile&) { return fs::create_directory(path); },
                 Result::Exists, Result::NotRegular},
        PathCase{"link_to_a_file",
                 [](const fs::path& folder, const fs::path& path, StoreFile&) {
                     tessavine_test::writeFile(folder / "target", "");
                     return linkTo(folder / "target", path);
                 },
                 Result::Exists, Result::NotRegular},
        PathCase{
            "dangling_link",
            [](const fs::path& folder, const fs::path& path, StoreFile&) { return linkTo(folder / "elsewhere", path); },
            Result::Exists, Result::NotRegular},
#ifndef _WIN32
        // An ordinary open of a FIFO waits for a writer: this one must not.
        PathCase{"fifo",
                 [](const fs::path&, const fs::path& path, StoreFile&) { return ::mkfifo(path.c_str(), 0600) == 0; },
                 Result::Exists, Result::NotRegular},
        // A character device (the null device's numbers): never opened.
        PathCase{"device",
                 [](const fs::path&, const fs::path& path, StoreFile&) {
                     return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
                 },
                 Result::Exists, Result::NotRegular},
#endif
        PathCase{"missing_folder",
                 [](const fs::path& folder, const fs::path&, StoreFile&) {
                     fs::remove(folder);
                     return true;
                 },
                 Result::Refused, Result::Missing}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
struct GapCase {
    const char* name;
    // Changes what `path` names after openLocked opened it, before the lock.
    std::function<void(const fs::path& path)> change;
    Result opened;
};
void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class StoreFileGapTest : public ::testing::TestWithParam<GapCase> {};

// Whoever removes or replaces a store file does so holding its lock, so a
// file that changed before this got the lock is not the one the path names
// any more: holding it would adopt what someone already took.
TEST_P(StoreFileGapTest, AFileChangedBetweenOpenAndLockIsMissing) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.10";
    tessavine_test::writeFile(path, "events");
    beforeNextLock = [&] { GetParam().change(path); };
    StoreFile file;
    EXPECT_EQ(openLocked(path, file), GetParam().opened);
    EXPECT_FALSE(beforeNextLock) << "the change did not run: flock was not the one taken here";
    beforeNextLock = nullptr;
    EXPECT_EQ(file.isOpen(), GetParam().opened == Result::Done);
    // Nothing the gap left at the path was locked or changed.
    if (fs::exists(path) && GetParam().opened != Result::Done) {
        StoreFile other;
        EXPECT_EQ(openLocked(path, other), Result::Done);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StoreFileGapTest,
    ::testing::Values(GapCase{"untouched", [](const fs::path&) {}, Result::Done},
                      GapCase{"removed", [](const fs::path& path) { fs::remove(path); }, Result::Missing},
                      GapCase{"made_anew",
                              [](const fs::path& path) {
                                  fs::remove(path);
                                  tessavine_test::writeFile(path, "theirs");
                              },
                              Result::Missing},
                      GapCase{"replaced",
                              [](const fs::path& path) {
                                  const fs::path other = path.parent_path() / "other";
                                  tessavine_test::writeFile(other, "theirs");
                                  fs::rename(other, path);
                              },
                              Result::Missing},
                      GapCase{"moved_away",
                              [](const fs::path& path) { fs::rename(path, path.parent_path() / "aside"); },
                              Result::Missing},
                      // A second name is no change: the path still names the file.
                      GapCase{"linked_elsewhere",
                              [](const fs::path& path) { fs::create_hard_link(path, path.parent_path() / "second"); },
                              Result::Done}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

// A process adopting the folder's files may open a new file before its maker
// locks it, find it empty and remove it: the maker must not then write its
// events into a file no name leads to, where a kill loses them.
TEST(StoreFileCreateGap, ANewFileAnotherTookAndRemovedBeforeTheLockIsNotHeld) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.11";
    beforeNextLock = [&] {
        StoreFile adopter;
        std::string reason;
        ASSERT_EQ(StoreFile::openLocked(path, adopter, reason), Result::Done) << reason;
        ASSERT_EQ(adopter.remove(reason), Result::Done) << reason;
    };
    StoreFile made;
    std::string reason;
    EXPECT_EQ(StoreFile::create(path, made, reason), Result::Busy);
    EXPECT_FALSE(beforeNextLock) << "the adopter did not run: flock was not the one taken here";
    beforeNextLock = nullptr;
    EXPECT_FALSE(made.isOpen());
    EXPECT_FALSE(fs::exists(path));
    // The name is free again for a maker that tries once more.
    EXPECT_EQ(StoreFile::create(path, made, reason), Result::Done) << reason;
}
#endif  // !_WIN32

// --- The lock ----------------------------------------------------------------

TEST(StoreFileLock, AnotherStoreFileOfThisProcessIsKeptOutUntilTheHolderCloses) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.1";
    StoreFile first;
    ASSERT_EQ(create(path, first), Result::Done);
    ASSERT_TRUE(append(first, "held"));

    StoreFile second;
    EXPECT_EQ(openLocked(path, second), Result::Busy);
    EXPECT_FALSE(second.isOpen());
    // Closing the loser's attempt left the holder's lock in place.
    EXPECT_EQ(openLocked(path, second), Result::Busy);

    // A moved file keeps its lock; the moved-from one holds nothing.
    StoreFile moved = std::move(first);
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(moved.isOpen());
    EXPECT_EQ(openLocked(path, second), Result::Busy);

    moved.close();
    ASSERT_EQ(openLocked(path, second), Result::Done);
    EXPECT_EQ(second.size(), 4u);
    EXPECT_EQ(contentOf(second), "held");
}

using HolderEnd = tessavine_test::HolderEnd<Peer>;

class StoreFileHolderEndTest : public ::testing::TestWithParam<HolderEnd> {};

TEST_P(StoreFileHolderEndTest, AFileHeldByAnotherProcessIsReadableAndFreeOnceItsHolderEnds) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.2";
    Peer peer(path);
    ASSERT_EQ(peer.ask("create"), Peer::answerFor(Result::Done));
    ASSERT_EQ(peer.ask("append held"), "appended");

    StoreFile file;
    EXPECT_EQ(openLocked(path, file), Result::Busy);
    // The lock keeps out holders, never readers.
    EXPECT_EQ(tessavine_test::readFile(path), "held");

    GetParam().end(peer);
    // The system lets go of a dead process's lock once it has closed its
    // handles, which under Wine may trail the end of the process a little.
    EXPECT_TRUE(tessavine_test::waitUntil([&] { return openLocked(path, file) == Result::Done; }, patience()));
    EXPECT_EQ(contentOf(file), "held");
}

INSTANTIATE_TEST_SUITE_P(Ends, StoreFileHolderEndTest,
                         ::testing::ValuesIn(tessavine_test::holderEnds<Peer>(patience())),
                         tessavine_test::HolderEndName());

TEST(StoreFileLock, APeerIsKeptOutOfAFileThisProcessHolds) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.3";
    StoreFile held;
    ASSERT_EQ(create(path, held), Result::Done);
    Peer peer(path);
    EXPECT_EQ(peer.ask("open"), Peer::answerFor(Result::Busy));
    held.close();
    EXPECT_EQ(peer.ask("open"), Peer::answerFor(Result::Done));
}

// --- Content -----------------------------------------------------------------

TEST(StoreFileContent, AppendsTruncatesAndReadsBackWhatTheFileHolds) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.4";
    StoreFile file;
    ASSERT_EQ(create(path, file), Result::Done);
    EXPECT_EQ(file.size(), 0u);
    EXPECT_TRUE(append(file, "abc"));
    EXPECT_TRUE(append(file, ""));
    EXPECT_TRUE(append(file, "def"));
    EXPECT_EQ(file.size(), 6u);
    EXPECT_TRUE(file.sync());
    EXPECT_TRUE(file.truncate(4));
    EXPECT_EQ(file.size(), 4u);
    EXPECT_EQ(contentOf(file), "abcd");
    EXPECT_EQ(tessavine_test::readFile(path), "abcd");

    std::string bytes = "stale";
    std::string reason;
    EXPECT_EQ(file.readAll(bytes, 3, reason), Result::Refused);
    EXPECT_EQ(bytes, "");
    EXPECT_NE(reason.find("larger than 3 bytes"), std::string::npos) << reason;

    // A new holder starts from the file's size, and appends at its end.
    file.close();
    ASSERT_EQ(openLocked(path, file), Result::Done);
    EXPECT_EQ(file.size(), 4u);
    EXPECT_TRUE(append(file, "X"));
    EXPECT_EQ(tessavine_test::readFile(path), "abcdX");
}

// The store flushes its log from another thread through a flusher while it
// goes on appending. The flusher's handle shares the holder's lock on Linux
// (a second descriptor of one open file), and holds none on Windows (the
// file opened again): either way the file is free once both have gone.
TEST(StoreFileContent, AFlusherFlushesTheFileThroughAHandleOfItsOwn) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.6";
    StoreFile file;
    ASSERT_EQ(create(path, file), Result::Done);
    std::string reason;
    std::unique_ptr<StoreFile::Flusher> flusher = file.flusher(reason);
    ASSERT_NE(flusher, nullptr) << reason;
    std::thread flushing([&] {
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(flusher->sync());
    });
    std::string written;
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(append(file, "ab"));
        written += "ab";
    }
    flushing.join();
    EXPECT_EQ(contentOf(file), written);

    file.close();
    StoreFile next;
#ifdef _WIN32
    EXPECT_EQ(openLocked(path, next), Result::Done);
    next.close();
#else
    EXPECT_EQ(openLocked(path, next), Result::Busy);
#endif
    flusher.reset();
    EXPECT_EQ(openLocked(path, next), Result::Done);
    EXPECT_EQ(next.size(), 40u);
}

// A backup read whole is as large as the queue's bound: reading it must not
// cost twice its size (a buffer grown to find the end of the file).
TEST(StoreFileContent, ALargeFileIsReadIntoABufferOfAboutItsSize) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.5";
    StoreFile file;
    ASSERT_EQ(create(path, file), Result::Done);
    const std::string content(4u << 20, 'x');
    ASSERT_TRUE(append(file, content));
    std::string bytes;
    std::string reason;
    ASSERT_EQ(file.readAll(bytes, 8u << 20, reason), Result::Done) << reason;
    EXPECT_EQ(bytes.size(), content.size());
    EXPECT_LT(bytes.capacity(), content.size() + content.size() / 8);
}

// --- Renames and removal -----------------------------------------------------

// The compaction's step: a staged file renamed over the log that this very
// process still holds open.
TEST(StoreFileRename, AStagedFileReplacesTheCallersOwnOpenLogAndKeepsItsLock) {
    TempDir folder;
    const fs::path log = folder.path() / "TessavineSendEventBackup.5";
    fs::path staging = log;
    staging += ".new";
    StoreFile old;
    ASSERT_EQ(create(log, old), Result::Done);
    ASSERT_TRUE(append(old, "old records"));
    StoreFile staged;
    ASSERT_EQ(create(staging, staged), Result::Done);
    ASSERT_TRUE(append(staged, "compacted"));

    std::string reason;
    ASSERT_EQ(staged.renameOver(log, reason), Result::Done) << reason;
    EXPECT_EQ(staged.path(), log);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(tessavine_test::readFile(log), "compacted");

    // The log's name now locks with the staged file's lock, and writes go on
    // into the new file.
    StoreFile other;
    EXPECT_EQ(openLocked(log, other), Result::Busy);
    EXPECT_TRUE(append(staged, "+1"));
    EXPECT_EQ(tessavine_test::readFile(log), "compacted+1");
    // The old handle no longer names anything: it removes nothing.
    EXPECT_EQ(old.remove(reason), Result::Missing);
    old.close();
    EXPECT_EQ(openLocked(log, other), Result::Busy);
    // Nothing of the old log is left behind once its handle is closed.
    EXPECT_EQ(fs::directory_iterator(folder.path()) == fs::directory_iterator(), false);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename(), log.filename());
    }
    EXPECT_EQ(tessavine_test::readFile(log), "compacted+1");
    staged.close();
    EXPECT_EQ(openLocked(log, other), Result::Done);
    EXPECT_EQ(contentOf(other), "compacted+1");
}

// Compactions in a row while every replaced log is still held open (a
// reader of the old one, a holder slow to close): each takes the name.
TEST(StoreFileRename, EachOfSeveralStagedFilesReplacesTheLogWhileTheOldOnesStayOpen) {
    TempDir folder;
    const fs::path log = folder.path() / "TessavineSendEventBackup.11";
    fs::path staging = log;
    staging += ".new";
    std::vector<StoreFile> generations(4);
    ASSERT_EQ(create(log, generations[0]), Result::Done);
    ASSERT_TRUE(append(generations[0], "0"));
    for (std::size_t i = 1; i < generations.size(); ++i) {
        SCOPED_TRACE("generation " + std::to_string(i));
        ASSERT_EQ(create(staging, generations[i]), Result::Done);
        ASSERT_TRUE(append(generations[i], std::to_string(i)));
        std::string reason;
        ASSERT_EQ(generations[i].renameOver(log, reason), Result::Done) << reason;
        EXPECT_EQ(tessavine_test::readFile(log), std::to_string(i));
        StoreFile other;
        EXPECT_EQ(openLocked(log, other), Result::Busy);
    }
    for (StoreFile& generation : generations) generation.close();
    std::vector<fs::path> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u) << left.back();
    EXPECT_EQ(left.front(), log);
    EXPECT_EQ(tessavine_test::readFile(log), "3");
}

struct TargetCase {
    const char* name;
    // Puts the thing at `target`; false when this system cannot make it.
    std::function<bool(const fs::path& folder, const fs::path& target)> make;
    Result over;  // what renameOver says
    Result to;    // what renameTo says
};
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class StoreFileRenameTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(StoreFileRenameTargetTest, RenameOverReplacesOnlyARegularFileAndRenameToNothing) {
    const TargetCase& c = GetParam();
    for (const bool over : {true, false}) {
        SCOPED_TRACE(over ? "renameOver" : "renameTo");
        TempDir folder;
        const fs::path source = folder.path() / "TessavineSendEventBackup.6.new";
        const fs::path target = folder.path() / "TessavineSendEventBackup.6";
        if (!c.make(folder.path(), target)) GTEST_SKIP() << "this system cannot make " << c.name;
        const fs::file_status before = fs::symlink_status(target);
        StoreFile file;
        ASSERT_EQ(create(source, file), Result::Done);
        ASSERT_TRUE(append(file, "mine"));

        std::string reason;
        const Result result = over ? file.renameOver(target, reason) : file.renameTo(target, reason);
        EXPECT_EQ(result, over ? c.over : c.to) << reason;
        EXPECT_TRUE(file.isOpen());
        const fs::path held = result == Result::Done ? target : source;
        EXPECT_EQ(file.path(), held);
        EXPECT_EQ(tessavine_test::readFile(held), "mine");
        if (result == Result::Done) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
        } else {
            EXPECT_EQ(fs::symlink_status(target).type(), before.type());
            if (fs::is_regular_file(fs::symlink_status(target))) {
                EXPECT_EQ(tessavine_test::readFile(target), "theirs");
            }
        }
        EXPECT_EQ(tessavine_test::readFile(folder.path() / "target"), "");
        // Whatever name the file has now, its lock goes with it.
        StoreFile other;
        EXPECT_EQ(openLocked(held, other), Result::Busy);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, StoreFileRenameTargetTest,
                         ::testing::Values(TargetCase{"nothing", [](const fs::path&, const fs::path&) { return true; },
                                                      Result::Done, Result::Done},
                                           TargetCase{"regular_file",
                                                      [](const fs::path&, const fs::path& target) {
                                                          tessavine_test::writeFile(target, "theirs");
                                                          return true;
                                                      },
                                                      Result::Done, Result::Exists},
                                           TargetCase{"folder",
                                                      [](const fs::path&, const fs::path& target) {
                                                          return fs::create_directory(target);
                                                      },
                                                      Result::NotRegular, Result::Exists},
                                           TargetCase{"link_to_a_file",
                                                      [](const fs::path& folder, const fs::path& target) {
                                                          tessavine_test::writeFile(folder / "target", "");
                                                          return linkTo(folder / "target", target);
                                                      },
                                                      Result::NotRegular, Result::Exists}),
                         [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

TEST(StoreFileRemove, RemovesItsOwnNameButNeverAFileSomeoneElsePutThere) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.7";
    std::string reason;
    {
        StoreFile file;
        ASSERT_EQ(create(path, file), Result::Done);
        ASSERT_TRUE(append(file, "taken"));
        ASSERT_EQ(file.remove(reason), Result::Done) << reason;
        // Whoever still finds it (Wine keeps the name while it is open) finds
        // nothing to adopt.
        EXPECT_EQ(file.size(), 0u);
        EXPECT_EQ(contentOf(file), "");
        // Wine keeps a removed file's name while it is open.
        if (!tessavine_test::runningUnderWine()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
            StoreFile anew;
            EXPECT_EQ(create(path, anew), Result::Done) << "the name is free for a new file";
        }
    }
    fs::remove(path);

    StoreFile file;
    ASSERT_EQ(create(path, file), Result::Done);
    fs::path aside = path;
    aside += ".aside";
    fs::rename(path, aside);
    tessavine_test::writeFile(path, "theirs");
    EXPECT_EQ(file.remove(reason), Result::Missing);
    EXPECT_EQ(file.renameOver(folder.path() / "elsewhere", reason), Result::Missing);
    EXPECT_EQ(file.renameTo(folder.path() / "elsewhere", reason), Result::Missing);
    EXPECT_EQ(tessavine_test::readFile(path), "theirs");
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
}

#ifndef _WIN32

// --- Other users -------------------------------------------------------------

TEST(StoreFileMode, AFileMadeByCreateIsTheOwnersAloneWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDir folder;
        const fs::path path = folder.path() / "TessavineSendEventBackup.8";
        const mode_t previous = ::umask(mask);
        StoreFile file;
        const Result result = create(path, file);
        ::umask(previous);
        ASSERT_EQ(result, Result::Done);
        EXPECT_EQ(modeOf(path), 0600u);
        // Narrower than 0600 would lock this user's own next process out.
        file.close();
        EXPECT_EQ(openLocked(path, file), Result::Done);
    }
}

// The user that plays the other local user; empty when the test cannot act
// as one.
std::optional<std::pair<uid_t, gid_t>> otherUser() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
    return std::make_pair(nobody->pw_uid, nobody->pw_gid);
}

struct UserCase {
    const char* name;
    // Puts the file at `path`, owned by this (root) process.
    std::function<void(const fs::path& path, StoreFile& holder)> make;
    bool othersRead;  // whether the other user can open it for reading
};
void PrintTo(const UserCase& c, std::ostream* out) { *out << c.name; }

class StoreFileOtherUserTest : public ::testing::TestWithParam<UserCase> {};

// Another user can only lock what it can open for writing: a store file it
// cannot open at all, and a file it may only read it can neither lock nor
// change. What it is refused stays exactly as it was.
TEST_P(StoreFileOtherUserTest, AnotherUserCanNeitherLockNorChangeTheFile) {
    const std::optional<std::pair<uid_t, gid_t>> user = otherUser();
    if (!user) GTEST_SKIP() << "acting as a second user needs root and a 'nobody' user";
    TempDir folder;
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const fs::path path = folder.path() / "TessavineSendEventBackup";
    StoreFile holder;
    GetParam().make(path, holder);
    const std::string before = tessavine_test::readFile(path);
    holder.close();  // nothing keeps the other user from the lock but the file's mode

    const tessavine_test::ChildOutcome outcome = tessavine_test::runInChild([&](int reportFd) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0) return 10;
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = reader >= 0;
        if (reader >= 0) ::close(reader);
        StoreFile file;
        std::string reason;
        const Result result = StoreFile::openLocked(path, file, reason);
        const std::string report = std::string(read ? "read " : "noread ") + std::to_string(static_cast<int>(result));
        (void)!::write(reportFd, report.data(), report.size());
        return 0;
    });
    ASSERT_TRUE(outcome.exitedWith(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, std::string(GetParam().othersRead ? "read " : "noread ") +
                                  std::to_string(static_cast<int>(Result::Refused)));
    EXPECT_EQ(tessavine_test::readFile(path), before);
    StoreFile mine;
    EXPECT_EQ(openLocked(path, mine), Result::Done) << "the other user left a lock behind";
}

INSTANTIATE_TEST_SUITE_P(Files, StoreFileOtherUserTest,
                         ::testing::Values(UserCase{"made_by_create",
                                                    [](const fs::path& path, StoreFile& holder) {
                                                        ASSERT_EQ(create(path, holder), Result::Done);
                                                        ASSERT_TRUE(append(holder, "device and account ids"));
                                                    },
                                                    false},
                                           // The files of older builds: readable by everyone.
                                           UserCase{"readable_by_all",
                                                    [](const fs::path& path, StoreFile&) {
                                                        tessavine_test::writeFile(path, "older build's events");
                                                        fs::permissions(
                                                            path, fs::perms::owner_read | fs::perms::owner_write |
                                                                      fs::perms::group_read | fs::perms::others_read);
                                                    },
                                                    true}),
                         [](const ::testing::TestParamInfo<UserCase>& info) { return std::string(info.param.name); });

// --- A full disk -------------------------------------------------------------

// A file size limit stands for the full disk: the write that crosses it
// stops part-way (EFBIG), as a full disk stops one (ENOSPC).
TEST(StoreFileFullDisk, AnAppendCutShortFailsAndTruncatingRestoresTheFile) {
    TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup.9";
    const std::string first(64, 'a');
    const tessavine_test::ChildOutcome outcome = tessavine_test::runInChild([&](int reportFd) {
        StoreFile file;
        std::string reason;
        if (StoreFile::create(path, file, reason) != Result::Done) return 10;
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
        if (!file.append(first.data(), first.size())) return 12;
        const std::string second(64, 'b');
        const std::uint64_t before = file.size();
        if (file.append(second.data(), second.size())) return 13;
        const int error = errno;
        const std::uint64_t after = file.size();
        const bool truncated = file.truncate(before);
        const std::string report = std::to_string(error == EFBIG) + " " + std::to_string(after) + " " +
                                   std::to_string(truncated) + " " + std::to_string(file.size());
        (void)!::write(reportFd, report.data(), report.size());
        return 0;
    });
    ASSERT_TRUE(outcome.exitedWith(0)) << outcome.describe();
    // The failure was the limit's; the size knew of the 36 bytes that did go
    // out, and the truncation took them away again.
    EXPECT_EQ(outcome.report, "1 100 1 64");
    EXPECT_EQ(tessavine_test::readFile(path), first);
}

#endif  // !_WIN32

}  // namespace
