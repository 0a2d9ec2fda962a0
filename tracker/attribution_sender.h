// Delivers one finished event body to the attribution endpoint of a zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/http/request_control.h"
#include "core/json_value.h"
#include "tracker/send_outcome.h"
#include "vora/core/http/http_request_interface.h"
#include "vora/core/http/http_response.h"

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
// The same for a document that `write` appends to the request's body, where
// it is sent from: it is never copied. The body is logged as that document.
SendOutcome postAttributionDocument(std::int32_t zoneType, const std::function<void(std::string&)>& write,
                                    Core::RequestControl* control = nullptr);

// The request for a printed document, announced in the log as the two
// calls above announce it; made ready for sending, not yet sent.
std::shared_ptr<Core::IHTTPRequest> attributionRequest(std::int32_t zoneType, const std::string& document);

// The exchange of a request made ready for sending, with its outcome logged:
// "send success." for 200, "fail send." for any other status (a time-out
// included), "fail send. exception" when the client raised its exception;
// after a failure libcurl reported, a second line with its code and text.
// Of the answer's body at most 64 KiB is kept.
SendOutcome exchangeAttributionRequest(const std::shared_ptr<Core::IHTTPRequest>& request,
                                       Core::RequestControl& control);
// The most of an answer's body an attribution request keeps: nothing of it
// is read but its size, and a server sending a huge one must not grow the
// game's memory.
constexpr std::size_t kMostResponseBodyBytes = 64 * 1024;
// The outcome and lines of exchangeAttributionRequest for an exchange that
// ended elsewhere (a request window): `response` null when the client had
// no answer to give.
SendOutcome attributionOutcome(const Core::IHTTPResponse* response, bool reachedServer, int transferCode);

}  // namespace VORA::Tracker
