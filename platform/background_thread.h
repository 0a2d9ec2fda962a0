// A thread that waits for work host threads hand over, without being in
// their way when they do.
#pragma once

namespace VORA::Platform {

// Makes the calling thread background work for the rest of its life: when a
// host thread wakes it (an event handed over), it does not take that thread's
// processor before the host's call has returned. Meant to be called before
// each of its waits: only the first call on a thread changes anything, so a
// wait costs no system call for it. A thread the host gave a policy of its
// own is left alone; failures leave the thread as it was.
void becomeBackgroundThread();

}  // namespace VORA::Platform
