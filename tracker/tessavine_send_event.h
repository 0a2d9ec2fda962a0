// Turns one event into the attribution request and posts it. Each object is
// made for one send from a copy of the context taken at that moment.
#pragma once

#include <memory>
#include <string>

#include "core/http/request_control.h"
#include "core/json_value.h"
#include "tracker/send_outcome.h"
#include "tracker/tessavine_context.h"
#include "tracker/tessavine_revenue_data.h"

namespace VORA::Tracker {

// The "app", "device" and "user" blocks every request carries.
Core::JsonValue buildCommonBody(const TessavineContext& context);

class TessavineSendEvent {
public:
    explicit TessavineSendEvent(std::shared_ptr<const TessavineContext> context);
    // With a control, another thread can cancel the exchange.
    SendOutcome send(const std::string& eventName, const Core::JsonValue& customAttributes,
                     const Core::JsonValue& extraGoalAttributes, Core::RequestControl* control = nullptr);

private:
    std::shared_ptr<const TessavineContext> context_;
};

class TessavineSendRevenueEvent {
public:
    explicit TessavineSendRevenueEvent(std::shared_ptr<const TessavineContext> context);
    SendOutcome send(const std::string& eventName, const TessavineRevenueData& revenue,
                     Core::RequestControl* control = nullptr);

private:
    std::shared_ptr<const TessavineContext> context_;
};

}  // namespace VORA::Tracker
