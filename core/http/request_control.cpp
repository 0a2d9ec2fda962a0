#include "core/http/request_control.h"

namespace VORA::Core {
namespace {

// How long one wait for the transfer's sockets may last, as curl_easy_perform
// waits: libcurl's own timers end it sooner when they are due.
constexpr int kPollMilliseconds = 1000;

CURLcode transferCodeOf(CURLMcode code) {
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

}  // namespace

bool failedBeforeReachingServer(CURLcode code, long requestBytesSent) {
    if (code == CURLE_OK || requestBytesSent > 0) return false;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        // Nothing of the request was sent: the connection or its TLS
        // handshake timed out, or the transfer was cancelled while connecting.
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK:
        // The TLS handshake failed; the request is only sent after it.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

RequestControl::~RequestControl() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void RequestControl::cancel() {
    cancelled_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ != nullptr) curl_multi_wakeup(active_);
}

CURLcode RequestControl::perform(CURL* handle) {
    reachedServer_ = false;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    if (!cancelled_) {
        // The loop curl_easy_perform runs, on a multi handle of our own so that
        // cancel() can wake the wait.
        if (multi_ == nullptr) multi_ = curl_multi_init();
        CURLM* multi = multi_;
        if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
        CURLMcode added = curl_multi_add_handle(multi, handle);
        if (added != CURLM_OK) return transferCodeOf(added);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            active_ = multi;
        }
        bool done = false;
        while (!cancelled_) {
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            if (code == CURLM_OK && running == 0) {
                done = true;
                break;
            }
            if (code == CURLM_OK) code = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
            if (code != CURLM_OK) {
                result = transferCodeOf(code);
                break;
            }
        }
        if (done) {
            result = CURLE_FAILED_INIT;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    result = message->data.result;
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            active_ = nullptr;
        }
        curl_multi_remove_handle(multi, handle);
    }
    long requestBytes = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestBytes);
    reachedServer_ = !failedBeforeReachingServer(result, requestBytes);
    return result;
}

}  // namespace VORA::Core
