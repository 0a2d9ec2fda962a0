// Lets another thread cut a synchronous request short, and tells afterwards
// whether the request can have reached the server at all.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace VORA::Core {

class KeptEasyHandle;
class KeptPost;

class RequestControl {
public:
    RequestControl();
    // Before libcurl's global clean-up: it releases a multi handle.
    ~RequestControl();
    RequestControl(const RequestControl&) = delete;
    RequestControl& operator=(const RequestControl&) = delete;

    // From any thread. The request in progress ends at once as aborted
    // (libcurl's code 42), and every later one made with this control ends
    // so before it connects.
    void cancel();
    bool cancelled() const { return cancelled_; }
    // From any thread: a request window waiting for its answers returns to
    // its caller (a new request may want to start), the next wait if none
    // is under way. Nothing is cut short.
    void wake();

    // Of the last request made with this control: false when not a byte of
    // it can have reached the server (the name was not resolved, the
    // connection was refused or timed out, the TLS handshake failed, or it
    // was cancelled before anything was sent), so the server certainly did
    // not take it.
    bool reachedServer() const { return reachedServer_; }
    // libcurl's result code of that request (0: it ended normally), so that
    // a log can tell a refused certificate from an outage.
    int transferCode() const { return transferCode_; }

private:
    // The transfer code (cancellable_transfer.cpp) drives the fields below.
    friend struct RequestControlAccess;

    std::atomic<bool> cancelled_{false};
    std::atomic<bool> woken_{false};  // wake() since the window last waited
    // The multi handle (a CURLM*), made for the first transfer and kept for
    // the next ones: one costs a socket pair and its set-up, more than a
    // small request itself. Held untyped so that this header needs none of
    // libcurl's (on Windows they bring in <windows.h> and its macros).
    void* multi_ = nullptr;
    // The easy handle, kept the same way: a fresh one costs its own set-up
    // on every request.
    std::unique_ptr<KeptEasyHandle> easy_;
    // The handle of the posts that read nothing but the status (KeptPost).
    std::unique_ptr<KeptPost> post_;
    Base::Mutex mutex_;  // against the transfer's end
    void* active_ GUARDED_BY(mutex_) = nullptr;  // multi_ while a transfer runs
    bool reachedServer_ = false;
    int transferCode_ = 0;
};

// "N: libcurl's text for code N", e.g. "60: SSL peer certificate or SSH
// remote key was not OK".
std::string describeTransferCode(int code);

}  // namespace VORA::Core
