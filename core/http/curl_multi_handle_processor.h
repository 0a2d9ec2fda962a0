// Runs download transfers concurrently on one worker thread over a libcurl
// multi handle. Each transfer's outcome comes back through a future: the
// status on success, an exception otherwise.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "core/http/curl_multi_handle.h"
#include "core/http/curl_request_context.h"
#include "vora/core/http/http_status.h"

namespace VORA::Core {

class CURLMultiHandleProcessor {
public:
    // At most this many transfers are in the multi handle at once.
    static constexpr std::size_t kMaxActiveTransfers = 64;

    CURLMultiHandleProcessor();
    // Throws std::runtime_error for a null handle, std::system_error when the
    // worker cannot start.
    explicit CURLMultiHandleProcessor(std::unique_ptr<ICURLMultiHandle> multi);
    CURLMultiHandleProcessor(const CURLMultiHandleProcessor&) = delete;
    CURLMultiHandleProcessor& operator=(const CURLMultiHandleProcessor&) = delete;
    // Fails every unfinished transfer and joins the worker. Never call it from
    // a listener callback.
    virtual ~CURLMultiHandleProcessor();

    std::future<HTTPStatus> addRequest(std::shared_ptr<CURLRequestContext> context);

private:
    using WorkItem =
        std::pair<std::shared_ptr<CURLRequestContext>, std::shared_ptr<std::promise<HTTPStatus>>>;
    using ActiveMap = std::unordered_map<CURL*, WorkItem>;

    void run();
    void takePending(ActiveMap& active);
    void collectFinished(ActiveMap& active);
    void completeItem(const WorkItem& item, CURLcode result);
    void failItem(const WorkItem& item, const std::string& text, std::exception_ptr exception);
    void cancelActive(ActiveMap& active, const std::string& text);
    void stopWithError(ActiveMap& active, const std::string& text);
    void failAllPending(const std::string& text);
    void stopRunning();

    std::unique_ptr<ICURLMultiHandle> multi_;
    std::thread worker_;
    Base::Mutex queueLock_;
    Base::CondVar wakeCondition_;
    std::deque<WorkItem> pending_ GUARDED_BY(queueLock_);
    std::atomic<bool> running_{false};
};

}  // namespace VORA::Core
