/*
 * Runs a small HTTP/1.1 server on the loopback address for tests, and can also hold a port that
 * refuses connections. One thread accepts connections and starts a thread for each; that thread
 * reads one request, records it, calls the handler, sends the response and closes. The records,
 * the open descriptors and the stopping flag are shared under one mutex, and one condition
 * variable announces new requests and the stop. The destructor sets the flag, wakes the waiting
 * threads and joins the acceptor before the connection threads. Handlers run without the lock,
 * possibly several at once, and must return before the destructor can finish.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tessavine_test {
namespace {

constexpr std::size_t kMaxHeadSize = 1 << 20;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE that would
        // end the test. A call may send only part, so the loop goes on with the rest.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Appends what arrives to buffer; false at end of stream or on an error.
bool receiveMore(int fd, std::string& buffer) {
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

// Parses the request line and header fields of head (without the empty line).
bool parseHead(const std::string& head, HttpTestRequest& request) {
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
    request.method = requestLine.substr(0, firstSpace);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from index
    // 4.
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    request.version = requestLine.substr(secondSpace + 1);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                                 : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Names are stored in lower case, as header() and hasHeader() expect; a repeated field
        // keeps its last value.
        request.headers[lowerCase(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    return true;
}

bool hasBodyFor(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

std::string HttpTestRequest::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

bool HttpTestRequest::hasHeader(const std::string& lowerCaseName) const {
    return headers.count(lowerCaseName) != 0;
}

// The socket is bound but not told to listen: connections are refused, and the port stays taken
// while the object lives.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the address lets the system choose one; getsockname then tells which.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpTestServer::HttpTestServer(Handler handler, std::uint16_t port) : handler_(std::move(handler)) {
    if (!handler_) handler_ = [](const HttpTestRequest&) { return HttpTestResponse{}; };
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (port != 0) {
        // A fixed port may still have connections in TIME_WAIT from an earlier server; without
        // this option bind could fail.
        const int on = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 256) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(listenFd_);
        throw std::system_error(error, std::generic_category(), "bind/listen");
    }
    port_ = ntohs(address.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        const int error = errno;
        ::close(listenFd_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    // Started last: the thread uses the members set above, and an exception after this point would
    // destroy a joinable thread, which ends the program.
    acceptor_ = std::thread(&HttpTestServer::acceptLoop, this);
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock that acceptLoop takes: a new connection is either already in openFds_
        // and shut down here, or acceptLoop sees the flag and closes it. The lock is released
        // before the joins, because serve needs it to finish.
        stopping_ = true;
        // Wakes connection threads blocked in recv or send.
        for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    // An eventfd takes an eight-byte number; a value above zero makes it readable and ends the
    // poll in acceptLoop.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    acceptor_.join();
    // The acceptor has ended, so the list no longer grows.
    for (std::thread& connection : connections_) connection.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

std::string HttpTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t HttpTestServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool HttpTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpTestServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        connections_.emplace_back(&HttpTestServer::serve, this, fd);
    }
}

bool HttpTestServer::sleepUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for gives true when stopping_ was set, so the result is turned round: true means that
    // the whole delay has passed.
    return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void HttpTestServer::serve(int fd) {
    std::string buffer;
    std::size_t headEnd;
    HttpTestRequest request;
    bool complete = false;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < kMaxHeadSize) {
        if (!receiveMore(fd, buffer)) break;
    }
    if (headEnd != std::string::npos && parseHead(buffer.substr(0, headEnd), request)) {
        // A client that asks for this may hold back its body until the interim answer comes, so
        // the answer must go out before the body is read.
        if (lowerCase(request.header("expect")) == "100-continue") {
            sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        const std::string lengthText = request.header("content-length");
        // A missing header gives an empty text, which reads as 0: the request then has no body.
        const std::size_t length = std::strtoul(lengthText.c_str(), nullptr, 10);
        // The last receive may have brought the start of the body already; the 4 skips the two
        // line ends after the head.
        std::string body = buffer.substr(headEnd + 4);
        while (body.size() < length && receiveMore(fd, body)) {
        }
        // A request whose body is cut short is neither recorded nor answered.
        complete = body.size() >= length;
        request.body = body.substr(0, length);
    }

    if (complete) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the handler runs, so waitForRequests can return before the answer is
            // sent. The lock ends with this block, so a handler may itself call requests() without
            // a deadlock.
            requests_.push_back(request);
        }
        changed_.notify_all();

        HttpTestResponse response;
        try {
            response = handler_(request);
        } catch (const std::exception& e) {
            response = HttpTestResponse();
            response.status = 500;
            response.reason = "Handler Failed";
            response.body = e.what();
        }
        const bool awake = response.delay.count() <= 0 || sleepUnlessStopping(response.delay);
        if (awake && !response.closeWithoutAnswer) {
            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                               response.reason + "\r\n";
            bool hasLength = false;
            bool hasConnection = false;
            for (const auto& [name, value] : response.headers) {
                head += name + ": " + value + "\r\n";
                hasLength = hasLength || lowerCase(name) == "content-length";
                hasConnection = hasConnection || lowerCase(name) == "connection";
            }
            for (const std::string& line : response.rawHeaderLines) head += line + "\r\n";
            if (!hasLength && hasBodyFor(response.status) && !response.stream) {
                // The whole body counts, even when HEAD or a stall sends less: with 10 bytes and a
                // stall after 4, the client is told 10, gets 4 and is left waiting for 6.
                head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            }
            // Only one request is served per connection; closing also marks the end of a streamed
            // body sent without a length.
            if (!hasConnection) head += "Connection: close\r\n";
            head += "\r\n";

            std::string_view body = response.body;
            if (request.method == "HEAD" || !hasBodyFor(response.status)) body = {};
            if (response.stallAfterBodyBytes) {
                body = body.substr(0, std::min(body.size(), *response.stallAfterBodyBytes));
            }
            if (response.stream) {
                // The writer passed in returns false once sending fails, so a stream can stop when
                // the client has gone.
                if (sendAll(fd, head)) response.stream([fd](std::string_view data) { return sendAll(fd, data); });
            } else if (sendAll(fd, head) && sendAll(fd, body) && response.stallAfterBodyBytes) {
                // Keeps the connection open and silent until the server is being destroyed.
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_; });
            }
        }
    }

    ::shutdown(fd, SHUT_WR);
    // Removal and close share the lock, so the destructor cannot shut down a descriptor number
    // that the system has already given to something else.
    std::lock_guard<std::mutex> lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
}

}  // namespace tessavine_test
