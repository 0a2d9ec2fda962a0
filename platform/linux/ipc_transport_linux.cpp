// IPC over a Unix stream socket named by the receiver's process id, in a
// folder where only the user can create files: $XDG_RUNTIME_DIR, or else the
// user's own folder below the temporary folder. (An abstract socket name
// needs no folder, but any local user can bind it first and so keep a
// receiver from ever opening.) One connection carries one block: the sender
// writes it, half-closes, and waits for one acknowledgement byte that the
// receiver writes after its handler has returned.
//
// Both ends still check the other's credentials (SO_PEERCRED): the receiver
// drops connections from other users (root can reach any folder), and the
// sender talks only to the process it named, of its own user.
#include "platform/ipc_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/never_destroyed.h"
#include "platform/linux/ipc_transport_linux.h"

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

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// A folder that is the effective user's alone: no one else can create,
// rename or remove an entry in it, nor reach the sockets inside.
bool isUsersOwnFolder(const std::string& folder, bool followLink) {
    struct stat status {};
    const int rc = followLink ? ::stat(folder.c_str(), &status) : ::lstat(folder.c_str(), &status);
    return rc == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// Where the socket of the receiver `processId` may be, best first. `create`
// makes the fallback folder when it is missing and nothing better is at
// hand (the receiver does; a sender only looks). A folder someone else made,
// or that others may enter, is left out: a receiver then stays closed rather
// than listen where another user could take its place.
std::vector<std::string> endpointPaths(long processId, bool create) {
    const std::string name = "/" + IpcTransportLinux::socketName(processId);
    const auto fits = [&name](const std::string& folder) {
        return folder.size() + name.size() < sizeof(sockaddr_un::sun_path);
    };
    std::vector<std::string> paths;
    // Made by the session manager with mode 0700 and set in the user's own
    // session; checked all the same.
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/' && fits(runtime) && isUsersOwnFolder(runtime, true)) {
        paths.push_back(runtime + name);
    }
    const std::string fallback = IpcTransportLinux::fallbackFolder();
    if (create && paths.empty()) ::mkdir(fallback.c_str(), 0700);
    // Not followed: a link there may be anyone's.
    if (fits(fallback) && isUsersOwnFolder(fallback, false)) paths.push_back(fallback + name);
    return paths;
}

void fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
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

// A listening socket at `path`; -1 when it cannot be set up there.
int listenAt(const std::string& path) {
    sockaddr_un address{};
    fillAddress(path, address);
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return -1;
    // Only this user can have made a file there, and this process id is
    // ours: what is there is the socket of an earlier process that had it.
    ::unlink(path.c_str());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        ::unlink(path.c_str());
        return -1;
    }
    return listener.release();
}

// Never destroyed: ipcClose may run during unload.
struct Receiver {
    Base::Mutex mutex;
    std::thread thread GUARDED_BY(mutex);
    FileDescriptor listener GUARDED_BY(mutex);
    std::string socketPath GUARDED_BY(mutex);  // removed when receiving stops
    FileDescriptor wakeRead GUARDED_BY(mutex);
    FileDescriptor wakeWrite GUARDED_BY(mutex);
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

std::string fallbackFolder() {
    const std::string tmpdir = environment("TMPDIR");
    const std::string base = !tmpdir.empty() && tmpdir.front() == '/' ? tmpdir : "/tmp";
    return base + "/vora-ipc-" + std::to_string(::geteuid());
}

}  // namespace IpcTransportLinux

namespace IpcTransport {

bool startReceiver(BlockHandler handler) {
    Receiver& r = receiver();
    Base::MutexLock lock(r.mutex);
    if (r.thread.joinable()) return true;

    FileDescriptor listener;
    std::string path;
    for (const std::string& candidate : endpointPaths(static_cast<long>(::getpid()), true)) {
        path = candidate;
        listener.reset(listenAt(path));
        if (listener.get() >= 0) break;
    }
    if (listener.get() < 0) return false;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::unlink(path.c_str());
        return false;
    }

    r.listener.reset(listener.release());
    r.socketPath = path;
    r.wakeRead.reset(wake[0]);
    r.wakeWrite.reset(wake[1]);
    r.thread = std::thread(receiveLoop, r.listener.get(), r.wakeRead.get(), handler);
    return true;
}

bool stopReceiver() {
    Receiver& r = receiver();
    Base::MutexLock lock(r.mutex);
    if (!r.thread.joinable()) return true;
    const char wake = 1;
    while (::write(r.wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
    }
    // No new sender finds it from here on.
    ::unlink(r.socketPath.c_str());
    r.socketPath.clear();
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
    // The receiver listens at the first of these it could use; this side
    // may see fewer or more of them, so each is tried.
    for (const std::string& path : endpointPaths(processId, false)) {
        sockaddr_un address{};
        fillAddress(path, address);
        FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socket.get() < 0) return;
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
        pid_t peer = 0;
        if (!peerIsSameUser(socket.get(), &peer) || peer != static_cast<pid_t>(processId)) continue;
        if (!writeAll(socket.get(), block.data(), block.size())) return;
        ::shutdown(socket.get(), SHUT_WR);
        // The receiver answers after its handler returned, or closes.
        char acknowledgement = 0;
        while (::recv(socket.get(), &acknowledgement, 1, 0) < 0 && errno == EINTR) {
        }
        return;
    }
}

}  // namespace IpcTransport
}  // namespace VORA::Platform
