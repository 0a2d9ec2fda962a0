#include "tools/loopback/lean_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace tessavine_loopback {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\n{}";
constexpr std::string_view kKeptAliveAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads errno, so it must follow the failed call with nothing in between that could change it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a header field in head (case-insensitive name), or empty.
std::string_view headerValue(std::string_view head, std::string_view name) {
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        // The size test comes first so that line[name.size()] stays inside the line. Only the line
        // is lower-cased, so name must be passed in lower case.
        if (line.size() > name.size() && line[name.size()] == ':') {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(line[i]) == name[i];
            if (same) {
                std::string_view value = line.substr(name.size() + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                return value;
            }
        }
        lineStart = lineEnd;
    }
    return {};
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // the peer went away; its read will tell
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

struct LeanHttpServer::Connection {
    int fd = -1;
    std::string input;
    // 0 can serve as the mark because a found head puts the body at offset 4 or later.
    std::size_t bodyStart = 0;  // 0 until the head is complete
    std::size_t contentLength = 0;
    bool continueSent = false;
    bool complete = false;
    bool answered = false;
};

LeanHttpServer::LeanHttpServer() : LeanHttpServer(Options()) {}

LeanHttpServer::LeanHttpServer(Options options) : keepAlive_(options.keepAlive) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) fail("socket");
    // A fixed port may still have old connections in TIME_WAIT, which would make bind fail; with
    // port 0 the kernel picks a free one.
    if (options.port != 0) {
        const int on = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options.port);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listenFd_, 4096) != 0) fail("listen");
    // With port 0 the number is known only after bind, so it is read back from the socket.
    socklen_t length = sizeof address;
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    port_ = ntohs(address.sin_port);

    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (wakeFd_ < 0 || epollFd_ < 0) fail("eventfd/epoll");
    for (int fd : {listenFd_, wakeFd_}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
    }
    // Started last, since run() uses the three descriptors and the epoll registrations from its
    // first step.
    thread_ = std::thread([this] { run(); });
}

LeanHttpServer::~LeanHttpServer() {
    // An eventfd takes an eight-byte integer; a nonzero one makes it readable, which ends run().
    // The descriptors are closed only after the join, while nothing else uses them.
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(epollFd_);
    ::close(wakeFd_);
    ::close(listenFd_);
}

// Read afresh for each request; answers already queued keep the due time they were given.
void LeanHttpServer::setAnswerDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }

void LeanHttpServer::setRecordBodies(bool on) { recordBodies_ = on; }

std::vector<std::string> LeanHttpServer::takeBodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving out leaves bodies_ empty, so a body is handed out once.
    return std::move(bodies_);
}

bool LeanHttpServer::waitReceived(std::uint64_t count, std::chrono::milliseconds timeout) {
    return waitFor(received_, count, timeout);
}

bool LeanHttpServer::waitFinished(std::uint64_t count, std::chrono::milliseconds timeout) {
    return waitFor(finished_, count, timeout);
}

bool LeanHttpServer::waitFor(Counter& counter, std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set before the value is first tested, as bump() relies on. There is one awaited per counter,
    // so a counter serves one waiter at a time.
    counter.awaited = count;
    const bool reached = changed_.wait_for(lock, timeout, [&] { return counter.value.load() >= count; });
    // With the largest value as target, bump() returns early and the server thread skips the lock
    // while nobody waits.
    counter.awaited = std::numeric_limits<std::uint64_t>::max();
    return reached;
}

// The increment comes before the read of awaited, and a waiter sets awaited
// before it reads the value (all sequentially consistent), so one of the two
// always sees the other: no wake-up is lost.
void LeanHttpServer::bump(Counter& counter) {
    const std::uint64_t now = ++counter.value;
    if (now < counter.awaited.load()) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    // Taking the mutex just before this waits out a waiter that has tested the value but is not
    // yet asleep; otherwise the notification could fall into that gap.
    changed_.notify_all();
}

