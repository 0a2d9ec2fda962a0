// The outcome of one exchange: the HTTP status code (or a substitute code the
// client puts in place of one) and the text that goes with it.
#pragma once

#include <string>
#include <utility>

namespace VORA::Core {

class HTTPStatus {
public:
    HTTPStatus() = default;
    HTTPStatus(int code, const std::string& message) : code_(code), message_(message) {}

    int getCode() const { return code_; }
    const std::string& getMessage() const { return message_; }

private:
    int code_ = 0;
    std::string message_;
};

}  // namespace VORA::Core
