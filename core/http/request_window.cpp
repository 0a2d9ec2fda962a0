#include "core/http/request_window.h"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/http/cancellable_transfer.h"
#include "core/http/curl_request_context.h"
#include "core/http/request_control_access.h"
#include "core/http/stream_refusal.h"
#include "core/http/transfer_response.h"

namespace VORA::Core {
namespace {

// The longest single wait for the sockets, as curl_easy_perform waits:
// libcurl's own timers end it sooner when they are due.
constexpr long kLongestPollMilliseconds = 1000;
// How long nothing may move on any transfer, while none of them could send
// a byte of its body, before they end as never sent. A server whose
// flow-control window is 0, or that allows no stream at all, leaves libcurl
// waiting for the time-out, and polling busily all the while.
constexpr auto kLongestStall = std::chrono::seconds(1);

CURLM* multiOf(void* multi) { return static_cast<CURLM*>(multi); }

bool isTls(const std::string& scheme) {
    return scheme.size() == 5 && std::equal(scheme.begin(), scheme.end(), "https", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

// One request's easy handle, kept from one request to the next, and what its
// transfer points into.
struct RequestWindow::Slot {
    KeptEasyHandle easy;
    std::unique_ptr<CURLRequestContext> context;
    LimitedBody body{std::string(), 0};
    StreamRefusalWatch refusal;
    bool hasBody = false;
    // A kept handle's figures are its request's only once its transfer ran.
    bool performed = false;
};

RequestWindow::RequestWindow(RequestControl& control, std::size_t size) : control_(control), multi_(nullptr) {
    CURLM*& kept = RequestControlAccess::multi(control_);
    if (kept == nullptr) kept = curl_multi_init();
    if (kept == nullptr) throw std::runtime_error("Failed to initialize curl multi handle");
    multi_ = kept;
    size = std::max<std::size_t>(size, 1);
    // One HTTP/2 connection carries them all where the server offers it; an
    // HTTP/1.1 server gets at most one connection per request in flight.
    curl_multi_setopt(multiOf(multi_), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multiOf(multi_), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(size));
    curl_multi_setopt(multiOf(multi_), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(size));
    for (std::size_t i = 0; i < size; ++i) slots_.push_back(std::make_unique<Slot>());
}

RequestWindow::~RequestWindow() {
    for (auto& slot : slots_) {
        if (slot->context) curl_multi_remove_handle(multiOf(multi_), slot->context->getHandle());
    }
}

std::size_t RequestWindow::start(std::shared_ptr<IHTTPRequest> request, std::size_t bodyLimit) {
    std::size_t index = 0;
    while (index < slots_.size() && slots_[index]->context) ++index;
    if (index == slots_.size()) throw std::runtime_error("[RequestWindow] no free slot");
    Slot& slot = *slots_[index];

    auto context = std::make_unique<CURLRequestContext>(std::move(request), slot.easy);
    CURL* handle = context->getHandle();
    slot.body.text.clear();
    slot.body.limit = bodyLimit;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendWithinLimit);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &slot.body);
    // Over TLS, HTTP/2 is asked for where the request leaves the version at
    // its default, and a second request waits for the first connection's
    // handshake to tell whether it can carry more than one, rather than
    // opening one of its own at once. Plain http stays HTTP/1.1 (nothing
    // to wait for), and a libcurl without HTTP/2 refuses the option.
    const HTTPVersion version = context->getRequest()->getHTTPVersion();
    const bool tls = isTls(context->getRequest()->getURL().getScheme());
    const bool versionLeft = version == HTTPVersion::HTTP_1_1 || version == HTTPVersion::NONE;
    if (tls && versionLeft && !http2Stalled_) {
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    } else {
        // After a stall, HTTP/1.1 on connections of its own: libcurl does not
        // put a request that asks for it on the HTTP/2 connection.
        if (tls && versionLeft) {
            curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        }
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 0L);
    }
    // Only an HTTP/2 stream can be refused.
    if (tls || version == HTTPVersion::HTTP_2) {
        slot.refusal.attach(handle);
    } else {
        StreamRefusalWatch::detach(handle);
    }
    slot.hasBody = !context->getRequest()->getBody().empty();
    if (curl_multi_add_handle(multiOf(multi_), handle) != CURLM_OK) {
        throw std::runtime_error("[RequestWindow] Failed to add handle to curl multi");
    }
    slot.context = std::move(context);
    slot.performed = false;
    ++inFlight_;
    lastMovedAt_ = Clock::now();  // a new request is movement
    return index;
}

RequestWindow::Finished RequestWindow::finish(std::size_t index, int result) {
    Slot& slot = *slots_[index];
    CURL* handle = slot.context->getHandle();
    curl_multi_remove_handle(multiOf(multi_), handle);
    const auto code = static_cast<CURLcode>(result);
    const bool reached = transferReachedServer(handle, code, slot.performed, slot.hasBody, slot.refusal.refused());
    Finished finished{index, nullptr, result, reached};
    try {
        finished.response = responseOfTransfer(code, *slot.context, std::move(slot.body.text));
    } catch (...) {
        // No response (the client's exception, or no memory for one): the
        // caller tells this apart by the null pointer.
    }
    slot.context.reset();
    --inFlight_;
    return finished;
}

std::vector<RequestWindow::Finished> RequestWindow::wait(Clock::time_point until) {
    using Access = RequestControlAccess;
    std::vector<Finished> done;
    if (inFlight_ == 0) return done;
    // Reserved first: collecting must not fail half-way through.
    done.reserve(slots_.size());
    CURLM* multi = multiOf(multi_);
    // Set before the cancel test below: a cancel from now on wakes the poll.
    Access::setActive(control_, multi);

    auto collect = [&] {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (slots_[i]->context && slots_[i]->context->getHandle() == message->easy_handle) {
                    done.push_back(finish(i, message->data.result));
                    break;
                }
            }
        }
    };
    auto endAll = [&](CURLcode code) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i]->context) done.push_back(finish(i, code));
        }
    };

    if (!Access::cancelled(control_)) {
        for (auto& slot : slots_) slot->performed = slot->performed || slot->context != nullptr;
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code == CURLM_OK) collect();
        if (code == CURLM_OK && done.empty() && !Access::takeWoken(control_) && !Access::cancelled(control_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            const long ms = static_cast<long>(std::clamp<long long>(left, 0, kLongestPollMilliseconds));
            code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(ms), nullptr);
            if (code == CURLM_OK) code = curl_multi_perform(multi, &running);
            if (code == CURLM_OK) collect();
        }
        if (code != CURLM_OK) endAll(code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
        if (code == CURLM_OK && done.empty() && stalled()) endAll(CURLE_SEND_ERROR);
    }
    if (Access::cancelled(control_)) endAll(CURLE_ABORTED_BY_CALLBACK);
    Access::setActive(control_, nullptr);
    return done;
}

bool RequestWindow::stalled() {
    curl_off_t moved = 0;
    bool bodiesHeld = true;
    for (auto& slot : slots_) {
        if (!slot->context) continue;
        CURL* handle = slot->context->getHandle();
        curl_off_t sent = 0;
        curl_off_t received = 0;
        long headerBytes = 0;
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
        curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &headerBytes);
        curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        moved += sent + received + headerBytes;
        // On an HTTP/2 stream and held before its body: one still connecting,
        // or waiting for its answer, is no stall, nor an HTTP/1.1 request
        // waiting for a "100 Continue" before it sends a large body.
        bodiesHeld = bodiesHeld && slot->hasBody && slot->refusal.onStream() && pretransfer > 0 && sent == 0 &&
                     received == 0 && headerBytes == 0;
    }
    const Clock::time_point now = Clock::now();
    if (moved != lastMoved_) {
        lastMoved_ = moved;
        lastMovedAt_ = now;
    }
    if (!bodiesHeld || now - lastMovedAt_ < kLongestStall) return false;
    http2Stalled_ = true;
    return true;
}

}  // namespace VORA::Core
