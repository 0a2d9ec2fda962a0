#include "core/http/cancellable_transfer.h"

#include <string>

#include "core/http/kept_post.h"
#include "core/http/request_control_access.h"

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

bool transferReachedServer(CURL* handle, CURLcode code, bool started, bool hasBody, bool streamRefused) {
    long requestBytes = 0;
    if (started) curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestBytes);
    if (failedBeforeReachingServer(code, requestBytes)) return false;
    if (code == CURLE_OK) return true;
    if (streamRefused) return false;
    curl_off_t bodyBytes = 0;
    if (started && hasBody) curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &bodyBytes);
    return !hasBody || bodyBytes > 0;
}

std::string describeTransferCode(int code) {
    return std::to_string(code) + ": " + curl_easy_strerror(static_cast<CURLcode>(code));
}

RequestControl::RequestControl() = default;

RequestControl::~RequestControl() {
    // The easy handles are never left in the multi handle: each transfer
    // removes its own again.
    post_.reset();
    easy_.reset();
    if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

KeptEasyHandle& keptEasyHandle(RequestControl& control) {
    std::unique_ptr<KeptEasyHandle>& kept = RequestControlAccess::easy(control);
    if (!kept) kept = std::make_unique<KeptEasyHandle>();
    return *kept;
}

void RequestControl::cancel() {
    cancelled_ = true;
    Base::MutexLock lock(mutex_);
    if (active_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(active_));
}

void RequestControl::wake() {
    woken_ = true;
    Base::MutexLock lock(mutex_);
    if (active_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(active_));
}

CURLcode performCancellable(CURL* handle, RequestControl& control, bool hasBody) {
    using Access = RequestControlAccess;
    Access::setReached(control, false);
    Access::setCode(control, CURLE_OK);
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    // The handle may be kept from an earlier request: its figures are this
    // request's only once its transfer has started.
    bool started = false;
    if (!Access::cancelled(control)) {
        // The loop curl_easy_perform runs, on a multi handle of our own so that
        // cancel() can wake the wait.
        CURLM*& kept = Access::multi(control);
        if (kept == nullptr) kept = curl_multi_init();
        CURLM* multi = kept;
        if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
        CURLMcode added = curl_multi_add_handle(multi, handle);
        if (added != CURLM_OK) return transferCodeOf(added);
        Access::setActive(control, multi);
        bool done = false;
        while (!Access::cancelled(control)) {
            int running = 0;
            started = true;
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
        Access::setActive(control, nullptr);
        curl_multi_remove_handle(multi, handle);
    }
    Access::setReached(control, transferReachedServer(handle, result, started, hasBody, false));
    Access::setCode(control, result);
    return result;
}

}  // namespace VORA::Core
