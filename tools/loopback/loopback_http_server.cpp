#include "tools/loopback/loopback_http_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tessavine_loopback {
namespace {

// Reading stops once 1,048,576 bytes are buffered without an empty line; the connection is then
// closed without an answer.
constexpr std::size_t kMaxHeadSize = 1 << 20;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // A blank value has no first character to cut from, and substr would throw on npos.
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Header fields that decide how the request is read or whom it is from:
// a second one could be read otherwise by the next program along.
bool decidesByIt(const std::string& lowerCaseName) {
    return lowerCaseName == "content-length" || lowerCaseName == "transfer-encoding" || lowerCaseName == "host" ||
           lowerCaseName == "origin";
}

// Parses the request line and header fields of head (without the empty
// line). kHeadParsed, kHeadUnreadable (no request line), or 400 with `why`.
constexpr int kHeadParsed = 0;
constexpr int kHeadUnreadable = -1;
int parseHead(const std::string& head, LoopbackRequest& request, std::string& why) {
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return kHeadUnreadable;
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
        const std::string name = lowerCase(line.substr(0, colon));
        // "Content-Length : 5" (or a folded line) names no field this
        // server knows, yet another may read it as one.
        if (name.find_first_of(" \t") != std::string::npos) {
            why = "the header field name \"" + line.substr(0, colon) + "\" has white space";
            return 400;
        }
        const bool repeated = !request.headers.emplace(name, trimmed(line.substr(colon + 1))).second;
        if (repeated && decidesByIt(name)) {
            why = "the header field " + line.substr(0, colon) + " is repeated";
            return 400;
        }
        if (repeated) request.headers[name] = trimmed(line.substr(colon + 1));
    }
    return kHeadParsed;
}

// HTTP gives 1xx, 204 and 304 answers no body; answer() then adds no Content-Length and sends no
// body bytes.
bool hasBodyFor(int status) { return !(status < 200 || status == 204 || status == 304); }

// Content-Length as a plain run of decimal digits; a sign, anything else or
// a value past what a string can hold is not a length.
bool parseLength(const std::string& text, std::size_t& length) {
    if (text.empty()) return false;
    const std::size_t most = std::string().max_size();
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        // Tests before multiplying, so value cannot wrap. If most were 255, then after 25 a digit
        // 5 passes (250 / 10 is 25) and a digit 6 is refused (249 / 10 is 24).
        if (value > (most - digit) / 10) return false;
        value = value * 10 + digit;
    }
    length = value;
    return true;
}

const char* reasonFor(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 503: return "Service Unavailable";
        default: return "Refused";
    }
}

}  // namespace

// Finds only lower-case names, since parseHead() stores them so. A missing field and an empty one
// both give an empty string; hasHeader() tells them apart.
std::string LoopbackRequest::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

bool LoopbackRequest::hasHeader(const std::string& lowerCaseName) const {
    return headers.count(lowerCaseName) != 0;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::uint16_t port, ServerLimits limits)
    : handler_(std::move(handler)), limits_(std::move(limits)), listener_(port, 256) {
    // Calling an empty std::function would throw, so a default handler stands in.
    if (!handler_) handler_ = [](const LoopbackRequest&) { return LoopbackResponse{}; };
    acceptor_ = std::thread(&LoopbackHttpServer::acceptLoop, this);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the same lock as the interrupts: a connection is either on the list by now and
        // gets interrupted, or acceptLoop() sees stopping_ and closes it.
        stopping_ = true;
        // Wakes connection threads blocked in receive or send.
        for (const SocketHandle connection : openConnections_) interrupt(connection);
    }
    // Wakes threads that wait on the condition and not on a socket: delayed answers and stalled
    // ones.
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
    return requestCount_;
}

std::size_t LoopbackHttpServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionCount_;
}

bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Requests are counted before the handler runs, so true means they have arrived, not that they
    // were answered.
    return changed_.wait_for(lock, timeout, [&] { return requestCount_ >= count; });
}

