// How many host threads are inside the entry function right now: a process
// that ends (exit()) while some are must not tear down what they use.
#pragma once

namespace VORA::Tracker {

// Counts a host call for as long as it lives.
class HostCall {
public:
    HostCall();
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
};

int hostCallsInProgress();

}  // namespace VORA::Tracker
