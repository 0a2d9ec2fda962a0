#include "vora/platform/ipc.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/ipc_transport_linux.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using tessavine_test::ChildUser;
using tessavine_test::Stream;

// The copy of the peer program the other user runs (see
// IpcTest::otherUserPeer); the build tree itself may sit in a folder only its
// owner can enter, such as a clone in root's home or in a mktemp -d folder.
fs::path otherUsersPeer;

// The IPC peer program, run as `user` when one is given, with pipes for its
// commands and reports; its diagnostics go to the test's standard error.
ChildSetup peer(std::vector<std::string> arguments, std::optional<ChildUser> user = std::nullopt) {
    arguments.insert(arguments.begin(), user ? otherUsersPeer.string() : std::string(IPC_PEER_PATH));
    ChildSetup setup;
    setup.arguments = std::move(arguments);
    setup.input = Stream::Pipe;
    setup.output = Stream::Pipe;
    setup.errors = Stream::Inherit;
    setup.user = user;
    return setup;
}

// The user that plays the other local user; empty when the test cannot act
// as one.
std::optional<ChildUser> otherUser() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
    return ChildUser{nobody->pw_uid, nobody->pw_gid};
}

// Why a user other than the owner cannot run `program`: the first folder on
// its path that others may not pass through, or the program itself when
// others may not run it; empty when they can. (Group rights are not
// counted: the other user is taken to share no group with the owner.)
std::string closedTo(const fs::path& program) {
    std::string reason;
    for (fs::path at = program; !at.empty(); at = at.parent_path()) {
        const fs::perms perms = fs::status(at).permissions();
        if ((perms & fs::perms::others_exec) == fs::perms::none) {
            reason = at.string() + (at == program ? " may not be run" : " may not be entered") + " by others";
        }
        if (at == at.root_path()) break;
    }
    return reason;
}

struct Message {
    std::string callback;
    std::size_t size = 0;
    int copyLines = 0;
    std::string text;
};

// A receiving peer process, ready once constructed.
class Receiver {
public:
    enum class Open { AtOnce, OnCue };

    explicit Receiver(Open open = Open::AtOnce, std::optional<ChildUser> user = std::nullopt)
        : process_(peer(open == Open::AtOnce ? std::vector<std::string>{"receive"}
                                             : std::vector<std::string>{"receive", "cue"},
                        user)) {
        if (open == Open::AtOnce) expectReady();
    }

    // For Open::OnCue: opens the receiver now; the peer's "ready" line, with
    // the number of open lines (each ipcOpen writes one until one succeeds).
    std::string open() {
        process_.writeInput("open\n");
        return process_.readLine();
    }

    std::string id() const { return std::to_string(process_.pid()); }
    pid_t pid() const { return static_cast<pid_t>(process_.pid()); }

    // The sender waits until the callback has returned, so a delivered
    // message is already readable when ipcSend returns.
    bool messageWaiting() { return process_.hasOutputNow(); }

    Message next() {
        Message message;
        const std::string header = process_.readLine();
        char name[16] = {};
        unsigned long size = 0;
        if (std::sscanf(header.c_str(), "%15s %lu %d", name, &size, &message.copyLines) != 3) {
            ADD_FAILURE() << "bad header from the peer: " << header;
            return message;
        }
        message.callback = name;
        message.size = size;
        message.text = process_.readBytes(size + 1);
        message.text.pop_back();
        return message;
    }

    // Shuts the peer's platform layer down as unload does; the number of
    // open lines it has written by then.
    std::string close() {
        process_.writeInput("close\n");
        return process_.readLine();
    }

    // Stopping the receiver must end the peer normally.
    int finish() {
        process_.closeInput();
        return process_.wait();
    }

private:
    void expectReady() {
        const std::string ready = process_.readLine();
        EXPECT_EQ(ready, "ready 1") << "the open line is written once, by the first ipcOpen";
    }

    ChildProcess process_;
};

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

