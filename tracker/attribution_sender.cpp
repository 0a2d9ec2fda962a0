#include "tracker/attribution_sender.h"

#include <utility>

#include "core/http/http_client.h"
#include "core/http/http_client_exception.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "platform/debug_output.h"
#include "tracker/endpoints.h"
#include "vora/core/logger.h"

namespace VORA::Tracker {
namespace {

// Answers that say the server did not take the request and wants it later.
bool asksToRetry(int status) { return status == 429 || status == 503; }

// Whether an ordinary line would be written anywhere at all.
bool logShown() {
    return Core::Logger::LogSetting::getUseVoraCoreLog() && !Platform::DebugOutput::discardsEverything();
}

}  // namespace

SendOutcome postAttributionEvent(std::int32_t zoneType, const std::string& appId, Core::JsonValue body,
                                 Core::RequestControl* control) {
    Core::JsonValue document = Core::JsonValue::makeObject();
    document["appid"] = Core::JsonValue(appId);
    document["body_data"] = std::move(body);
    return postAttributionDocument(zoneType, document.dump(), control);
}

SendOutcome postAttributionDocument(std::int32_t zoneType, const std::string& text,
                                    Core::RequestControl* control) {
    using Core::Logger::Log;
    Core::Logger::LogSetting::setUseVoraCoreLog(true);
    Core::URL url(attributionEndpoint(zoneType));

    // Created before anything is logged: a client that cannot be made fails
    // the send before it is announced.
    Core::HTTPClient::getInstance();
    // Built only when they are seen: a copy of the request body and the
    // URL's text per send.
    if (logShown()) {
        Log("[Analytics][Tessavine] <<request>>\n");
        Log(url.toString() + "\n");
        Log(text + "\n");
    }

    auto request = std::make_shared<Core::HTTPRequest>();
    request->takeURL(std::move(url)).setMethod(Core::HTTPMethod::POST).setBody(text);
    Core::RequestControl ownControl;
    return exchangeAttributionRequest(request, control != nullptr ? *control : ownControl);
}

SendOutcome exchangeAttributionRequest(const std::shared_ptr<Core::IHTTPRequest>& request,
                                       Core::RequestControl& control) {
    using Core::Logger::Log;
    auto client = Core::HTTPClient::getInstance();
    try {
        const auto response = client->request(request, control);
        const int status = response->getHTTPStatus().getCode();
        if (status == 200) {
            Log("[Analytics][Tessavine] send success.");
            return SendOutcome::Delivered;
        }
        Log("[Analytics][Tessavine] fail send.");
        // A 408 made from a time-out before any byte was sent is no answer.
        return asksToRetry(status) || !control.reachedServer() ? SendOutcome::NotTaken : SendOutcome::Failed;
    } catch (const Core::HTTPClientException&) {
        Log("[Analytics][Tessavine] fail send. exception");
        return control.reachedServer() ? SendOutcome::Failed : SendOutcome::NotTaken;
    }
}

}  // namespace VORA::Tracker
