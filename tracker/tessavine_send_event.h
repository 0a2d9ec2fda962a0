// Turns one event into the attribution request and posts it. Each object is
// made for one send from a copy of the context taken at that moment.
#pragma once

#include <memory>
#include <string>

#include "core/http/request_control.h"
#include "core/json_value.h"
#include "vora/core/http/http_request_interface.h"
#include "tracker/queued_event.h"
#include "tracker/send_outcome.h"
#include "tracker/tessavine_context.h"
#include "tracker/tessavine_revenue_data.h"

namespace VORA::Tracker {

// The "app", "device" and "user" blocks every request carries.
Core::JsonValue buildCommonBody(const TessavineContext& context);

class TessavineSendEvent {
public:
    explicit TessavineSendEvent(std::shared_ptr<const TessavineContext> context);
    // With a control, another thread can cancel the exchange. The attribute
    // values are taken by value: the worker hands over values it parsed for
    // this send alone.
    SendOutcome send(const std::string& eventName, Core::JsonValue customAttributes,
                     Core::JsonValue extraGoalAttributes, Core::RequestControl* control = nullptr);
    // A queued event, its attributes spliced in as the texts it holds them
    // in: the very document the call above builds for their values.
    SendOutcome send(const QueuedEvent& event, Core::RequestControl* control = nullptr);

private:
    std::shared_ptr<const TessavineContext> context_;
};

class TessavineSendRevenueEvent {
public:
    explicit TessavineSendRevenueEvent(std::shared_ptr<const TessavineContext> context);
    SendOutcome send(const std::string& eventName, const TessavineRevenueData& revenue,
                     Core::RequestControl* control = nullptr);
    // The request body the call above posts.
    Core::JsonValue body(const std::string& eventName, const TessavineRevenueData& revenue) const;

private:
    std::shared_ptr<const TessavineContext> context_;
};

// The request that send() of the event's kind (a purchase, or an ordinary
// event) would post, announced in the log but not sent.
std::shared_ptr<Core::IHTTPRequest> attributionRequestFor(std::shared_ptr<const TessavineContext> context,
                                                          const QueuedEvent& event);

}  // namespace VORA::Tracker
