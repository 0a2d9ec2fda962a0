#include "tracker/tessavine_send_event.h"

#include <utility>

// The payload builder and the sender plug in here.
namespace VORA::Tracker {

TessavineSendEvent::TessavineSendEvent(std::shared_ptr<const TessavineContext> context)
    : context_(std::move(context)) {}

void TessavineSendEvent::send(const std::string&, const Core::JsonValue&, const Core::JsonValue&) {}

TessavineSendRevenueEvent::TessavineSendRevenueEvent(std::shared_ptr<const TessavineContext> context)
    : context_(std::move(context)) {}

void TessavineSendRevenueEvent::send(const std::string&, const TessavineRevenueData&) {}

}  // namespace VORA::Tracker
