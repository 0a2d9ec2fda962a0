#include "tools/loopback/loopback_http_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace tessavine_loopback {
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

// Parses the request line and header fields of head (without the empty line).
bool parseHead(const std::string& head, LoopbackRequest& request) {
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    request.version = requestLine.substr(secondSpace + 1);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                                 : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[lowerCase(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    return true;
}

bool hasBodyFor(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

std::string LoopbackRequest::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

bool LoopbackRequest::hasHeader(const std::string& lowerCaseName) const {
    return headers.count(lowerCaseName) != 0;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::uint16_t port)
    : handler_(std::move(handler)), listener_(port, 256) {
    if (!handler_) handler_ = [](const LoopbackRequest&) { return LoopbackResponse{}; };
    acceptor_ = std::thread(&LoopbackHttpServer::acceptLoop, this);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Wakes connection threads blocked in receive or send.
        for (const SocketHandle connection : openConnections_) interrupt(connection);
    }
    changed_.notify_all();
    listener_.stop();
    acceptor_.join();
    // The acceptor has ended, so the list no longer grows.
    for (std::thread& connection : connections_) connection.join();
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<LoopbackRequest> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackHttpServer::acceptLoop() {
    for (;;) {
        const SocketHandle connection = listener_.accept();
        if (connection == kNoSocket) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            closeSocket(connection);
            return;
        }
        openConnections_.push_back(connection);
        connections_.emplace_back(&LoopbackHttpServer::serve, this, connection);
    }
}

bool LoopbackHttpServer::sleepUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void LoopbackHttpServer::serve(SocketHandle connection) {
    std::string buffer;
    std::size_t headEnd;
    LoopbackRequest request;
    bool complete = false;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < kMaxHeadSize) {
        if (!receiveMore(connection, buffer)) break;
    }
    if (headEnd != std::string::npos && parseHead(buffer.substr(0, headEnd), request)) {
        if (lowerCase(request.header("expect")) == "100-continue") {
            sendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        const std::string lengthText = request.header("content-length");
        const std::size_t length = std::strtoul(lengthText.c_str(), nullptr, 10);
        std::string body = buffer.substr(headEnd + 4);
        while (body.size() < length && receiveMore(connection, body)) {
        }
        complete = body.size() >= length;
        request.body = body.substr(0, length);
    }

    if (complete) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        changed_.notify_all();

        LoopbackResponse response;
        try {
            response = handler_(request);
        } catch (const std::exception& e) {
            response = LoopbackResponse();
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
                head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            }
            if (!hasConnection) head += "Connection: close\r\n";
            head += "\r\n";

            std::string_view body = response.body;
            if (request.method == "HEAD" || !hasBodyFor(response.status)) body = {};
            if (response.stallAfterBodyBytes) {
                body = body.substr(0, std::min(body.size(), *response.stallAfterBodyBytes));
            }
            if (response.stream) {
                if (sendAll(connection, head)) {
                    response.stream([connection](std::string_view data) { return sendAll(connection, data); });
                }
            } else if (sendAll(connection, head) && sendAll(connection, body) && response.stallAfterBodyBytes) {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_; });
            }
        }
    }

    finishSending(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    openConnections_.erase(std::remove(openConnections_.begin(), openConnections_.end(), connection),
                           openConnections_.end());
    closeSocket(connection);
}

}  // namespace tessavine_loopback
