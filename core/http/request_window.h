// Up to N requests in flight at once, driven by one thread on the multi
// handle of a request control: multiplexed on one HTTP/2 connection where
// the server offers it over TLS (a request left at the default version asks
// for it), otherwise on at most N kept-alive HTTP/1.1 connections. Requests
// on HTTP/2 that all hold their body back with nothing moving for a second
// (a server whose flow-control window is 0, or that allows no stream) end as
// never sent, and from then on the window asks for HTTP/1.1.
// Cancelling the control ends every request in flight at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/http/request_control.h"
#include "vora/core/http/http_request_interface.h"
#include "vora/core/http/http_response.h"

namespace VORA::Core {

class RequestWindow {
public:
    using Clock = std::chrono::steady_clock;

    // A request that ended.
    struct Finished {
        std::size_t slot;  // what start() returned for it
        // Null when the transfer failed (the synchronous request would have
        // thrown); an HTTP error status and a time-out (408) are responses.
        std::shared_ptr<IHTTPResponse> response;
        int transferCode;    // libcurl's result (0: it ended normally)
        bool reachedServer;  // false: not a byte of it can have reached the server
    };

    // `size` at least 1. The control must not be used for other requests
    // while the window lives, and must outlive it.
    RequestWindow(RequestControl& control, std::size_t size);
    ~RequestWindow();  // ends what is still in flight, unanswered
    RequestWindow(const RequestWindow&) = delete;
    RequestWindow& operator=(const RequestWindow&) = delete;

    std::size_t size() const { return slots_.size(); }
    std::size_t inFlight() const { return inFlight_; }
    bool full() const { return inFlight_ == slots_.size(); }

    // Starts the request on a free slot (there must be one) and returns the
    // slot; of its body only the first `bodyLimit` bytes are kept. Throws
    // std::runtime_error when no easy handle can be made or the transfer
    // cannot be added.
    std::size_t start(std::shared_ptr<IHTTPRequest> request, std::size_t bodyLimit);

    // Runs the transfers until one or more have ended, `until` has passed or
    // the control was woken, and returns those that ended, in the order they
    // ended. Once the control is cancelled every request still in flight ends
    // at once, aborted (libcurl's code 42).
    std::vector<Finished> wait(Clock::time_point until);

private:
    struct Slot;
    Finished finish(std::size_t slot, int result);
    // Whether nothing moved for a while on transfers that all hold their
    // whole body back (see kLongestStall).
    bool stalled();

    RequestControl& control_;
    void* multi_;  // the control's multi handle (a CURLM*)
    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t inFlight_ = 0;
    // Bytes sent and received by the transfers in flight, and when that
    // figure last changed.
    long long lastMoved_ = -1;
    Clock::time_point lastMovedAt_{};
    // HTTP/2 stalled once: the window's later requests ask for HTTP/1.1.
    bool http2Stalled_ = false;
};

}  // namespace VORA::Core
