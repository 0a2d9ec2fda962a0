// The loopback server under what a hostile or careless local program does:
// many short connections, lengths that do not parse, heads that never end,
// bodies too large, a stream nobody reads, and no descriptors left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"
#include "tests/tools/raw_http.h"
#include "tools/loopback/loopback_http_server.h"

namespace {

using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using tessavine_loopback::ServerLimits;
using tessavine_test::askFor;
using tessavine_test::connectTo;
using tessavine_test::converse;
using tessavine_test::receiveUntil;
using tessavine_test::sendText;

// Ends after the Host line without the blank line that closes a head, so each test adds its own
// headers and ending. Host is already in it: a case that adds Host sends two.
const std::string kPost = "POST /attribution/tessavine HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// A thread that ended but was never joined keeps its stack mapped.
std::size_t mappingCount() {
    // The kernel writes one line per mapping here, so the number of lines is the number of
    // mappings.
    std::ifstream maps("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
}

// User plus system time of the whole process, all threads together, so a sleeping test thread adds
// next to nothing and what remains is the server's. 1 s and 500000 µs become 1.5.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(LoopbackServer, ConnectionThreadsAreJoinedOnceTheyEnd) {
    LoopbackHttpServer server;
    ASSERT_EQ(askFor(server.port(), "GET / HTTP/1.1\r\n"), 200);
    // Taken after one answered request, so that what the first request sets up once is already in
    // the baseline. That request is also the extra one in the final count.
    const std::size_t before = mappingCount();
    // With 2000 requests the bound below allows 500 new mappings, while two left behind per
    // request would make about 4000.
    constexpr int kRequests = 2000;
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(askFor(server.port(), "GET / HTTP/1.1\r\n"), 200) << i;
    // About two mappings per request when the threads are left unjoined; a
    // few threads may still be ending when the last answer has come.
    EXPECT_LT(mappingCount(), before + kRequests / 4) << "mappings before: " << before;
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kRequests) + 1);
}

TEST(LoopbackServer, ALengthThatIsNotADecimalNumberIsAnswered400) {
    std::atomic<int> handled{0};
    LoopbackHttpServer server([&](const LoopbackRequest&) {
        ++handled;
        return LoopbackResponse{};
    });
    struct Case {
        const char* length;
        int status;
    };
    // The two long numbers are 2^64 - 1, the largest a 64-bit unsigned integer holds, and the
    // first that no longer fits. A leading zero is still a decimal number, so "05" is taken as 5.
    const std::vector<Case> cases = {
        {"-1", 400},  {"18446744073709551615", 400}, {"18446744073709551616", 400}, {"+5", 400},
        {"0x5", 400}, {"5 5", 400},                  {"five", 400},                 {"", 400},
        {"5", 200},   {"05", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Content-Length: ") + c.length);
        EXPECT_EQ(askFor(server.port(), kPost + "Content-Length: " + c.length + "\r\n", "hello", false), c.status);
    }
    // Just "5" and "05" get through; the other eight cases are answered before the handler is
    // called.
    EXPECT_EQ(handled.load(), 2);
    for (const LoopbackRequest& request : server.requests()) EXPECT_EQ(request.body, "hello");
}

TEST(LoopbackServer, LimitsRefuseSlowRequestsAndLargeBodies) {
    std::vector<std::string> refused;
    // The callback runs while the server works, so the list is guarded. List and mutex are
    // declared before the server because it is then destroyed first, and the callback's references
    // stay valid until it is gone.
    std::mutex refusedMutex;
    ServerLimits limits;
    limits.readTimeout = std::chrono::milliseconds(300);
    // The limit itself is still allowed: 1024 bytes get 200, and a declared 1025 gets 413.
    limits.maxBodyBytes = 1024;
    // Requests are still counted but not stored, which is why the checks below expect a count of 1
    // beside an empty list.
    limits.keepRequests = false;
    limits.refused = [&](int status, const std::string& why) {
        std::lock_guard<std::mutex> lock(refusedMutex);
        refused.push_back(std::to_string(status) + " " + why);
    };
    LoopbackHttpServer server({}, 0, limits);

    EXPECT_EQ(askFor(server.port(), kPost, std::string(1024, 'x')), 200);
    // Refused from the head alone: the body is never sent.
    EXPECT_EQ(askFor(server.port(), kPost + "Content-Length: 1025\r\n", "", false), 413);

    struct Stalled {
        const char* name;
        std::string sent;
    };
    // The first stops inside the Host line, before any blank line. The second has a complete head
    // but 4 of its 10 body bytes. Each must run into its own time-out, with its own message.
    const std::vector<Stalled> stalls = {
        {"half a head", "POST /attribution/tessavine HTTP/1.1\r\nHost: 127.0"},
        {"half a body", kPost + "Content-Length: 10\r\n\r\nhalf"},
    };
    for (const Stalled& stall : stalls) {
        SCOPED_TRACE(stall.name);
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendText(fd, stall.sent));
        // The rest never comes: only the server's time-out can answer.
        const std::string answer = receiveUntil(fd, "\r\n\r\n");
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
        ::close(fd);
    }
    // A connection that sends nothing is closed without an answer.
    const int idle = connectTo(server.port());
    ASSERT_GE(idle, 0);
    EXPECT_EQ(receiveUntil(idle, "\r\n"), "");
    ::close(idle);

    // Only the 1024-byte post counts; neither the refused requests nor the silent connection do.
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(server.requests().empty());
    std::lock_guard<std::mutex> lock(refusedMutex);
    // The requests are made one at a time, so the entries follow their order. The silent
    // connection adds none.
    EXPECT_EQ(refused, (std::vector<std::string>{"413 a body of 1025 bytes is larger than 1024",
                                                 "408 the request head did not arrive within 300 ms",
                                                 "408 the request body did not arrive within 300 ms"}));
}

