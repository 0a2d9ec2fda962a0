// One POST after another to one URL on an easy handle that a request control
// keeps: set up for the URL once, then per request only its body changes,
// written in place. For callers that read nothing of the answer but its
// status and, at most, a header field: no request or response object is
// made, and the answer's body is read and dropped.
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/http/request_control.h"

namespace VORA::Core {

class KeptPost {
public:
    KeptPost();
    ~KeptPost();
    KeptPost(const KeptPost&) = delete;
    KeptPost& operator=(const KeptPost&) = delete;

    // The body of the next post, emptied by the last one; its capacity stays
    // from one post to the next.
    std::string& body() { return body_; }

    // Posts body() to `url` (a URL's text, parsed only when it differs from
    // the last post's) with a request's default time-outs and version, as
    // HTTPClient::request posts it, and records in the control
    // whether it reached the server. The status of the answer; 408 after a
    // time-out; -1 when the transfer failed otherwise (HTTPClient::request
    // would have thrown). Throws std::runtime_error when no easy handle can
    // be made.
    int post(const std::string& url, RequestControl& control);

    // A header field of the last answer (its name compared without case; the
    // last one of that name), or empty.
    std::string headerValue(const std::string& name) const;

private:
    void setUp(const std::string& url);

    CURL* handle_;
    // What the handle was set up with; a change of any sets it up afresh.
    std::string url_;  // as given; the handle has it parsed and encoded
    const void* share_ = nullptr;
    const char* caFile_ = nullptr;
    std::string body_;
    std::string headerText_;
};

// The control's kept post, made on first use and released with the control.
KeptPost& keptPost(RequestControl& control);

}  // namespace VORA::Core
