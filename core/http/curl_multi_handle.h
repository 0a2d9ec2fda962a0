// The few libcurl multi functions the processor uses, behind an interface so
// that its limits and failure paths can be observed.
#pragma once

#include <curl/curl.h>

namespace VORA::Core {

// Results are libcurl multi codes: 0 success, -1 call perform again.
class ICURLMultiHandle {
public:
    virtual ~ICURLMultiHandle() = default;
    virtual int addHandle(CURL* easy) = 0;
    virtual int removeHandle(CURL* easy) = 0;
    virtual int perform(int* runningHandles) = 0;
    // Waits for activity on the transfers; wakeup() ends the wait early.
    virtual int wait(int timeoutMs, int* numfds) = 0;
    // The one call that may come from any thread.
    virtual int wakeup() = 0;
    virtual CURLMsg* infoRead(int* msgsInQueue) = 0;
    virtual int timeout(long* timeoutMs) = 0;
};

class CURLMultiHandleImpl : public ICURLMultiHandle {
public:
    // Throws std::runtime_error when libcurl cannot make the handle.
    CURLMultiHandleImpl();
    CURLMultiHandleImpl(const CURLMultiHandleImpl&) = delete;
    CURLMultiHandleImpl& operator=(const CURLMultiHandleImpl&) = delete;
    ~CURLMultiHandleImpl() override;

    int addHandle(CURL* easy) override;
    int removeHandle(CURL* easy) override;
    int perform(int* runningHandles) override;
    int wait(int timeoutMs, int* numfds) override;
    int wakeup() override;
    CURLMsg* infoRead(int* msgsInQueue) override;
    int timeout(long* timeoutMs) override;

private:
    CURLM* multi_;
};

}  // namespace VORA::Core
