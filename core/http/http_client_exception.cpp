/*
 * Reduces a libcurl result code to an error type, and that type to the status a download reports.
 * A failed connection, CURLE_COULDNT_CONNECT, becomes COULDNT_CONNECT and then 999.
 */
#include "core/http/http_client_exception.h"

#include <curl/curl.h>

namespace VORA::Core {

HTTPClientException::HTTPClientException(const std::string& message, HTTPClientErrorType type)
    : std::runtime_error(message), type_(type) {}

// Meant for failures only: CURLE_OK has no case here and would come out as OTHER.
HTTPClientErrorType errorTypeOfCurlCode(int curlCode) {
    switch (curlCode) {
        case CURLE_UNSUPPORTED_PROTOCOL: return HTTPClientErrorType::UNSUPPORTED_PROTOCOL;
        case CURLE_FAILED_INIT: return HTTPClientErrorType::FAILED_INIT;
        case CURLE_URL_MALFORMAT: return HTTPClientErrorType::URL_MALFORMAT;
        case CURLE_COULDNT_CONNECT: return HTTPClientErrorType::COULDNT_CONNECT;
        case CURLE_UPLOAD_FAILED: return HTTPClientErrorType::UPLOAD_FAILED;
        case CURLE_READ_ERROR: return HTTPClientErrorType::READ_ERROR;
        default: return HTTPClientErrorType::OTHER;
    }
}

int statusCodeOfErrorType(HTTPClientErrorType type) {
    switch (type) {
        case HTTPClientErrorType::NONE: return 200;
        case HTTPClientErrorType::UNSUPPORTED_PROTOCOL: return 501;
        case HTTPClientErrorType::URL_MALFORMAT: return 400;
        case HTTPClientErrorType::COULDNT_CONNECT: return 999;
        // FAILED_INIT, UPLOAD_FAILED, READ_ERROR and OTHER all end here, so the status alone
        // cannot tell them apart.
        default: return 500;
    }
}

}  // namespace VORA::Core
