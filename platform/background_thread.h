// A thread that waits for work host threads hand over, without being in
// their way when they do.
#pragma once

namespace VORA::Platform {

// While it lives, the calling thread counts as background work: when a host
// thread wakes it (an event handed over), it does not take that thread's
// processor before the host's call has returned. Made just before a wait
// and ended just after it, so that the work that follows (a send, whose own
// wake-ups should be prompt) runs as before. Failures leave the thread as it
// was.
class BackgroundWait {
public:
    BackgroundWait();
    ~BackgroundWait();
    BackgroundWait(const BackgroundWait&) = delete;
    BackgroundWait& operator=(const BackgroundWait&) = delete;

private:
    int policy_ = 0;
    int priority_ = 0;
    bool changed_ = false;
};

}  // namespace VORA::Platform
