/*
 * Sends repeated POSTs over one reused libcurl easy handle. Each post compares the URL, share
 * handle and CA file with those of the last set-up and configures the handle again only when one
 * differs; otherwise just the body options change. The caller fills the body, posts, then may look
 * up a header, which is searched for in the raw header text collected during that transfer.
 */
#include "core/http/kept_post.h"

#include <stdexcept>
#include <string_view>

#include "core/http/cancellable_transfer.h"
#include "core/http/curl_request_context.h"
#include "core/http/curl_share.h"
#include "core/http/http_request.h"
#include "core/http/request_control_access.h"
#include "core/http/tls_trust.h"
#include "core/http/url.h"
#include "vora/core/string_util.h"

namespace VORA::Core {
namespace {

// Nothing of the answer's body is read: it is dropped as it arrives, so the
// connection can serve the next post.
std::size_t dropBody(char*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }

}  // namespace

KeptPost::KeptPost() : handle_(curl_easy_init()) {}

KeptPost::~KeptPost() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

// The options HTTPClient::request sets for a POST of a default request.
void KeptPost::setUp(const std::string& url) {
    // Forgotten first and stored again last: if parsing the URL throws half-way, the next post of
    // a non-empty URL sees a difference and starts over.
    url_.clear();
    curl_easy_reset(handle_);
    const HTTPRequest defaults;
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &curlAppendToString);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &headerText_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &dropBody);
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(defaults.getConnectTimeout()));
    // CURLOPT_TIMEOUT covers the whole transfer, connecting included, hence the sum: 10 s to
    // connect and 30 s to read would allow 40 s.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT,
                     static_cast<long>(defaults.getReadTimeout()) + static_cast<long>(defaults.getConnectTimeout()));
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps a copy of the text.
    curl_easy_setopt(handle_, CURLOPT_URL, URL(url).toEncodedString().c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    CURLSH* share = CurlShare::get();
    if (share != nullptr) curl_easy_setopt(handle_, CURLOPT_SHARE, share);
    curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    TlsTrust::apply(handle_);
    share_ = share;
    caFile_ = TlsTrust::caFile();
    url_ = url;
}

int KeptPost::post(const std::string& url, RequestControl& control) {
    if (handle_ == nullptr) throw std::runtime_error("[CURLRequestContext] curl handle init error.");
    if (url != url_ || CurlShare::get() != share_ || TlsTrust::caFile() != caFile_) setUp(url);
    headerText_.clear();
    // An empty body is still a POST, of nothing, as the request's would be.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    // libcurl does not copy this buffer, so body_ must stay unchanged until the transfer ends. The
    // pointer is set for each post because refilling body_ may have moved its storage.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body_.c_str());
    const CURLcode rc = performCancellable(handle_, control, !body_.empty());
    // Emptied whatever the result code, so a caller that retries must fill the body again.
    body_.clear();
    if (rc == CURLE_OPERATION_TIMEDOUT) return 408;
    if (rc != CURLE_OK) return -1;
    long code = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

std::string KeptPost::headerValue(const std::string& name) const {
    // The lines as parseHeaderText reads them, in the order they came.
    const std::string_view text = headerText_;
    std::string_view value;
    // Only text ended by '\n' counts as a line. "X-Id: 7\r\n" gives "7"; a status line without a
    // colon is skipped, and a later match overwrites an earlier one.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !StringUtil::isEqualCaseInSensitive(line.substr(0, colon), name)) {
            continue;
        }
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    return std::string(value);
}

KeptPost& keptPost(RequestControl& control) {
    std::unique_ptr<KeptPost>& kept = RequestControlAccess::post(control);
    if (!kept) kept = std::make_unique<KeptPost>();
    return *kept;
}

}  // namespace VORA::Core
