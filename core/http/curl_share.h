// The process's one libcurl share of name lookups and TLS sessions. Every easy
// handle of the library uses it. Connections are not in it: this libcurl's
// shared connection cache is not safe between threads that request at once
// (a purchase on a host thread while the worker sends). Kept-alive
// connections are reused through the multi handle a RequestControl keeps,
// which is one thread's at a time.
#pragma once

#include <curl/curl.h>

namespace VORA::Core::CurlShare {

// After libcurl's global set-up. Without a share (it could not be made)
// every request simply opens its own connection.
void create();
// Before libcurl's global clean-up, once the last easy handle is gone; a
// share still in use is left to the end of the process.
void destroy();
// The share, or nullptr.
CURLSH* get();

}  // namespace VORA::Core::CurlShare
