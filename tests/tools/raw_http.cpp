#include "tests/tools/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace tessavine_test {

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Only a hung peer gets this far: a loaded machine may keep a live one
    // quiet for seconds.
    const timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendText(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // send may take fewer bytes than offered, so the loop goes on from done. MSG_NOSIGNAL
        // makes a closed peer a -1 here instead of a SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

std::string receiveUntil(int fd, const std::string& stopAt) {
    std::string answer;
    char chunk[4096];
    // Only what is new is searched (with the bytes before it that could start
    // the mark): a stream of megabytes searched whole after every read would
    // fall behind its sender on a slow machine.
    std::size_t from = 0;
    for (ssize_t got; answer.find(stopAt, from) == std::string::npos && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        from = answer.size() >= stopAt.size() ? answer.size() - stopAt.size() + 1 : 0;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    return answer;
}

std::string converse(int port, const std::string& head, const std::string& body, const std::string& stopAt,
                     bool withLength) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    const std::string length = withLength ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
    sendText(fd, head + length + "Connection: close\r\n\r\n" + body);
    const std::string answer = receiveUntil(fd, stopAt);
    ::close(fd);
    return answer;
}

int askFor(int port, const std::string& head, const std::string& body, bool withLength) {
    const std::string answer = converse(port, head, body, "\r\n", withLength);
    // For "HTTP/1.1 404 Not Found" the number starts at offset 9 and atoi stops at the space,
    // giving 404. An empty answer fails the comparison and gives -1.
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

}  // namespace tessavine_test
