// IPC over a Unix stream socket in the abstract namespace, named by the
// receiver's process id: nothing is created in the file system, and the
// name disappears with the process. One connection carries one block: the
// sender writes it, half-closes, and waits for one acknowledgement byte that
// the receiver writes after its handler has returned.
//
// Any local process can connect to an abstract socket, so both ends check
// the other's credentials (SO_PEERCRED): the receiver drops connections
// from other users, and the sender talks only to the process it named, of
// its own user, so no one can listen in under a borrowed name.
#include "platform/ipc_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/ipc_transport_linux.h"
#include "platform/never_destroyed.h"

namespace VORA::Platform {
namespace {

// How long the receiver waits for a connected sender's block before it
// gives up on it; a stalled sender must not block the others for ever.
constexpr int kBlockTimeoutMs = 5000;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

socklen_t fillAddress(long processId, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string name = IpcTransportLinux::socketName(processId);
    // sun_path[0] stays NUL: the abstract namespace.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool peerIsSameUser(int fd, pid_t* peerPid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    if (peerPid != nullptr) *peerPid = credentials.pid;
    return credentials.uid == ::geteuid();
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Never destroyed: ipcClose may run during unload.
struct Receiver {
    std::mutex mutex;
    std::thread thread;
    FileDescriptor listener;
    FileDescriptor wakeRead;
    FileDescriptor wakeWrite;
};

Receiver& receiver() {
    static NeverDestroyed<Receiver> instance;
    return instance.get();
}

enum class Wait { Ready, Stop, Timeout };

Wait waitReadable(int fd, int wakeFd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::Stop;
        if (n == 0) return Wait::Timeout;
        if (fds[1].revents != 0) return Wait::Stop;
        return Wait::Ready;
    }
}

// False when the receiver is asked to stop.
bool serveConnection(int connection, int wakeFd, IpcTransport::BlockHandler handler) {
    if (!peerIsSameUser(connection, nullptr)) return true;
    std::string block(IpcTransport::kBlockSize, '\0');
    std::size_t received = 0;
    while (received < block.size()) {
        const Wait wait = waitReadable(connection, wakeFd, kBlockTimeoutMs);
        if (wait == Wait::Stop) return false;
        if (wait == Wait::Timeout) return true;
        const ssize_t n = ::recv(connection, block.data() + received, block.size() - received, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;
        if (n == 0) break;
        received += static_cast<std::size_t>(n);
    }
    // A connection that carried nothing is not a message.
    if (received == 0) return true;
    handler(std::string_view(block.data(), received));
    const char acknowledgement = 1;
    writeAll(connection, &acknowledgement, 1);
    return true;
}

void receiveLoop(int listener, int wakeFd, IpcTransport::BlockHandler handler) {
    for (;;) {
        if (waitReadable(listener, wakeFd, -1) != Wait::Ready) return;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        const FileDescriptor owned(connection);
        if (!serveConnection(connection, wakeFd, handler)) return;
    }
}

}  // namespace

namespace IpcTransportLinux {

std::string socketName(long processId) { return "vora-ipc." + std::to_string(processId); }

}  // namespace IpcTransportLinux

namespace IpcTransport {

bool startReceiver(BlockHandler handler) {
    Receiver& r = receiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.thread.joinable()) return true;

    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return false;
    sockaddr_un address{};
    const socklen_t length = fillAddress(static_cast<long>(::getpid()), address);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
    if (::listen(listener.get(), SOMAXCONN) != 0) return false;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return false;

    r.listener.reset(listener.release());
    r.wakeRead.reset(wake[0]);
    r.wakeWrite.reset(wake[1]);
    r.thread = std::thread(receiveLoop, r.listener.get(), r.wakeRead.get(), handler);
    return true;
}

bool stopReceiver() {
    Receiver& r = receiver();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.thread.joinable()) return true;
    const char wake = 1;
    while (::write(r.wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
    }
    if (r.thread.get_id() == std::this_thread::get_id()) {
        // Called from the receiver's own callback: it ends when that returns,
        // and keeps its descriptors until then.
        r.thread.detach();
        return false;
    }
    r.thread.join();
    r.listener.reset();
    r.wakeRead.reset();
    r.wakeWrite.reset();
    return true;
}

void deliver(long processId, const std::string& block) {
    if (processId <= 0) return;
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return;
    sockaddr_un address{};
    const socklen_t length = fillAddress(processId, address);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return;
    pid_t peer = 0;
    if (!peerIsSameUser(socket.get(), &peer) || peer != static_cast<pid_t>(processId)) return;
    if (!writeAll(socket.get(), block.data(), block.size())) return;
    ::shutdown(socket.get(), SHUT_WR);
    // The receiver answers after its handler returned, or closes.
    char acknowledgement = 0;
    while (::recv(socket.get(), &acknowledgement, 1, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace IpcTransport
}  // namespace VORA::Platform
