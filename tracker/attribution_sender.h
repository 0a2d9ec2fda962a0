// Delivers one finished event body to the attribution endpoint of a zone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/http/request_control.h"
#include "core/json_value.h"
#include "tracker/send_outcome.h"
#include "vora/core/http/http_request_interface.h"

namespace VORA::Tracker {

// Wraps the body as {"appid","body_data"}, logs it and POSTs it once; with a
// control another thread can cancel the exchange. A failure of the HTTP
// exchange is logged and returned as an outcome; any other failure (the
// client cannot be created, the body cannot be printed) is thrown.
SendOutcome postAttributionEvent(std::int32_t zoneType, const std::string& appId, Core::JsonValue body,
                                 Core::RequestControl* control = nullptr);
// The same for a document already printed ({"appid","body_data"}).
SendOutcome postAttributionDocument(std::int32_t zoneType, const std::string& document,
                                    Core::RequestControl* control = nullptr);

// The exchange of a request made ready for sending, with its outcome logged:
// "send success." for 200, "fail send." for any other status (a time-out
// included), "fail send. exception" when the client raised its exception;
// after a failure libcurl reported, a second line with its code and text.
// Of the answer's body at most 64 KiB is kept.
SendOutcome exchangeAttributionRequest(const std::shared_ptr<Core::IHTTPRequest>& request,
                                       Core::RequestControl& control);

}  // namespace VORA::Tracker
