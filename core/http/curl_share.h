// The process's one libcurl share. Every easy handle of the library uses it,
// so consecutive requests to a server that keeps its connections alive go
// over one connection, and name lookups and TLS sessions are reused too.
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