SocketAddress addressOf(const fs::path& socket) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::strncpy(result.address.sun_path, socket.c_str(), sizeof result.address.sun_path - 1);
    result.length = static_cast<socklen_t>(sizeof result.address);
    return result;
}

// Every IPC test gets folders of its own for the endpoints: a runtime folder
// as a session manager makes one (0700) and a temporary folder as /tmp is
// (1777, below a folder others may pass through).
class IpcTest : public testing::Test {
protected:
    IpcTest() {
        fs::permissions(temp_.path(), fs::perms(0755));
        fs::create_directory(runtime());
        fs::permissions(runtime(), fs::perms(0700));
        fs::create_directory(tmp());
        fs::permissions(tmp(), fs::perms(01777));
        useRuntimeFolder(true);
        environment_.set("TMPDIR", tmp().string());
    }

    // The other user, with a copy of the peer program it can run in the
    // test's folder; empty, with the reason in `why`, when the test cannot
    // act as another user.
    std::optional<ChildUser> otherUserPeer(std::string& why) {
        const std::optional<ChildUser> other = otherUser();
        if (!other) {
            why = "acting as a second user needs root and a 'nobody' user";
            return std::nullopt;
        }
        const fs::path folder = temp_.path() / "peer";
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
        otherUsersPeer = folder / "ipc_peer";
        fs::copy_file(IPC_PEER_PATH, otherUsersPeer, fs::copy_options::overwrite_existing);
        fs::permissions(otherUsersPeer, fs::perms(0755));
        const std::string closed = closedTo(otherUsersPeer);
        if (!closed.empty()) {
            why = "'nobody' cannot run the IPC peer: " + closed;
            return std::nullopt;
        }
        shareSanitizerSuppressions(folder);
        return other;
    }

    // Under ThreadSanitizer the peer reads the suppressions file that
    // TSAN_OPTIONS names, and fails when the other user cannot: the file is
    // in the source tree, which may sit in a folder only its owner enters.
    // The peers get a copy beside the peer program instead.
    void shareSanitizerSuppressions(const fs::path& folder) {
        const char* options = std::getenv("TSAN_OPTIONS");
        if (options == nullptr) return;
        std::string text = options;
        const std::string key = "suppressions=";
        const std::size_t at = text.find(key);
        if (at == std::string::npos) return;
        const std::size_t start = at + key.size();
        const std::size_t end = std::min(text.find(':', start), text.size());
        const fs::path copy = folder / "tsan.supp";
        std::error_code failed;
        fs::copy_file(text.substr(start, end - start), copy, fs::copy_options::overwrite_existing, failed);
        if (failed) return;
        fs::permissions(copy, fs::perms(0644), failed);
        text.replace(start, end - start, copy.string());
        environment_.set("TSAN_OPTIONS", text);
    }

    fs::path runtime() const { return temp_.path() / "runtime"; }
    fs::path tmp() const { return temp_.path() / "tmp"; }
    void useRuntimeFolder(bool use) {
        environment_.set("XDG_RUNTIME_DIR", use ? std::optional<std::string>(runtime().string()) : std::nullopt);
    }

    // The socket the receiver `pid` (of any user) listens on, found among
    // the test's folders.
    fs::path socketOf(pid_t pid) const {
        const std::string name = VORA::Platform::IpcTransportLinux::socketName(pid);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temp_.path())) {
            if (entry.path().filename() == name && entry.is_socket()) return entry.path();
        }
        ADD_FAILURE() << "no socket " << name;
        return {};
    }

private:
    tessavine_test::TempDir temp_;
    tessavine_test::ScopedEnvironment environment_;
};

// Writes `bytes` to the receiver's socket directly; true if acknowledged.
bool sendRawBlock(const SocketAddress& to, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool acknowledged = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        ::shutdown(fd, SHUT_WR);
        char reply = 0;
        acknowledged = ::recv(fd, &reply, 1, 0) == 1;
    }
    ::close(fd);
    return acknowledged;
}

