#include "tracker/attribution_sender.h"

#include <memory>
#include <utility>

#include "core/http/http_client.h"
#include "core/http/http_client_exception.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tracker/endpoints.h"
#include "vora/core/logger.h"

namespace VORA::Tracker {

void postAttributionEvent(std::int32_t zoneType, const std::string& appId, Core::JsonValue body) {
    using Core::Logger::Log;
    Core::Logger::LogSetting::setUseVoraCoreLog(true);

    const Core::URL url(attributionEndpoint(zoneType));
    Core::JsonValue document = Core::JsonValue::makeObject();
    document["appid"] = Core::JsonValue(appId);
    document["body_data"] = std::move(body);
    const std::string text = document.dump();

    auto client = Core::HTTPClient::getInstance();
    Log("[Analytics][Tessavine] <<request>>\n");
    Log(url.toString() + "\n");
    Log(text + "\n");

    try {
        auto request = std::make_shared<Core::HTTPRequest>();
        request->setURL(url).setMethod(Core::HTTPMethod::POST).setBody(text);
        const auto response = client->request(request);
        if (response->getHTTPStatus().getCode() == 200) {
            Log("[Analytics][Tessavine] send success.");
        } else {
            Log("[Analytics][Tessavine] fail send.");
        }
    } catch (const Core::HTTPClientException&) {
        Log("[Analytics][Tessavine] fail send. exception");
    }
}

}  // namespace VORA::Tracker
