// The fields of a request control, for the transfer code alone (the
// cancellable transfer and the request window).
#pragma once

#include <curl/curl.h>

#include <memory>

#include "core/http/curl_request_context.h"
#include "core/http/request_control.h"

namespace VORA::Core {

struct RequestControlAccess {
    // CURLM is void: the kept handle needs no cast.
    static CURLM*& multi(RequestControl& control) { return control.multi_; }
    static std::unique_ptr<KeptEasyHandle>& easy(RequestControl& control) { return control.easy_; }
    static std::unique_ptr<KeptPost>& post(RequestControl& control) { return control.post_; }
    static void setActive(RequestControl& control, CURLM* multi) {
        Base::MutexLock lock(control.mutex_);
        control.active_ = multi;
    }
    static bool cancelled(const RequestControl& control) { return control.cancelled_; }
    // Whether wake() was called since the last call.
    static bool takeWoken(RequestControl& control) { return control.woken_.exchange(false); }
    static void setReached(RequestControl& control, bool reached) { control.reachedServer_ = reached; }
    static void setCode(RequestControl& control, CURLcode code) { control.transferCode_ = static_cast<int>(code); }
};

}  // namespace VORA::Core
