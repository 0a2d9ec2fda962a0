/*
 * Checks the search for a free TCP port by occupying real ports and asking for one from there on.
 * The sockets stay open while the question is asked, because a port counts as used only as long as
 * its owner lives. Covered are listeners, the client end of a connection, an IPv6 listener that
 * also takes IPv4, and the end of the port range. Where the machine does not allow the setup, a
 * test tries other ports or is skipped.
 */
#include "vora/platform/tcp_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

// Owns one IPv4 TCP socket and closes it at the end of its scope, which frees the port. It cannot
// be copied, since two owners would close the same descriptor. The calls report failure as false
// and leave the decision to the test.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Port 0 picks a free one.
    bool bind(unsigned port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool listen() { return ::listen(fd_, 4) == 0; }
    bool connect(unsigned port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // Asks the system for the local port, which is the only way to learn it after binding to port
    // 0 or connecting without a bind.
    unsigned port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

private:
    int fd_;
};

TEST(TcpPortTest, SkipsPortsThatListenersUse) {
    // Listeners on p and p + 1; p + 2 only bound, which keeps other programs
    // off it without putting it into the table. Other processes of this
    // machine may still hold p + 2 on another address: then try elsewhere.
    // The candidates lie below the range the system draws outgoing ports
    // from, which a busy machine fills with closing connections.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> below(10000, 32000);
    std::string lastAnswer;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Declared inside the loop so that each attempt, also one left by continue, gives its
        // three ports back before the next.
        Socket first, second, reserved;
        const unsigned p = below(random);
        // The largest p is 32000, so p + 2 stays well within the port range.
        if (!first.bind(p) || !second.bind(p + 1) || !reserved.bind(p + 2)) continue;
        ASSERT_TRUE(first.listen());
        ASSERT_TRUE(second.listen());

        // The search prints its table size to standard output. The capture ends before any check,
        // so a failure message is not swallowed by it.
        testing::internal::CaptureStdout();
        const std::string port = VORA::Platform::Misc::getAvailableTCPPort(static_cast<unsigned short>(p));
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::regex_match(output, std::regex("\tNumber of entries: [0-9]+\n"))) << output;
        ASSERT_NE(port, std::to_string(p)) << "a listening port was handed out";
        ASSERT_NE(port, std::to_string(p + 1)) << "a listening port was handed out";
        lastAnswer = port;
        // A higher port is a valid answer when something else holds p + 2, but it does not show
        // that the search stops at the first free one, so another p is tried.
        if (port != std::to_string(p + 2)) continue;
        // The starting port is itself a candidate: asked from p + 2, the search answers p + 2 and
        // not the one after it.
        EXPECT_EQ(VORA::Platform::Misc::getAvailableTCPPort(static_cast<unsigned short>(p + 2)), std::to_string(p + 2));
        return;
    }
    FAIL() << "never got the free port behind two listeners; last answer " << lastAnswer;
}

TEST(TcpPortTest, ConnectedEndsCountAsUsed) {
    Socket listener;
    ASSERT_TRUE(listener.bind(0));
    ASSERT_TRUE(listener.listen());
    Socket client;
    // The connection completes without an accept, because the system finishes the handshake for a
    // listening socket. The client never binds, so connecting gives it a port, and that port is in
    // use without any listener on it.
    ASSERT_TRUE(client.connect(listener.port()));
    const unsigned clientPort = client.port();
    EXPECT_NE(VORA::Platform::Misc::getAvailableTCPPort(static_cast<unsigned short>(clientPort)),
              std::to_string(clientPort));
}

// An IPv6 wildcard listener that also takes IPv4 (IPV6_V6ONLY off) holds
// the IPv4 port too, though only the IPv6 table lists it.
TEST(TcpPortTest, DualStackListenerCountsAsUsed) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 here";
    const int off = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no dual-stack listener can be opened here";
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned port = ntohs(address.sin6_port);
    {
        // The inner scope closes this socket before the search runs, so only the IPv6 listener can
        // make the port count as used.
        Socket ipv4;
        EXPECT_FALSE(ipv4.bind(port)) << "the dual-stack listener does not hold the IPv4 port";
    }
    EXPECT_NE(VORA::Platform::Misc::getAvailableTCPPort(static_cast<unsigned short>(port)), std::to_string(port));
    ::close(fd);
}

TEST(TcpPortTest, NoFreePortAtTheTopThrows) {
    Socket top;
    // With the last port taken there is nothing above to try, and the search must report that
    // instead of starting again at low ports.
    if (!top.bind(65535) || !top.listen()) GTEST_SKIP() << "port 65535 cannot be taken here";
    try {
        VORA::Platform::Misc::getAvailableTCPPort(65535);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "not found usable port");
    }
}

}  // namespace
