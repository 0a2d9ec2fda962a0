// Waiting for the request to stop a tool: SIGINT, SIGTERM or SIGHUP on
// POSIX, Ctrl-C, Ctrl-Break or the console closing on Windows.
#pragma once

namespace tessavine_receiver {

class StopRequest {
public:
    // Before any thread starts: on POSIX the signals are blocked here, and
    // the threads started later inherit the mask.
    StopRequest();
    // Returns once a stop has been asked for.
    void wait();
};

}  // namespace tessavine_receiver