void LeanHttpServer::run() {
    std::unordered_map<int, Connection> connections;
    std::multimap<Clock::time_point, int> due;  // delayed answers
    std::vector<epoll_event> events(256);

    // The erase destroys the Connection, so references to it must not be used after this call.
    auto close = [&](int fd) {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections.erase(fd);
    };

    for (;;) {
        int timeoutMs = -1;
        if (!due.empty()) {
            // Rounded up: with 0.3 ms left, rounding down would give a timeout of 0 and the loop
            // would spin until the answer is due.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Clock::now());
            timeoutMs = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        const int ready = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeoutMs);
        // After an interrupted wait ready is -1, so the event loop is skipped and due answers are
        // still sent.
        if (ready < 0 && errno != EINTR) break;

        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wakeFd_) {
                // The destructor closes only the server's own three descriptors, so client sockets
                // must be closed here.
                for (auto& [open, connection] : connections) ::close(open);
                return;
            }
            if (fd == listenFd_) {
                acceptAll(connections);
                continue;
            }
            auto found = connections.find(fd);
            if (found == connections.end()) continue;
            Connection& connection = found->second;
            // The end is acted on only after the parsing below, so a request that arrived together
            // with the client's close is still counted and, without a delay, answered.
            const bool gone = receiveFrom(connection);
            // A kept-alive connection may carry the next request as soon as
            // the last one is answered.
            while (!connection.complete && takeRequest(connection)) {
                const std::int64_t delay = delayMs_.load();
                if (delay > 0) {
                    // complete stays true until answer() runs, which stops this loop: a connection
                    // has at most one queued answer, and answers keep the order of their requests.
                    due.emplace(Clock::now() + std::chrono::milliseconds(delay), fd);
                } else {
                    answer(connection);  // first: the client waits for it
                }
                bump(received_);
            }
            if (gone) {
                // Without keep-alive a request counts as finished when the client closes after its
                // answer; with keep-alive answer() has counted it already.
                if (connection.answered && !keepAlive_) bump(finished_);
                // The kernel may give this descriptor number to the next client, who would then
                // receive the answer left in the queue.
                for (auto it = due.begin(); it != due.end();) it = it->second == fd ? due.erase(it) : std::next(it);
                close(fd);
            }
        }

        const auto now = Clock::now();
        while (!due.empty() && due.begin()->first <= now) {
            auto found = connections.find(due.begin()->second);
            due.erase(due.begin());
            if (found == connections.end()) continue;
            answer(found->second);
            // A following request may already sit in input, and epoll will not report bytes that
            // were read before. With a 50 ms delay, two requests sent together are answered about
            // 50 and 100 ms after arrival.
            while (!found->second.complete && takeRequest(found->second)) {
                due.emplace(now + std::chrono::milliseconds(delayMs_.load()), found->first);
                bump(received_);
            }
        }
    }
}

void LeanHttpServer::acceptAll(std::unordered_map<int, Connection>& connections) {
    for (;;) {
        // Client sockets must be non-blocking, because receiveFrom() reads until recv reports that
        // nothing is left.
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) return;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = client;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, client, &event);
        connections[client].fd = client;
        ++accepted_;
    }
}

bool LeanHttpServer::receiveFrom(Connection& connection) {
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            // Without keep-alive, bytes after the one request are dropped, but reading goes on
            // because that is how the client's close is noticed.
            if (!connection.complete || keepAlive_) connection.input.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // True when the client has closed or the socket failed; false when it is merely drained.
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

bool LeanHttpServer::takeRequest(Connection& connection) {
    readFrom(connection);
    return connection.complete;
}

// Called again as bytes arrive, and parses the head just once. For "POST / HTTP/1.1",
// "Content-Length: 5" and body "hello", headEnd is 34, bodyStart 38 and end 43; until 43 bytes are
// there it returns with complete still false.
void LeanHttpServer::readFrom(Connection& connection) {
    if (connection.bodyStart == 0) {
        const std::size_t headEnd = connection.input.find("\r\n\r\n");
        if (headEnd == std::string::npos) return;
        connection.bodyStart = headEnd + 4;
        // Keeps the line break of the last field, so headerValue() finds an end for each line.
        const std::string_view head(connection.input.data(), headEnd + 2);
        const std::string_view length = headerValue(head, "content-length");
        connection.contentLength = length.empty() ? 0 : std::strtoull(std::string(length).c_str(), nullptr, 10);
        // A client that sends Expect may hold its body back until told to go on; if the body is
        // already here, the interim answer is left out.
        if (!headerValue(head, "expect").empty() &&
            connection.input.size() < connection.bodyStart + connection.contentLength) {
            sendAll(connection.fd, kContinue);
            connection.continueSent = true;
        }
    }
    const std::size_t end = connection.bodyStart + connection.contentLength;
    if (connection.input.size() < end) return;
    connection.complete = true;
    // The body is copied before input is cut below.
    if (recordBodies_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_.push_back(connection.input.substr(connection.bodyStart, connection.contentLength));
    }
    if (keepAlive_) {
        connection.input.erase(0, end);  // the start of the next request, if any
    } else {
        connection.input.clear();
        connection.input.shrink_to_fit();
    }
}

// Without keep-alive the socket stays open here and complete stays true; run() closes it once the
// client has closed its side.
void LeanHttpServer::answer(Connection& connection) {
    sendAll(connection.fd, keepAlive_ ? kKeptAliveAnswer : kAnswer);
    connection.answered = true;
    if (!keepAlive_) return;
    bump(finished_);
    // Ready for the next request on the same connection.
    connection.complete = false;
    // Back to 0 so that readFrom() looks for a new head in what is left of input.
    connection.bodyStart = 0;
    connection.contentLength = 0;
    connection.continueSent = false;
}

}  // namespace tessavine_loopback
