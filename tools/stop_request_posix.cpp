/*
 * Holds the stop signals back with the thread's signal mask and takes one synchronously with
 * sigwait, so no signal handler is needed.
 */
#include <signal.h>

#include "tools/stop_request.h"

namespace tessavine_receiver {
namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

StopRequest::StopRequest() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StopRequest::wait() {
    // Must be the set the constructor blocked, as sigwait expects its signals to be blocked
    // already.
    const sigset_t signals = stopSignals();
    int signal = 0;
    sigwait(&signals, &signal);
}

}  // namespace tessavine_receiver
