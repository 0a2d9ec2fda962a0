/*
 * Maps each method to a string literal, so the returned pointer stays valid for the whole run and
 * the caller neither frees it nor copies it to keep it.
 */
#include "core/http/http_method_word.h"

namespace VORA::Core {

const char* httpMethodWord(HTTPMethod method) {
    switch (method) {
        case HTTPMethod::HEAD: return "HEAD";
        case HTTPMethod::POST: return "POST";
        case HTTPMethod::PUT: return "PUT";
        case HTTPMethod::DELETE: return "DELETE";
        case HTTPMethod::CONNECT: return "CONNECT";
        case HTTPMethod::OPTIONS: return "OPTIONS";
        case HTTPMethod::TRACE: return "TRACE";
        case HTTPMethod::PATCH: return "PATCH";
        default: return "GET";
    }
}

}  // namespace VORA::Core
