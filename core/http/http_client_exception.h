// The failure of a transfer, with a type derived from libcurl's result code.
#pragma once

#include <stdexcept>
#include <string>

namespace VORA::Core {

enum class HTTPClientErrorType : int {
    NONE = 0,  // never set by the client
    UNSUPPORTED_PROTOCOL = 1,
    FAILED_INIT = 2,
    URL_MALFORMAT = 3,
    UPLOAD_FAILED = 4,
    READ_ERROR = 5,
    COULDNT_CONNECT = 6,
    OTHER = 7,
};

class HTTPClientException : public std::runtime_error {
public:
    HTTPClientException(const std::string& message, HTTPClientErrorType type);
    HTTPClientException(const HTTPClientException& other) = default;

    HTTPClientErrorType getErrorType() const { return type_; }

private:
    HTTPClientErrorType type_;
};

// The type for a failing libcurl easy result code (a time-out included: OTHER).
HTTPClientErrorType errorTypeOfCurlCode(int curlCode);

// The status code a download reports for a failure of this type.
int statusCodeOfErrorType(HTTPClientErrorType type);

}  // namespace VORA::Core