TEST_F(IpcTest, DeliversTextsUpToTheLimitToTheFirstCallbackOnly) {
    struct Case {
        const char* name;
        std::string text;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"short", "hello", true},
        {"empty", "", true},
        {"longest", std::string(9999, 'a'), true},
        {"one byte too long", std::string(10000, 'b'), false},
        {"ends at its NUL", std::string("cut\0off", 7), true},
    };
    Receiver receiver;
    int copies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VORA::Platform::Misc::ipcSend(receiver.id(), c.text);
        ASSERT_EQ(receiver.messageWaiting(), c.delivered);
        if (!c.delivered) continue;
        const Message message = receiver.next();
        EXPECT_EQ(message.callback, "first");
        EXPECT_EQ(message.text, std::string(c.text.c_str()));
        EXPECT_EQ(message.copyLines, ++copies);
    }
    EXPECT_EQ(receiver.finish(), 0);
}

TEST_F(IpcTest, ReadsTheProcessIdAsANumberPrefix) {
    Receiver receiver;
    for (const std::string& id : {"  +" + receiver.id(), receiver.id() + "abc"}) {
        SCOPED_TRACE(id);
        VORA::Platform::Misc::ipcSend(id, "by " + id);
        ASSERT_TRUE(receiver.messageWaiting());
        EXPECT_EQ(receiver.next().text, "by " + id);
    }
    EXPECT_EQ(receiver.finish(), 0);
}

TEST_F(IpcTest, BadOrSilentProcessIdsSendNothing) {
    struct Case {
        std::string id;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"abc", {"ipc Send Test std::invalid_argument", "stol"}},
        {"", {"ipc Send Test std::invalid_argument", "stol"}},
        {"99999999999", {"ipc Send Test std::exception", "stol"}},
        {"-2147483649", {"ipc Send Test std::exception", "stol"}},
        {"-5", {}},
        {"0", {}},
        // This test process never opened a receiver.
        {std::to_string(::getpid()), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        tessavine_test::LogCapture capture;
        VORA::Platform::Misc::ipcSend(c.id, "x");
        EXPECT_EQ(capture.pieces(), c.pieces);
    }
}

TEST_F(IpcTest, BlockFromAnotherSenderEndsAtItsNulOrItsSize) {
    struct Case {
        const char* name;
        std::string block;
        std::string text;
    };
    std::string padded(10000, '\0');
    padded.replace(0, 5, "hello");
    const std::vector<Case> cases = {
        {"padded", padded, "hello"},
        {"no NUL at all", std::string(10000, 'x'), std::string(10000, 'x')},
        {"short, no NUL", "abc", "abc"},
        {"longer than a block", std::string(10001, 'y'), std::string(10000, 'y')},
    };
    Receiver receiver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sendRawBlock(addressOf(socketOf(receiver.pid())), c.block));
        EXPECT_EQ(receiver.next().text, c.text);
    }
    EXPECT_EQ(receiver.finish(), 0);
}

TEST_F(IpcTest, ShutdownStopsReceivingForGood) {
    Receiver receiver;
    VORA::Platform::Misc::ipcSend(receiver.id(), "before");
    ASSERT_TRUE(receiver.messageWaiting());
    EXPECT_EQ(receiver.next().text, "before");
    EXPECT_EQ(receiver.close(), "closed 1") << "an ipcOpen after shutdown opens nothing";
    VORA::Platform::Misc::ipcSend(receiver.id(), "after");
    EXPECT_FALSE(receiver.messageWaiting());
    EXPECT_EQ(receiver.finish(), 0);
}