void LoopbackHttpServer::acceptLoop() {
    for (;;) {
        {
            // At the limit the next connections wait in the listen queue,
            // not on threads of their own.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] {
                return stopping_ || limits_.maxConnections == 0 || openConnections_.size() < limits_.maxConnections;
            });
            if (stopping_) return;
        }
        const SocketHandle connection = listener_.accept();
        if (connection == kNoSocket) return;
        reapFinished();
        if (!startServing(connection)) {
            refuse(connection, 503, "no thread could be started for the connection");
            closeSocket(connection);
            // Threads come back as connections end: wait for one rather
            // than failing every connection in the queue at once.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
        }
    }
}

bool LoopbackHttpServer::startServing(SocketHandle connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        closeSocket(connection);
        return true;
    }
    // The thread learns where it is kept, to report itself ended; it
    // cannot look before this lock is released.
    const Threads::iterator self = connections_.emplace(connections_.end());
    try {
        *self = std::thread(&LoopbackHttpServer::serve, this, connection, self);
    } catch (const std::system_error&) {
        // Out of threads (a process limit): the server carries on.
        connections_.erase(self);
        return false;
    }
    openConnections_.push_back(connection);
    ++connectionCount_;
    return true;
}

void LoopbackHttpServer::reapFinished() {
    std::vector<Threads::iterator> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(finished_);
    }
    // They have done all but return: joining them waits for nothing.
    for (const Threads::iterator& thread : ended) thread->join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Joined first, as destroying a joinable std::thread ends the program. A std::list keeps the
    // other threads' iterators valid across the erase.
    for (const Threads::iterator& thread : ended) connections_.erase(thread);
}

