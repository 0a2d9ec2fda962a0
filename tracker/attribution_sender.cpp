#include "tracker/attribution_sender.h"

#include <chrono>
#include <utility>

#include "core/http/http_client.h"
#include "core/http/http_client_exception.h"
#include "core/http/http_request.h"
#include "core/http/kept_post.h"
#include "core/http/url.h"
#include "platform/debug_output.h"
#include "tracker/endpoints.h"
#include "tracker/retry_backoff.h"
#include "vora/core/string_util.h"
#include "vora/core/logger.h"

namespace VORA::Tracker {
namespace {

// Answers that say the server did not take the request and wants it later.
bool asksToRetry(int status) { return status == 429 || status == 503; }
// Answers of a server that failed on the request: worth sending again.
bool serverFailed(int status) { return status == 500 || status == 502 || status == 504; }

// The wait a "Retry-After" value asks for; zero when it asks for nothing
// readable.
std::chrono::steady_clock::duration retryAfterOf(const std::string& value) {
    return retryAfterWait(value, std::chrono::system_clock::now()).value_or(std::chrono::steady_clock::duration{});
}

// What the answer asks in "Retry-After" (names compare without case).
std::chrono::steady_clock::duration retryAfterOf(const Core::IHTTPResponse& response) {
    for (const auto& [name, value] : response.getHeader()) {
        if (Core::StringUtil::isEqualCaseInSensitive(name, std::string("Retry-After"))) return retryAfterOf(value);
    }
    return {};
}

// A second line after a failure that libcurl reported (a time-out, a refused
// certificate, a refused connection): what exactly went wrong.
void logTransferCode(int transferCode) {
    if (transferCode == 0) return;
    Core::Logger::Log("[Analytics][Tessavine] curl code " + Core::describeTransferCode(transferCode));
}

// Whether an ordinary line would be written anywhere at all.
bool logShown() {
    return Core::Logger::LogSetting::getUseVoraCoreLog() && !Platform::DebugOutput::discardsEverything();
}

// The judgement of an exchange, from its status (-1: no answer) and, read only for
// an answer that asks to retry, its "Retry-After" wait.
template <typename RetryAfter>
SendOutcome judged(int status, bool reachedServer, int transferCode, RetryAfter&& retryAfter) {
    using Core::Logger::Log;
    if (status < 0) {
        Log("[Analytics][Tessavine] fail send. exception");
        logTransferCode(transferCode);
        return reachedServer ? SendOutcome::Failed : SendOutcome::NotTaken;
    }
    if (status == 200) {
        Log("[Analytics][Tessavine] send success.");
        return SendOutcome::Delivered;
    }
    Log("[Analytics][Tessavine] fail send.");
    logTransferCode(transferCode);
    if (asksToRetry(status)) return SendOutcome(SendOutcome::NotTaken, retryAfter());
    // A 408 made from a time-out before any byte was sent is no answer.
    if (!reachedServer) return SendOutcome::NotTaken;
    return serverFailed(status) ? SendOutcome::ServerError : SendOutcome::Failed;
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
    return postAttributionDocument(zoneType, [&text](std::string& body) { body += text; }, control);
}

// Nothing is made for the exchange but the body: the kept handle is set up
// for the endpoint once (its URL parsed then), and of the answer only the
// status is read (and "Retry-After" when it asks to retry).
SendOutcome postAttributionDocument(std::int32_t zoneType, const std::function<void(std::string&)>& write,
                                    Core::RequestControl* control) {
    using Core::Logger::Log;
    Core::Logger::LogSetting::setUseVoraCoreLog(true);
    const std::string endpoint = attributionEndpoint(zoneType);
    // Made before anything is logged: a client that cannot be made fails
    // the send before it is announced.
    Core::HTTPClient::getInstance();
    Core::RequestControl ownControl;
    Core::RequestControl& used = control != nullptr ? *control : ownControl;
    Core::KeptPost& post = Core::keptPost(used);
    std::string& body = post.body();
    body.clear();
    write(body);
    if (logShown()) {
        Log("[Analytics][Tessavine] <<request>>\n");
        Log(Core::URL(endpoint).toString() + "\n");
        Log(body + "\n");
    }
    const int status = post.post(endpoint, used);
    return judged(status, used.reachedServer(), used.transferCode(),
                  [&post] { return retryAfterOf(post.headerValue("Retry-After")); });
}

std::shared_ptr<Core::IHTTPRequest> attributionRequest(std::int32_t zoneType, const std::string& text) {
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
    return request;
}

SendOutcome exchangeAttributionRequest(const std::shared_ptr<Core::IHTTPRequest>& request,
                                       Core::RequestControl& control) {
    auto client = Core::HTTPClient::getInstance();
    std::shared_ptr<Core::IHTTPResponse> response;
    try {
        response = client->request(request, control, kMostResponseBodyBytes);
    } catch (const Core::HTTPClientException&) {
        // Judged below as an exchange without an answer.
    }
    return attributionOutcome(response.get(), control.reachedServer(), control.transferCode());
}

SendOutcome attributionOutcome(const Core::IHTTPResponse* response, bool reachedServer, int transferCode) {
    const int status = response != nullptr ? response->getHTTPStatus().getCode() : -1;
    return judged(status, reachedServer, transferCode, [response] { return retryAfterOf(*response); });
}

}  // namespace VORA::Tracker