TEST_F(IpcTest, RefusesSendersOfAnotherUser) {
    std::string why;
    const std::optional<ChildUser> other = otherUserPeer(why);
    if (!other) GTEST_SKIP() << why;
    {
        // Through the library: another user's sender reaches nothing of ours.
        Receiver receiver;
        ChildProcess sender(peer({"send", receiver.id(), "7"}, other));
        const int status = sender.wait();
        if (status == tessavine_test::kChildCannotSwitchUser || status == tessavine_test::kChildCannotStart) {
            GTEST_SKIP() << "cannot run the peer as 'nobody' (exit " << status << ")";
        }
        ASSERT_EQ(status, 0);
        VORA::Platform::Misc::ipcSend(receiver.id(), "own user");
        ASSERT_TRUE(receiver.messageWaiting());
        EXPECT_EQ(receiver.next().text, "own user") << "nothing of the other user arrived before";
        EXPECT_EQ(receiver.finish(), 0);
    }
    {
        // Straight at the socket, from a process that may reach it (root):
        // a receiver of another user must drop it itself.
        Receiver receiver(Receiver::Open::AtOnce, other);
        ASSERT_FALSE(sendRawBlock(addressOf(socketOf(receiver.pid())), "intruder"))
            << "the receiver acknowledged another user's block";
        ChildProcess sender(peer({"send", receiver.id(), "7"}, other));
        ASSERT_EQ(sender.wait(), 0);
        EXPECT_EQ(receiver.next().text, "nnnnnnn") << "nothing of the other user arrived before";
        EXPECT_EQ(receiver.finish(), 0);
    }
}

// A process of another user that tries to take a receiver's endpoint before
// the receiver opens it: the abstract name the receiver once used, a socket
// at each place the receiver may listen and, when asked, the user's folder
// below the temporary folder itself. It counts the connections it gets.
class Squatter {
public:
    Squatter(pid_t receiver, const ChildUser& user, const std::vector<fs::path>& folders,
             const fs::path& userFolder, bool takeUserFolder)
        : process_(peer(arguments(receiver, folders, takeUserFolder ? userFolder.string() : "-"), user)) {
        const std::string line = process_.readLine();
        ready_ = line.rfind("squatting ", 0) == 0 && line != "squatting 0";
    }

    bool ready() const { return ready_; }

    // Ends the squatter: the connections it got, or -1.
    int connections() {
        if (!result_) {
            process_.closeInput();
            const int status = process_.wait();
            result_ = status >= 0 && status <= 100 ? status : -1;
        }
        return *result_;
    }

private:
    static std::vector<std::string> arguments(pid_t receiver, const std::vector<fs::path>& folders,
                                              const std::string& take) {
        std::vector<std::string> result{"squat", std::to_string(receiver), take};
        for (const fs::path& folder : folders) result.push_back(folder.string());
        return result;
    }

    ChildProcess process_;
    bool ready_ = false;
    std::optional<int> result_;
};

TEST_F(IpcTest, AnotherUserCannotTakeTheEndpointFirst) {
    std::string why;
    const std::optional<ChildUser> other = otherUserPeer(why);
    if (!other) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        bool runtimeFolder;        // XDG_RUNTIME_DIR is set
        bool userFolderExists;     // the user's folder below the temporary folder was made before
        bool otherTakesUserFolder; // the other user tries to make that folder first
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"in the runtime folder", true, false, true, true},
        {"in the user's folder below the temporary folder", false, true, true, true},
        {"user's folder made by another user: refused", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useRuntimeFolder(c.runtimeFolder);
        const fs::path userFolder = VORA::Platform::IpcTransportLinux::fallbackFolder();
        fs::remove_all(userFolder);
        if (c.userFolderExists) {
            fs::create_directory(userFolder);
            fs::permissions(userFolder, fs::perms(0700));
        }
        Receiver receiver(Receiver::Open::OnCue);
        Squatter squatter(receiver.pid(), *other, {runtime(), userFolder}, userFolder, c.otherTakesUserFolder);
        ASSERT_TRUE(squatter.ready()) << "the other user took nothing";
        EXPECT_EQ(receiver.open(), c.delivered ? "ready 1" : "ready 2");
        VORA::Platform::Misc::ipcSend(receiver.id(), "for the receiver");
        EXPECT_EQ(squatter.connections(), 0) << "the sender spoke to the other user's socket";
        ASSERT_EQ(receiver.messageWaiting(), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(receiver.next().text, "for the receiver");
        }
        EXPECT_EQ(receiver.finish(), 0);
    }
}

}  // namespace
