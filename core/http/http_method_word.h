#pragma once

#include "vora/core/http/http_method.h"

namespace VORA::Core {

// The word sent on the request line; "GET" for NONE and unknown values.
const char* httpMethodWord(HTTPMethod method);

}  // namespace VORA::Core
