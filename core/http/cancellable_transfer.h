// A transfer run as curl_easy_perform runs it, but on a multi handle of the
// request control's, so that another thread can end it at once.
#pragma once

#include <curl/curl.h>

#include "core/http/curl_request_context.h"
#include "core/http/request_control.h"

namespace VORA::Core {

// Runs the transfer of `handle` (one at a time per control) and records in
// the control whether it reached the server.
CURLcode performCancellable(CURL* handle, RequestControl& control);

// The easy handle the control keeps for its requests, made on first use.
// Released with the control.
KeptEasyHandle& keptEasyHandle(RequestControl& control);

// Whether a transfer that ended with this libcurl code, having sent this many
// bytes of its request, certainly never reached the server.
bool failedBeforeReachingServer(CURLcode code, long requestBytesSent);

}  // namespace VORA::Core
