#include "tracker/tessavine_send_event.h"

#include <utility>

#include "tracker/attribution_sender.h"
#include "tracker/event_document_text.h"
#include "vora/core/string_util.h"
#include "vora/platform/misc.h"

namespace VORA::Tracker {
namespace {

using Core::JsonType;
using Core::JsonValue;

// Takes the body by value so that a fresh one can be moved in; an eventData member already there
// would be replaced whole.
JsonValue withGoal(JsonValue body, JsonValue goal) {
    JsonValue eventData = JsonValue::makeObject();
    eventData["goal"] = std::move(goal);
    body["eventData"] = std::move(eventData);
    return body;
}

}  // namespace

JsonValue buildCommonBody(const TessavineContext& context) {
    JsonValue body = JsonValue::makeObject();

    // A reference into body, like device and alias below, so the assignments fill the document in
    // place.
    JsonValue& app = body["app"];
    app["version"] = JsonValue(context.appVersion);
    app["packageName"] = JsonValue(context.appId);

    // Present even when nobody is signed in, then as an empty text.
    body["user"]["externalUserID"] = JsonValue(context.externalUserID);

    // The server knows two OS names only.
    const bool mac = Core::StringUtil::isEqual(Platform::Misc::getPlatform(), std::string("M"),
                                               Core::CaseSensitive);
    JsonValue& device = body["device"];
    device["osName"] = JsonValue(mac ? "macOS" : "Windows");
    device["osVersion"] = JsonValue(Platform::Misc::getOsVersion());
    device["deviceUUID"] = JsonValue(context.deviceUUID);
    device["platform"] = JsonValue(context.launchPlatform);
    JsonValue& alias = device["alias"];
    alias["did"] = JsonValue(context.did);
    alias["analyticsId"] = JsonValue(context.analyticsId);
    alias["serverId"] = JsonValue(context.serverId);
    alias["voraCountry"] = JsonValue(context.voraCountry);
    alias["appId"] = JsonValue(context.appId);
    return body;
}

// Shares the context instead of copying it. It must not be null, since both send methods
// dereference it without a test.
TessavineSendEvent::TessavineSendEvent(std::shared_ptr<const TessavineContext> context)
    : context_(std::move(context)) {}

SendOutcome TessavineSendEvent::send(const std::string& eventName, JsonValue customAttributes,
                                     JsonValue extraGoalAttributes, Core::RequestControl* control) {
    // The order of filling matters: an extra attribute named category replaces the event name, and
    // one named customAttributes replaces that whole value.
    JsonValue goal = JsonValue::makeObject();
    goal["category"] = JsonValue(eventName);
    // A null value leaves the member out altogether; an empty object would still be sent.
    if (!customAttributes.isNull()) goal["customAttributes"] = std::move(customAttributes);
    // Extra goal attributes win over the members above.
    for (const auto& [name, value] : extraGoalAttributes.members()) goal[name] = value;

    return postAttributionEvent(context_->zoneType, context_->appId,
                                withGoal(buildCommonBody(*context_), std::move(goal)), control);
}

SendOutcome TessavineSendEvent::send(const QueuedEvent& event, Core::RequestControl* control) {
    const TessavineContext& context = *context_;
    return postAttributionDocument(
        context.zoneType, [&](std::string& body) { appendEventDocumentText(body, context, event); }, control);
}

TessavineSendRevenueEvent::TessavineSendRevenueEvent(std::shared_ptr<const TessavineContext> context)
    : context_(std::move(context)) {}

SendOutcome TessavineSendRevenueEvent::send(const std::string& eventName,
                                            const TessavineRevenueData& revenue,
                                            Core::RequestControl* control) {
    return postAttributionEvent(context_->zoneType, context_->appId, body(eventName, revenue), control);
}

JsonValue TessavineSendRevenueEvent::body(const std::string& eventName, const TessavineRevenueData& revenue) const {
    // Single precision on purpose: the server has always received these digits.
    const float value = static_cast<float>(revenue.itemCount) * revenue.price;

    JsonValue product = JsonValue::makeObject();
    product["quantity"] = JsonValue(static_cast<std::int64_t>(revenue.itemCount));
    product["productID"] = JsonValue(revenue.pid);
    // Widening keeps the float's exact value, so a price of 9.99 becomes about 9.98999977.
    product["price"] = JsonValue(static_cast<double>(revenue.price));
    product["name"] = JsonValue(revenue.title);
    product["currency"] = JsonValue(revenue.currency);

    JsonValue semantic = JsonValue::makeObject();
    semantic["totalQuantity"] = JsonValue(static_cast<std::int64_t>(revenue.itemCount));
    semantic["currency"] = JsonValue(revenue.currency);
    // False for a purchase under any other name, including one that differs only in letter case.
    semantic["inAppPurchased"] =
        JsonValue(Core::StringUtil::isEqual(eventName, std::string("tessavine.ecommerce.order.completed"),
                                            Core::CaseSensitive));
    semantic["transactionID"] = JsonValue(revenue.refId);
    semantic["value"] = JsonValue(static_cast<double>(value));
    // A purchase describes a single product, so the array has one element and its quantity equals
    // totalQuantity.
    semantic["products"].pushBack(std::move(product));

    JsonValue goal = JsonValue::makeObject();
    goal["semanticAttributes"] = std::move(semantic);
    goal["category"] = JsonValue(eventName);

    return withGoal(buildCommonBody(*context_), std::move(goal));
}

std::shared_ptr<Core::IHTTPRequest> attributionRequestFor(std::shared_ptr<const TessavineContext> context,
                                                          const QueuedEvent& event) {
    if (!event.revenue) return attributionRequest(context->zoneType, eventDocumentText(*context, event));
    // body yields only the inner part, so the app id and the body are wrapped here before the
    // whole is printed as text.
    JsonValue document = JsonValue::makeObject();
    document["appid"] = JsonValue(context->appId);
    // The context is copied into the temporary, not moved, because the next line still reads its
    // zoneType.
    document["body_data"] = TessavineSendRevenueEvent(context).body(event.eventName, *event.revenue);
    return attributionRequest(context->zoneType, document.dump());
}

}  // namespace VORA::Tracker
