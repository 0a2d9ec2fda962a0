#include "vora/platform/ipc.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/ipc_transport_linux.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"

namespace {

using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using tessavine_test::Stream;

// The IPC peer program with pipes for its commands and reports; its
// diagnostics go to the test's standard error.
ChildSetup peer(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), IPC_PEER_PATH);
    ChildSetup setup;
    setup.arguments = std::move(arguments);
    setup.input = Stream::Pipe;
    setup.output = Stream::Pipe;
    setup.errors = Stream::Inherit;
    return setup;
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
    Receiver() : process_(peer({"receive"})) {
        const std::string ready = process_.readLine();
        EXPECT_EQ(ready, "ready 1") << "the open line is written once, by the first ipcOpen";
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
    ChildProcess process_;
};

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

SocketAddress receiverAddress(pid_t receiver) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    const std::string name = VORA::Platform::IpcTransportLinux::socketName(receiver);
    std::memcpy(result.address.sun_path + 1, name.data(), name.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return result;
}

// Writes `bytes` to the receiver's socket directly; true if acknowledged.
// Allocates nothing, so a forked child may call it.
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

TEST(IpcTest, DeliversTextsUpToTheLimitToTheFirstCallbackOnly) {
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

TEST(IpcTest, ReadsTheProcessIdAsANumberPrefix) {
    Receiver receiver;
    for (const std::string& id : {"  +" + receiver.id(), receiver.id() + "abc"}) {
        SCOPED_TRACE(id);
        VORA::Platform::Misc::ipcSend(id, "by " + id);
        ASSERT_TRUE(receiver.messageWaiting());
        EXPECT_EQ(receiver.next().text, "by " + id);
    }
    EXPECT_EQ(receiver.finish(), 0);
}

TEST(IpcTest, BadOrSilentProcessIdsSendNothing) {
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

TEST(IpcTest, BlockFromAnotherSenderEndsAtItsNulOrItsSize) {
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
        ASSERT_TRUE(sendRawBlock(receiverAddress(receiver.pid()), c.block));
        EXPECT_EQ(receiver.next().text, c.text);
    }
    EXPECT_EQ(receiver.finish(), 0);
}

TEST(IpcTest, ShutdownStopsReceivingForGood) {
    Receiver receiver;
    VORA::Platform::Misc::ipcSend(receiver.id(), "before");
    ASSERT_TRUE(receiver.messageWaiting());
    EXPECT_EQ(receiver.next().text, "before");
    EXPECT_EQ(receiver.close(), "closed 1") << "an ipcOpen after shutdown opens nothing";
    VORA::Platform::Misc::ipcSend(receiver.id(), "after");
    EXPECT_FALSE(receiver.messageWaiting());
    EXPECT_EQ(receiver.finish(), 0);
}

TEST(IpcTest, RefusesSendersOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no 'nobody' user to act as";
    const tessavine_test::ChildUser other{nobody->pw_uid, nobody->pw_gid};

    Receiver receiver;
    {
        // Through the library: the sender sees a receiver of another user.
        ChildSetup setup = peer({"send", receiver.id(), "7"});
        setup.user = other;
        ChildProcess sender(setup);
        const int status = sender.wait();
        if (status == tessavine_test::kChildCannotSwitchUser || status == tessavine_test::kChildCannotStart) {
            GTEST_SKIP() << "cannot run the peer as 'nobody' (exit " << status << ")";
        }
        ASSERT_EQ(status, 0);
    }
    {
        // Straight at the socket: the receiver itself must drop it.
        const std::string block = "intruder";
        const SocketAddress address = receiverAddress(receiver.pid());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid) != 0 || ::setuid(other.uid) != 0) ::_exit(125);
            ::_exit(sendRawBlock(address, block) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the receiver acknowledged another user's block";
    }
    VORA::Platform::Misc::ipcSend(receiver.id(), "own user");
    ASSERT_TRUE(receiver.messageWaiting());
    EXPECT_EQ(receiver.next().text, "own user") << "nothing of the other user arrived before";
    EXPECT_EQ(receiver.finish(), 0);
}

}  // namespace