TEST(LoopbackServer, ARequestThatCouldBeReadTwoWaysIsRefused) {
    std::mutex seenMutex;
    std::vector<std::string> seen;  // the targets the handler was given
    LoopbackHttpServer server([&](const LoopbackRequest& request) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(request.target);
        LoopbackResponse response;
        response.keepAlive = true;  // so what follows a body would be read as a request
        return response;
    });
    // What follows the body on the same connection, if it were read as one.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    // One chunk of 5 bytes, then the chunk of length 0 that ends such a body.
    const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        int status;
    };
    // The first case is the control: one length and one origin pass. In the folded case the line
    // starting with a space continues X-A, so one reader finds no length and another finds 5.
    // Where the smuggled request follows, a wrong idea of the body's end would make it the next
    // request.
    const std::vector<Case> cases = {
        {"one of each", "Content-Length: 5\r\nOrigin: http://a.test\r\n", "hello", 200},
        {"two lengths", "Content-Length: 5\r\nContent-Length: 0\r\n", "hello", 400},
        {"the same length twice", "Content-Length: 5\r\ncontent-length: 5\r\n", "hello", 400},
        {"two origins", "Content-Length: 0\r\nOrigin: http://127.0.0.1:1\r\nOrigin: http://a.test\r\n", "", 400},
        {"two hosts", "Content-Length: 0\r\nHost: 127.0.0.1\r\n", "", 400},
        {"a chunked body", "Transfer-Encoding: chunked\r\n", chunked + smuggled, 400},
        {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked + smuggled, 400},
        {"white space before the colon", "Content-Length : 5\r\n", "hello" + smuggled, 400},
        {"a folded length", "X-A: 1\r\n Content-Length: 5\r\n", "hello" + smuggled, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendText(fd, kPost + c.headers + "\r\n" + c.body));
        const std::string answer = receiveUntil(fd, "\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
        ::close(fd);
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    // Comparing the whole list also catches a smuggled target, which would show up as a further
    // entry.
    EXPECT_EQ(seen, std::vector<std::string>{"/attribution/tessavine"}) << "only the first case reaches the handler";
}

TEST(LoopbackServer, AtItsConnectionLimitTheNextConnectionWaitsForAPlace) {
    ServerLimits limits;
    limits.maxConnections = 4;
    LoopbackHttpServer server({}, 0, limits);
    std::vector<int> idle;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
        idle.push_back(connectTo(server.port()));
        ASSERT_GE(idle.back(), 0);
    }
    // A finished connect does not mean the server has taken the connection yet, so this polls for
    // up to 10 s (2000 times 5 ms).
    for (int i = 0; i < 2000 && server.connectionCount() < limits.maxConnections; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.connectionCount(), limits.maxConnections);
    // Connected (the listen queue takes it) and asking, but not served...
    const int waiting = connectTo(server.port());
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(sendText(waiting, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // That nothing happens can only be seen by waiting: this gives the server time to take a fifth
    // connection if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.connectionCount(), limits.maxConnections);
    EXPECT_EQ(server.requestCount(), 0u);
    // ... until a place is free.
    ::close(idle.back());
    // Taken off the list so that the last loop does not close the same descriptor number twice; by
    // then it could belong to something else.
    idle.pop_back();
    EXPECT_EQ(receiveUntil(waiting, "\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
    // The count is of connections taken so far, not of those open: 4 and then 1 make 5, although
    // one of the first four is closed.
    EXPECT_EQ(server.connectionCount(), limits.maxConnections + 1);
    ::close(waiting);
    for (const int fd : idle) ::close(fd);
}

TEST(LoopbackServer, AStreamToAPeerThatDoesNotReadEndsAfterItsSendTimeout) {
    std::atomic<std::size_t> sentBytes{0};
    std::atomic<bool> ended{false};
    LoopbackHttpServer server([&](const LoopbackRequest&) {
        LoopbackResponse response;
        response.streamSendTimeout = std::chrono::milliseconds(200);
        // The server calls this after the handler has returned, so it may use the test's counters,
        // which outlive the server, but not the local response.
        response.stream = [&](const std::function<bool(std::string_view)>& send) {
            const std::string chunk(64 * 1024, 'x');
            while (send(chunk)) sentBytes += chunk.size();
            // Reached only once send has returned false, since nothing else leaves the loop. The
            // refused chunk is not added to the total.
            ended = true;
        };
        return response;
    });
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Never read: the socket buffers fill and the stream gives up.
    EXPECT_TRUE(tessavine_test::waitUntil([&] { return ended.load(); }, std::chrono::minutes(2)));
    // 64 MiB, or 1024 chunks of 64 KiB.
    EXPECT_LT(sentBytes.load(), 64u << 20) << "what the kernel buffers, not an endless stream";
    ::close(fd);
}

TEST(LoopbackServer, OutOfDescriptorsTheAcceptorWaitsInsteadOfSpinning) {
    LoopbackHttpServer server;
    std::vector<int> clients;
    // Server and client sockets are opened before the limit drops, because afterwards none could
    // be.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The lowest free descriptor becomes the limit: none can be opened.
    const int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit low = old;
    // The limit is one above the highest number allowed. If 0 to 9 are in use, dup returns 10, and
    // a limit of 10 leaves no free number. Only the soft limit changes, so it can be raised again
    // later.
    low.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    // The kernel completes these connections in the listen queue without a descriptor on the
    // server's side. The listening socket therefore stays ready while each accept fails, which
    // would keep a loop without a pause busy.
    for (const int fd : clients) ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const double start = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double spent = cpuSeconds() - start;
    // Restored before the check, so that everything after it can open descriptors again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    // A thread spinning throughout would use about 0.6 s, three times the bound.
    EXPECT_LT(spent, 0.2) << "CPU seconds spent by the acceptor in 0.6 s without descriptors";

    // Once descriptors are free again the waiting connections are served.
    for (const int fd : clients) {
        ASSERT_TRUE(sendText(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(receiveUntil(fd, "\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
        ::close(fd);
    }
}

}  // namespace