bool LoopbackHttpServer::sleepUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the state of stopping_, so this is true after the full delay and false when
    // the stop cut it short. Notifications for new requests do not end the wait.
    return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void LoopbackHttpServer::serve(SocketHandle connection, Threads::iterator self) {
    std::string buffer;
    LoopbackRequest request;
    for (;;) {
        std::string why;
        const int read = readRequest(connection, buffer, request, why);
        if (read != kRequestRead) {
            if (read != kConnectionEnded) refuse(connection, read, why);
            break;
        }
        if (!answer(connection, request)) break;
        request = LoopbackRequest();
    }

    finishSending(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    openConnections_.erase(std::remove(openConnections_.begin(), openConnections_.end(), connection),
                           openConnections_.end());
    closeSocket(connection);
    finished_.push_back(self);
    // A place is free for the acceptor.
    changed_.notify_all();
}

int LoopbackHttpServer::readRequest(SocketHandle connection, std::string& buffer, LoopbackRequest& request,
                                    std::string& why) {
    const Deadline deadline = limits_.readTimeout.count() > 0
                                  ? std::chrono::steady_clock::now() + limits_.readTimeout
                                  : kNoDeadline;
    auto timedOut = [&](const char* what) {
        why = std::string("the ") + what + " did not arrive within " + std::to_string(limits_.readTimeout.count()) +
              " ms";
        return 408;
    };
    // Each byte is looked at once, however small the pieces the head comes
    // in: the end cannot begin before the last three bytes already seen.
    std::size_t headEnd = std::string::npos;
    for (std::size_t scanned = 0;;) {
        headEnd = buffer.find("\r\n\r\n", scanned);
        if (headEnd != std::string::npos || buffer.size() >= kMaxHeadSize) break;
        scanned = buffer.size() < 3 ? 0 : buffer.size() - 3;
        const Received got = receiveMore(connection, buffer, deadline);
        // A connection left idle between requests just closes.
        if (got == Received::TimedOut) return buffer.empty() ? kConnectionEnded : timedOut("request head");
        if (got == Received::End) break;
    }
    if (headEnd == std::string::npos) return kConnectionEnded;
    const int parsed = parseHead(buffer.substr(0, headEnd), request, why);
    if (parsed == kHeadUnreadable) return kConnectionEnded;
    if (parsed != kHeadParsed) return parsed;
    // A chunked body read as no body would be taken for the next request.
    if (request.hasHeader("transfer-encoding")) {
        why = "Transfer-Encoding \"" + request.header("transfer-encoding") + "\" is not read: send Content-Length";
        return 400;
    }
    std::size_t length = 0;
    if (request.hasHeader("content-length") && !parseLength(request.header("content-length"), length)) {
        why = "Content-Length \"" + request.header("content-length") + "\" is not a length";
        return 400;
    }
    if (limits_.maxBodyBytes > 0 && length > limits_.maxBodyBytes) {
        why = "a body of " + std::to_string(length) + " bytes is larger than " +
              std::to_string(limits_.maxBodyBytes);
        return 413;
    }
    if (lowerCase(request.header("expect")) == "100-continue") {
        sendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const std::size_t start = headEnd + 4;
    while (buffer.size() - start < length) {
        const Received got = receiveMore(connection, buffer, deadline);
        if (got == Received::TimedOut) return timedOut("request body");
        if (got == Received::End) return kConnectionEnded;
    }
    request.body = buffer.substr(start, length);
    buffer.erase(0, start + length);
    return kRequestRead;
}

void LoopbackHttpServer::refuse(SocketHandle connection, int status, const std::string& why) {
    // Runs without the lock, so several connection threads may be in the callback at once.
    if (limits_.refused) limits_.refused(status, why);
    const std::string body = why + "\n";
    sendAll(connection, "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
            std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

bool LoopbackHttpServer::answer(SocketHandle connection, const LoopbackRequest& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requestCount_;
        if (limits_.keepRequests) requests_.push_back(request);
    }
    changed_.notify_all();

    LoopbackResponse response;
    try {
        // Called without mutex_: handlers of different connections may run at the same time, and
        // one may call requests() without a deadlock.
        response = handler_(request);
    } catch (const std::exception& e) {
        // The fresh response has keepAlive false, so the connection closes after the 500.
        response = LoopbackResponse();
        response.status = 500;
        response.reason = "Handler Failed";
        response.body = e.what();
    }
    const bool awake = response.delay.count() <= 0 || sleepUnlessStopping(response.delay);
    // Tested after the delay, so a response can combine both: wait first, then close without a
    // byte.
    if (!awake || response.closeWithoutAnswer) return false;

    const bool keepAlive = response.keepAlive && lowerCase(request.header("connection")) != "close";
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    bool hasLength = false;
    bool hasConnection = false;
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || lowerCase(name) == "content-length";
        hasConnection = hasConnection || lowerCase(name) == "connection";
    }
    // These lines are not examined, so a Content-Length given here does not stop the computed one
    // from being added.
    for (const std::string& line : response.rawHeaderLines) head += line + "\r\n";
    // Uses the full body size even for HEAD and for stalled answers, whose body is cut only
    // further down.
    if (!hasLength && hasBodyFor(response.status) && !response.stream) {
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    // A stream has no length: its end is the end of the connection.
    if (!hasConnection && (!keepAlive || response.stream)) head += "Connection: close\r\n";
    head += "\r\n";
    if (response.stream) {
        if (sendAll(connection, head)) {
            const auto timeout = response.streamSendTimeout;
            response.stream([connection, timeout](std::string_view data) {
                // The deadline is worked out anew for each piece, so a long stream may outlast the
                // timeout as long as single sends do not.
                return sendAll(connection, data,
                               timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout : kNoDeadline);
            });
        }
        return false;
    }

    std::string_view body = response.body;
    if (request.method == "HEAD" || !hasBodyFor(response.status)) body = {};
    if (response.stallAfterBodyBytes) {
        // With a 10-byte body and a stall after 4, the header promises 10 and 4 are sent, leaving
        // the client waiting for 6. A stall after 20 sends all 10.
        body = body.substr(0, std::min(body.size(), *response.stallAfterBodyBytes));
    }
    // One write: a second small one would wait for the client's delayed
    // acknowledgement of the first on a connection that stays open.
    head.append(body.data(), body.size());
    const bool sent = sendAll(connection, head);
    if (sent && response.stallAfterBodyBytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        // changed_ is also notified for new requests, so the predicate keeps the connection
        // stalled until the stop.
        changed_.wait(lock, [this] { return stopping_; });
        return false;
    }
    return sent && keepAlive;
}

}  // namespace tessavine_loopback
