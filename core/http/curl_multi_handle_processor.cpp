/*
 * Runs HTTP transfers side by side on one worker thread that drives a libcurl multi handle, and
 * reports each outcome through a std::future. addRequest queues a context with its promise; the
 * worker moves items from the queue into its own map of active transfers, drives them, and fulfils
 * each promise as its transfer ends. The queue is shared under queueLock_, while callers touch the
 * multi handle only through wakeup(). Once running_ is false, new requests are refused, and the
 * worker fails whatever is active or queued before it ends.
 */
#include "core/http/curl_multi_handle_processor.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include "core/http/curl_download_context.h"
#include "core/http/http_client_exception.h"
#include "core/http/http_header_text.h"
#include "vora/core/logger.h"

namespace VORA::Core {
namespace {

const char kShuttingDown[] = "[CURLMultiHandleProcessor] processor is shutting down";

std::string multiErrorText(int code) {
    return curl_multi_strerror(static_cast<CURLMcode>(code));
}

}  // namespace

CURLMultiHandleProcessor::CURLMultiHandleProcessor()
    : CURLMultiHandleProcessor(std::make_unique<CURLMultiHandleImpl>()) {}

CURLMultiHandleProcessor::CURLMultiHandleProcessor(std::unique_ptr<ICURLMultiHandle> multi)
    : multi_(std::move(multi)) {
    if (multi_ == nullptr) throw std::runtime_error("multiHandle cannot be null");
    // Set before the thread starts: a worker that found it false with nothing queued would return
    // at once.
    running_ = true;
    // Started last, once every member it uses exists.
    worker_ = std::thread(&CURLMultiHandleProcessor::run, this);
}

CURLMultiHandleProcessor::~CURLMultiHandleProcessor() {
    // The join has to finish before the members go, because the worker uses the multi handle and
    // the queue until run() returns. Requests still open at this point end with the shutdown
    // exception rather than being waited for.
    stopRunning();
    multi_->wakeup();  // ends a wait inside the multi handle; the result does not matter
    if (worker_.joinable()) worker_.join();
    pending_.clear();
}

// The flag changes under the queue lock, so a worker that has just found the
// queue empty cannot miss the notification and sleep for ever.
void CURLMultiHandleProcessor::stopRunning() {
    {
        Base::MutexLock lock(queueLock_);
        running_.exchange(false);
    }
    wakeCondition_.notifyAll();
}

// Refusal is reported through the returned future, not thrown. The context must not be null, since
// the worker calls getHandle() on it unchecked.
std::future<HTTPStatus> CURLMultiHandleProcessor::addRequest(
    std::shared_ptr<CURLRequestContext> context) {
    auto promise = std::make_shared<std::promise<HTTPStatus>>();
    std::future<HTTPStatus> future = promise->get_future();
    {
        Base::MutexLock lock(queueLock_);
        // Checked under the same lock that stopRunning() takes, so no item can enter the queue
        // after the final failAllPending() has emptied it.
        if (!running_) {
            promise->set_exception(std::make_exception_ptr(std::runtime_error(kShuttingDown)));
            return future;
        }
        pending_.emplace_back(std::move(context), std::move(promise));
    }
    wakeCondition_.notifyOne();
    // The worker may be inside the multi handle's wait rather than on the
    // condition; if this fails it still finds the item on its next pass.
    const int rc = multi_->wakeup();
    if (rc != 0) {
        Logger::Log("[CURLMultiHandleProcessor] curl_multi_wakeup failed: " + multiErrorText(rc));
    }
    return future;
}

void CURLMultiHandleProcessor::run() {
    ActiveMap active;  // touched by this thread only
    for (;;) {
        takePending(active);
        {
            Base::MutexLock lock(queueLock_);
            if (!running_ && active.empty() && pending_.empty()) return;
        }
        // After this clean-up the next pass finds the map and the queue empty and returns above;
        // takePending() neither sleeps nor takes items once running_ is false.
        if (!running_) {
            if (!active.empty()) cancelActive(active, kShuttingDown);
            failAllPending(kShuttingDown);
            continue;
        }

        int runningHandles = 0;
        int rc;
        do {
            rc = multi_->perform(&runningHandles);
        } while (rc == CURLM_CALL_MULTI_PERFORM);
        if (rc != 0) {
            stopWithError(active,
                          "[CURLMultiHandleProcessor] curl_multi_perform failed: " + multiErrorText(rc));
            return;
        }

        collectFinished(active);
        // With nothing active the next pass sleeps on the condition variable in takePending()
        // instead of polling the multi handle.
        if (active.empty()) continue;

        long timeoutMs = -1;
        // libcurl gives -1 when it has no timer set, which becomes 50 ms here. The cap below
        // protects the cast to int: where long has 64 bits, 3000000000 becomes 2147483647.
        if (multi_->timeout(&timeoutMs) != 0 || timeoutMs < 0) timeoutMs = 50;
        if (timeoutMs > INT_MAX) timeoutMs = INT_MAX;
        int numfds = 0;
        rc = multi_->wait(static_cast<int>(timeoutMs), &numfds);
        if (rc != 0) {
            stopWithError(active,
                          "[CURLMultiHandleProcessor] curl_multi_wait failed: " + multiErrorText(rc));
            return;
        }
    }
}

void CURLMultiHandleProcessor::takePending(ActiveMap& active) {
    std::vector<WorkItem> taken;
    {
        Base::MutexLock lock(queueLock_);
        // Sleeps only when idle, as running transfers need this thread to keep calling perform.
        if (active.empty()) {
            while (pending_.empty() && running_) wakeCondition_.wait(queueLock_);
        }
        // Active and newly taken items count together: with 3 active, at most kMaxActiveTransfers
        // - 3 are taken, and the rest stay queued in order for a later pass.
        while (!pending_.empty() && running_ && taken.size() + active.size() < kMaxActiveTransfers) {
            taken.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
    }
    // Done outside the lock, so addRequest() is not held up by libcurl. A handle that cannot be
    // added fails its own request alone.
    for (WorkItem& item : taken) {
        CURL* handle = item.first->getHandle();
        if (multi_->addHandle(handle) != 0) {
            failItem(item, std::string(),
                     std::make_exception_ptr(HTTPClientException(
                         "[CURLMultiHandleProcessor] Failed to add handle to curl multi",
                         HTTPClientErrorType::OTHER)));
        } else {
            // The map entry keeps the context, and with it the easy handle, alive while libcurl
            // works on it.
            active.emplace(handle, std::move(item));
        }
    }
}

void CURLMultiHandleProcessor::collectFinished(ActiveMap& active) {
    int left = 0;
    while (CURLMsg* message = multi_->infoRead(&left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Both values are copied out first, because the message does not outlive the handle's
        // removal from the multi handle.
        CURL* handle = message->easy_handle;
        const CURLcode result = message->data.result;
        const auto it = active.find(handle);
        if (it == active.end()) continue;
        completeItem(it->second, result);
        multi_->removeHandle(handle);
        active.erase(it);  // releases the context and the promise
    }
}

void CURLMultiHandleProcessor::completeItem(const WorkItem& item, CURLcode result) {
    const auto& [context, promise] = item;
    try {
        if (std::exception_ptr e = context->takeException()) {
            // What the listener threw says more than libcurl's write error.
            promise->set_exception(e);
        } else if (result == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(context->getHandle(), CURLINFO_RESPONSE_CODE, &code);
            context->parseHeaders();
            // A listener hears of the header even when no body arrived.
            if (auto* download = dynamic_cast<CURLHTTPDownloadContext*>(context.get())) {
                download->deliverHeaders();
            }
            // Set last, so an exception from parsing or from the listener still reaches the future
            // through the catch below. An HTTP error such as 404 arrives here as a value whenever
            // libcurl itself reports CURLE_OK.
            promise->set_value(
                HTTPStatus(static_cast<int>(code), statusTextOf(context->getHeaderText())));
        } else {
            promise->set_exception(std::make_exception_ptr(HTTPClientException(
                "[CURLMultiHandleProcessor] Download failed with error code " +
                    std::to_string(static_cast<int>(result)),
                errorTypeOfCurlCode(result))));
        }
    } catch (...) {
        try {
            promise->set_exception(std::current_exception());
        } catch (...) {
            // Already satisfied: nothing more to report.
        }
    }
}

// The text is used only when no exception is passed.
void CURLMultiHandleProcessor::failItem(const WorkItem& item, const std::string& text,
                                        std::exception_ptr exception) {
    try {
        item.second->set_exception(exception != nullptr
                                       ? exception
                                       : std::make_exception_ptr(std::runtime_error(text)));
    } catch (const std::future_error&) {
        Logger::Log("[CURLMultiHandleProcessor] promise already satisfied while failing task");
    }
}

void CURLMultiHandleProcessor::cancelActive(ActiveMap& active, const std::string& text) {
    for (auto& [handle, item] : active) {
        // Removed before the map is cleared, since clearing drops the reference to the context
        // that supplied the handle.
        multi_->removeHandle(handle);
        try {
            item.second->set_exception(std::make_exception_ptr(std::runtime_error(text)));
        } catch (const std::future_error&) {
            Logger::Log("[CURLMultiHandleProcessor] promise already satisfied during cancellation");
        }
    }
    active.clear();
}

void CURLMultiHandleProcessor::failAllPending(const std::string& text) {
    std::deque<WorkItem> local;
    {
        Base::MutexLock lock(queueLock_);
        // Swapped out so that promises are failed and contexts released without holding the lock.
        local.swap(pending_);
    }
    for (const WorkItem& item : local) failItem(item, text, nullptr);
}

void CURLMultiHandleProcessor::stopWithError(ActiveMap& active, const std::string& text) {
    Logger::Log(text);
    // Comes before the queue is emptied, so later requests are refused instead of waiting for a
    // worker that is about to return.
    stopRunning();
    multi_->wakeup();
    if (!active.empty()) cancelActive(active, text);
    failAllPending(text);
}

}  // namespace VORA::Core
