// A transfer run as curl_easy_perform runs it, but on a multi handle of the
// request control's, so that another thread can end it at once.
#pragma once

#include <curl/curl.h>

#include "core/http/curl_request_context.h"
#include "core/http/request_control.h"

namespace VORA::Core {

// Runs the transfer of `handle` (one at a time per control) and records in
// the control whether it reached the server; `hasBody`: the request has one.
CURLcode performCancellable(CURL* handle, RequestControl& control, bool hasBody);

// The easy handle the control keeps for its requests, made on first use.
// Released with the control.
KeptEasyHandle& keptEasyHandle(RequestControl& control);

// Whether a transfer that ended with this libcurl code, having sent this many
// bytes of its request, certainly never reached the server.
bool failedBeforeReachingServer(CURLcode code, long requestBytesSent);

// Whether the transfer that ended with `code` on `handle` can have given the
// server its request: not when it failed before the request went out, when
// the server refused its HTTP/2 stream, or when it failed before a byte of
// its body was sent (the server cannot have the request without it).
// `started`: the transfer ran on the handle, so its figures are its own.
bool transferReachedServer(CURL* handle, CURLcode code, bool started, bool hasBody, bool streamRefused);

}  // namespace VORA::Core
