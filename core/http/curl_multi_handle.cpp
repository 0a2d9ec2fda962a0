#include "core/http/curl_multi_handle.h"

#include <stdexcept>

namespace VORA::Core {

CURLMultiHandleImpl::CURLMultiHandleImpl() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) throw std::runtime_error("Failed to initialize curl multi handle");
}

CURLMultiHandleImpl::~CURLMultiHandleImpl() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

int CURLMultiHandleImpl::addHandle(CURL* easy) { return curl_multi_add_handle(multi_, easy); }

int CURLMultiHandleImpl::removeHandle(CURL* easy) { return curl_multi_remove_handle(multi_, easy); }

int CURLMultiHandleImpl::perform(int* runningHandles) {
    return curl_multi_perform(multi_, runningHandles);
}

// curl_multi_poll rather than curl_multi_wait: only a poll can be cut short
// by curl_multi_wakeup, and the processor relies on that to take new work and
// to stop without waiting out the transfers' time-outs.
int CURLMultiHandleImpl::wait(int timeoutMs, int* numfds) {
    return curl_multi_poll(multi_, nullptr, 0, timeoutMs, numfds);
}

int CURLMultiHandleImpl::wakeup() { return curl_multi_wakeup(multi_); }

CURLMsg* CURLMultiHandleImpl::infoRead(int* msgsInQueue) {
    return curl_multi_info_read(multi_, msgsInQueue);
}

int CURLMultiHandleImpl::timeout(long* timeoutMs) { return curl_multi_timeout(multi_, timeoutMs); }

}  // namespace VORA::Core
