#include "platform/linux/write_all_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tests/support/run_in_child.h"

namespace {

using tessavine_test::ChildOutcome;
using tessavine_test::runInChild;
using VORA::Platform::writeAll;

std::atomic<int> signalsTaken{0};
void takeSignal(int) { ++signalsTaken; }

// A text whose every byte says where it stands, so a lost or repeated piece
// shows in the comparison.
std::string numberedText(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    return text;
}

// A writer blocked on a full pipe is interrupted again and again: the call
// fails with EINTR when nothing had gone out yet and returns short when some
// had. Either way the rest must follow, in order and once.
TEST(WriteAllTest, InterruptedAndShortWritesGoOnToTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    struct sigaction interrupt {};
    interrupt.sa_handler = takeSignal;  // no SA_RESTART: the blocked write returns
    sigemptyset(&interrupt.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);

    const std::string text = numberedText(4 << 20);
    std::promise<void> release;
    std::promise<pthread_t> started;
    bool written = false;
    int writeError = 0;
    std::thread writer([&] {
        started.set_value(::pthread_self());
        written = writeAll(fds[1], text);
        writeError = errno;
        ::close(fds[1]);
        // Alive until the signals stop, so none is aimed at a thread that has gone.
        release.get_future().wait();
    });
    const pthread_t writerThread = started.get_future().get();
    std::string arrived;
    char buffer[16384];
    for (;;) {
        ::pthread_kill(writerThread, SIGUSR1);
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        arrived.append(buffer, static_cast<std::size_t>(got));
    }
    release.set_value();
    writer.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(written) << std::strerror(writeError);
    EXPECT_GT(signalsTaken.load(), 0);
    ASSERT_EQ(arrived.size(), text.size());
    EXPECT_TRUE(arrived == text) << "the pieces came out of order or twice";
}

// Makes every write(2) to `fd` return 0 without writing, as a device that
// takes nothing would. False when the system does not let a process filter
// its own calls.
bool writesTakeNothing(int fd) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    constexpr unsigned kArch = 0;
    if (kArch == 0) return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),  // returns 0, writes nothing
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

constexpr int kCannotSetUp = 2;

// Each case in a child of its own: the failures are made with signals
// ignored and system calls filtered, which must not reach the test itself.
TEST(WriteAllTest, AFailedWriteEndsItWithTheReason) {
    struct Case {
        const char* name;
        // The descriptor to write to, or -1 when the case cannot be set up.
        std::function<int()> open;
        std::string bytes;
        int expectedError;  // 0: the write succeeds
    };
    const auto pipeWithoutReader = [] {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        ::close(fds[0]);
        ::signal(SIGPIPE, SIG_IGN);
        return fds[1];
    };
    const Case cases[] = {
        {"a full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, "abc", ENOSPC},
        {"a pipe nobody reads", pipeWithoutReader, "abc", EPIPE},
        {"a write that takes nothing",
         [pipeWithoutReader] {
             const int fd = pipeWithoutReader();
             return fd >= 0 && writesTakeNothing(fd) ? fd : -1;
         },
         "abc", EIO},
        {"nothing to write, to a descriptor that is not open", [] { return 1000; }, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome child = runInChild(
            [&](int report) {
                const int fd = c.open();
                if (fd < 0) return kCannotSetUp;
                errno = 0;
                const bool written = writeAll(fd, c.bytes);
                const std::string outcome = written ? "written" : std::string("failed: ") + std::strerror(errno);
                return writeAll(report, outcome) ? 0 : 3;
            },
            tessavine_test::ChildReport::Pipe, std::chrono::seconds(20));
        if (child.exitedWith(kCannotSetUp)) {
            std::printf("skipped %s: the system does not allow it here\n", c.name);
            continue;
        }
        ASSERT_TRUE(child.exitedWith(0)) << child.describe();
        EXPECT_EQ(child.report, c.expectedError == 0 ? std::string("written")
                                                     : std::string("failed: ") + std::strerror(c.expectedError));
    }
}

}  // namespace
