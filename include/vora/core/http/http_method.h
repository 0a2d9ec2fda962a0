#pragma once

// <windows.h> defines DELETE as a macro; a host that includes it first must
// still be able to include this header. The macro is put back afterwards.
#pragma push_macro("DELETE")
#undef DELETE

namespace VORA::Core {

// NONE (no method chosen) goes on the wire as "GET", as does any value
// outside the list.
enum class HTTPMethod : int {
    NONE = 0,
    GET = 1,
    HEAD = 2,
    POST = 3,
    PUT = 4,
    DELETE = 5,
    CONNECT = 6,
    OPTIONS = 7,
    TRACE = 8,
    PATCH = 9,
};

}  // namespace VORA::Core

#pragma pop_macro("DELETE")
